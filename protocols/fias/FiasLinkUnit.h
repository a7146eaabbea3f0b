#pragma once
// The FIAS key link: a thread of its own that keeps exactly one connection with the property
// management system's interface, runs the link start and probe, and answers key records
// through TFiasKeyService, on as many encoders as the site has, each through its own queue.
// In connect mode it connects out; a drop is followed by a new attempt after a pause that
// starts short and doubles up to a limit, and a link that came up starts the pause over. In
// listen mode it takes connections from the peers FiasAllowedClients (or AllowedClients)
// admits; a new one replaces the link it has once it sends LS, and the replaced link still
// gets the answers of its records under way. An orderly stop sends LE.
#include "protocols/fias/FiasDispatchUnit.h"
#include "protocols/fias/FiasKeyServiceUnit.h"
#include "config/FiasSettingsUnit.h"
#include "platform/PosixUnit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace doorlock {

class TCardDesk;
class TCardNumberLayout;
class TLogFile;

enum class TFiasLinkState {
    Connecting, // no connection yet, or trying again
    Up,         // the peer's LA seen: key records are acted on
    Down,       // the connection ended; the reason says why
};

// What the link tells the program; called on the link's thread, so each must be quick.
struct TFiasLinkEvents {
    // Every change of state, with a reason for Down ("closed by peer", ...).
    std::function<void(TFiasLinkState, const std::string& reason)> OnState;
    // The pause about to be waited before the next attempt.
    std::function<void(std::chrono::milliseconds)> OnPause;
};

// "connecting", "up" or "down".
const char* FiasLinkStateText(TFiasLinkState state);

class TFiasLink {
public:
    // Throws Exception when the code page of the settings is not known. The desk and the
    // layout of the driver's card numbers serve the key records (TFiasKeyService); the clock
    // stamps the link records and gives the key records their "now". The key records go to
    // the encoders through the owner's dispatch, which other links may share. The desk, the
    // layout, the dispatch and the log (null: no log) must outlive the link.
    TFiasLink(const TFiasSettings& settings, TCardDesk& desk, const TCardNumberLayout& layout,
              TEncoderDispatch& dispatch, TLogFile* log, TClock clock, TFiasLinkEvents events = {});
    ~TFiasLink(); // stops the link
    TFiasLink(const TFiasLink&) = delete;
    TFiasLink& operator=(const TFiasLink&) = delete;

    // Starts the link's thread; does nothing when it runs.
    void Start();
    // The orderly stop: no key record starts any more (the waiting ones never reach an
    // encoder), the ones under way finish for at most Timings.StopWait and their answers go
    // out, then LE, and the connection and the thread end. A record still at another station
    // after that wait is given up and answered RY; one still at the local encoder a little
    // later is left behind with a log line. A peer that takes nothing more does not hold the
    // stop up beyond that wait: the socket is then shut down.
    void Stop() noexcept;

private:
    class TSession;
    class TListenSide;
    const TFiasSettings Settings;
    TLogFile* const LogFile;
    const TClock Clock;
    const TFiasLinkEvents Events;
    const std::shared_ptr<TFiasKeyService> Keys;
    TFiasDispatch Dispatch;

    std::thread thread;
    std::atomic<bool> stopping{false};
    TOwnedFd wakeRead, wakeWrite;       // a pipe: Stop writes one byte, the thread's waits end
    TOwnedFd answersRead, answersWrite; // a pipe: a worker writes one byte for each answer it adds
    std::mutex socketMutex;             // guards currentSocket and runEnded against Stop
    std::condition_variable runEndedChanged;
    int currentSocket = -1;
    bool runEnded = false;

    std::mutex outboxMutex;
    std::deque<std::pair<uint64_t, TFiasRecord>> outbox; // answers of the workers, by connection
    uint64_t connectionCount = 0;                        // the current connection's number

    void Run();
    void Report(TFiasLinkState state, const std::string& reason);
    // Waits for the pause, or until Stop; false when stopping.
    bool Pause(std::chrono::milliseconds pause);
    // A connected socket, or -1 (reason set) when the attempt failed or Stop came.
    int Connect(std::string& reason);
    void SetCurrentSocket(int fd);
    void AddAnswer(uint64_t connection, TFiasRecord answer);
    std::deque<std::pair<uint64_t, TFiasRecord>> TakeAnswers();
};

} // namespace doorlock

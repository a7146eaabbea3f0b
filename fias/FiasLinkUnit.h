#pragma once
// The FIAS key link: a thread of its own that connects out to the property management
// system's interface, keeps exactly one connection, runs the link start and probe, and
// answers key records through TFiasKeyService. A drop is followed by a new attempt after a
// pause that starts short and doubles up to a limit; a link that came up starts the pause
// over.
#include "fias/FiasSettingsUnit.h"
#include "platform/PosixUnit.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace doorlock {

class TCardDesk;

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
    // Throws Exception when the code page of the settings is not known.
    TFiasLink(const TFiasSettings& settings, TCardDesk& desk, TFiasLinkEvents events = {});
    ~TFiasLink(); // stops the link
    TFiasLink(const TFiasLink&) = delete;
    TFiasLink& operator=(const TFiasLink&) = delete;

    // Starts the link's thread; does nothing when it runs.
    void Start();
    // Ends the connection and the thread and waits for it. Never waits on the peer: the
    // thread is woken and the socket shut down; only a card operation under way finishes.
    void Stop() noexcept;

private:
    class TSession;
    const TFiasSettings Settings;
    TCardDesk& Desk;
    const TFiasLinkEvents Events;

    std::thread thread;
    std::atomic<bool> stopping{false};
    TOwnedFd wakeRead, wakeWrite; // a pipe: Stop writes one byte, the thread's waits end
    std::mutex socketMutex;       // guards currentSocket against Stop's shutdown
    int currentSocket = -1;

    void Run();
    void Report(TFiasLinkState state, const std::string& reason);
    // Waits for the pause, or until Stop; false when stopping.
    bool Pause(std::chrono::milliseconds pause);
    // A connected socket, or -1 (reason set) when the attempt failed or Stop came.
    int Connect(std::string& reason);
    void SetCurrentSocket(int fd);
};

} // namespace doorlock

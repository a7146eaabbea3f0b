#pragma once
// The listener's connection threads: one detached thread with a bounded stack per accepted
// connection. Each hands its connection to the connection handler, which reads and writes
// what its protocol says, and closes the connection after it. The set of threads keeps the
// open sockets, so that a stop can shut them all.
#include "platform/ConnectionUnit.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace doorlock {

class TConnectionThreads {
public:
    // Called on the connection's thread with the connection; whatever its work needs (the
    // card desk's lock) the handler takes itself. An error it lets out ends the connection.
    using ConnectionHandler = std::function<void(TConnection& connection)>;
    // Called on the connection's thread when its connection was closed after its reads ran
    // past the receive deadline (the idle time-out).
    using IdleHandler = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    TConnectionThreads(ConnectionHandler handler, IdleHandler idleClosed);
    // Threads still running keep what they need alive; nothing waits here.
    ~TConnectionThreads() = default;

    TConnectionThreads(const TConnectionThreads&) = delete;
    TConnectionThreads& operator=(const TConnectionThreads&) = delete;

    // Connections started from now on are run (again, after a ShutDown), and their
    // Stopping() is false.
    void Open();
    // Runs the connection on socket, whose descriptor belongs to this set from here on, on a
    // thread of its own. Past receiveDeadline its reads fail (the idle time-out), and when the
    // handler has then ended the idle handler hears of it. After ShutDown, or when no thread
    // can be started, the socket is closed at once.
    void Start(int socket, std::optional<Clock::time_point> receiveDeadline);
    // Every open connection's Stopping() turns true, and the connection is shut down: a
    // handler waiting for bytes sees the end of the stream, one still working goes on to its
    // end and its writes fail.
    void ShutDown();
    // Waits at most timeout for every connection thread to end; true when none is left.
    bool WaitUntilEnded(std::chrono::milliseconds timeout);
    // Connection threads still running.
    int Running() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace doorlock

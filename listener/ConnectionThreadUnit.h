#pragma once
// The listener's connection threads: one detached thread with a bounded stack per accepted
// connection. Each reads one request, hands it to the request handler and closes its
// connection. The set of threads keeps the open sockets, so that a stop can shut them all.
#include "platform/ConnectionUnit.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace doorlock {

class TConnectionThreads {
public:
    // Called on the connection's thread with the decoded request; whatever the request needs
    // (the card desk's lock) the handler takes itself.
    using RequestHandler = std::function<void(TConnection& connection, const std::u16string& request)>;
    // Called on the connection's thread when its connection was closed for want of a request.
    using IdleHandler = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    TConnectionThreads(RequestHandler handler, IdleHandler idleClosed);
    // Threads still running keep what they need alive; nothing waits here.
    ~TConnectionThreads() = default;

    TConnectionThreads(const TConnectionThreads&) = delete;
    TConnectionThreads& operator=(const TConnectionThreads&) = delete;

    // Requests read from now on are handled (again, after a ShutDown).
    void Open();
    // Runs the connection on socket, whose descriptor belongs to this set from here on, on a
    // thread of its own. A connection that has not sent its request by receiveDeadline is
    // closed. After ShutDown, or when no thread can be started, the socket is closed at once.
    void Start(int socket, std::optional<Clock::time_point> receiveDeadline);
    // Requests read from now on are not handled, and every open connection is shut down: a
    // thread waiting for its request sees the end of the stream, one inside the handler goes
    // on to its end and its reply fails quietly.
    void ShutDown();
    // Waits at most timeout for every connection thread to end; true when none is left.
    bool WaitUntilEnded(std::chrono::milliseconds timeout);
    // Connection threads still running.
    int Running() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

// The longest request: bytes before the terminating zero byte.
constexpr size_t MaxRequestLength = 16384;

// Reads one request: the bytes before the first zero byte, which is not part of it. Bytes
// after the zero byte are never looked at, and no more than MaxRequestLength + 1 bytes are
// ever taken from the connection.
// Throws ESocketError "Max line length exceeded." when no zero byte stands within the first
// MaxRequestLength + 1 bytes, "Connection Closed Gracefully." when the peer closes first, and
// another ESocketError when the connection fails.
std::string ReceiveRequest(TConnection& connection);

// The handling of one connection, from the first byte read to the close: reads to the first
// zero byte (at most 16384 bytes before it), decodes UTF-8, calls the handler and always
// closes the connection. Every error ends it silently.
void TCPServerExecute(TConnection& connection, const TConnectionThreads::RequestHandler& handler);

} // namespace doorlock

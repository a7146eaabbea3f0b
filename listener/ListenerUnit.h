#pragma once
// The door-lock TCP listener: every local IPv4 address, SO_REUSEADDR, backlog 15, one thread
// per accepted connection, no greeting, and no read time-out unless one is set. Plain C++ on
// POSIX sockets.
#include "platform/ConnectionUnit.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace doorlock {

class TLogFile;

class TTcpListener {
public:
    // Called on the connection's thread with the decoded request; whatever the request needs
    // (the card desk's lock) the handler takes itself.
    using RequestHandler = std::function<void(TConnection& connection, const std::u16string& request)>;

    // Refused peers are logged to log (when not null), which must outlive every connection
    // thread.
    TTcpListener(RequestHandler handler, TLogFile* log);
    ~TTcpListener(); // deactivates when still active, never throws

    TTcpListener(const TTcpListener&) = delete;
    TTcpListener& operator=(const TTcpListener&) = delete;

    void SetPort(int port); // 0 picks a free port (tests)
    int Port() const;       // the bound port once active
    // Comma-separated IPv4 addresses and CIDR blocks allowed to connect. A connection from
    // any other address is closed before anything is read, with one log line naming it.
    void SetAllowedClients(const std::string& allowedClients);
    // A connection that has not sent its zero byte this long after it was accepted is closed
    // without a reply. 0 or less: no time-out. Applies to connections accepted afterwards.
    void SetIdleTimeout(std::chrono::milliseconds timeout);
    // The shortest time between two log lines counting connections closed that way (a
    // minute unless changed).
    void SetIdleReportInterval(std::chrono::milliseconds interval);
    // Connections closed for want of a request since the listener was made.
    int IdleConnectionsClosed() const;

    // Throws ESocketError "Could not bind socket. Address and port are already in use." when
    // the port is taken, or the socket's own error text for other failures.
    void Activate();
    // Stops accepting, shuts down every open connection and tests every 250 ms, at most 20
    // times, whether all connection threads have ended; throws ESocketError
    // "Terminate Thread Timeout" when they have not.
    void Deactivate();
    bool Active() const;
    // Connection threads still running (after a timed-out Deactivate, for instance).
    int RunningConnections() const;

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
void TCPServerExecute(TConnection& connection, const TTcpListener::RequestHandler& handler);

} // namespace doorlock

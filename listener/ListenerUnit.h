#pragma once
// The door-lock TCP listener's accept loop: every local IPv4 address, SO_REUSEADDR, backlog
// 15, no greeting, and no read time-out unless one is set. Each admitted connection runs on a
// thread of its own (listener/ConnectionThreadUnit); the peer filter decides who is admitted.
// Plain C++ on POSIX sockets.
#include "listener/ConnectionThreadUnit.h"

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
    using ConnectionHandler = TConnectionThreads::ConnectionHandler;

    // Refused peers are logged to log (when not null), which must outlive every connection
    // thread.
    TTcpListener(ConnectionHandler handler, TLogFile* log);
    ~TTcpListener(); // deactivates when still active, never throws

    TTcpListener(const TTcpListener&) = delete;
    TTcpListener& operator=(const TTcpListener&) = delete;

    void SetPort(int port); // 0 picks a free port (tests)
    int Port() const;       // the bound port once active
    // Comma-separated IPv4 addresses and CIDR blocks allowed to connect. A connection from
    // any other address is closed before anything is read, with one log line naming it.
    void SetAllowedClients(const std::string& allowedClients);
    // The idle time-out: this long after a connection was accepted its reads fail, so a
    // handler still waiting for bytes ends and the connection is closed. 0 or less: no
    // time-out. Applies to connections accepted afterwards.
    void SetIdleTimeout(std::chrono::milliseconds timeout);
    // The shortest time between two log lines counting connections closed that way (a
    // minute unless changed).
    void SetIdleReportInterval(std::chrono::milliseconds interval);
    // Connections closed at the idle time-out since the listener was made.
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
    std::unique_ptr<State> state;
};

} // namespace doorlock

#pragma once
// A TConnection over an accepted socket. The connection owns the descriptor and closes it
// at the latest when it is destroyed.
#include "platform/ConnectionUnit.h"
#include "platform/PosixUnit.h"

#include <chrono>
#include <cstddef>
#include <optional>

namespace doorlock {

// The most bytes one socket call reads or writes.
constexpr size_t SocketUnitSize = 32768;

class TSocketConnection : public TConnection {
public:
    explicit TSocketConnection(int socket) : socket_(socket) {}
    ~TSocketConnection() override;

    TSocketConnection(const TSocketConnection&) = delete;
    TSocketConnection& operator=(const TSocketConnection&) = delete;

    using Clock = std::chrono::steady_clock;

    // Reads at most SocketUnitSize bytes; retries when a signal interrupts the wait. Past the
    // receive deadline (when one is set) it returns -1 and ReceiveTimedOut() turns true.
    ssize_t Receive(char* buffer, size_t capacity) override;
    // The moment after which Receive gives up waiting for input.
    void SetReceiveDeadline(Clock::time_point deadline) { receiveDeadline = deadline; }
    bool ReceiveTimedOut() const { return receiveTimedOut; }
    // Writes in pieces of at most SocketUnitSize bytes, never raising SIGPIPE.
    bool Send(const char* data, size_t length) override;
    // Ends the sending side, drops input still waiting and closes; does nothing the second time.
    void Close() override;

    int Socket() const { return socket_.get(); }

private:
    bool WaitForInput();

    TOwnedFd socket_;
    std::optional<Clock::time_point> receiveDeadline;
    bool receiveTimedOut = false;
};

} // namespace doorlock

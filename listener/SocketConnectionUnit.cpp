#include "listener/SocketConnectionUnit.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace doorlock {

TSocketConnection::~TSocketConnection()
{
    TSocketConnection::Close();
}

ssize_t TSocketConnection::Receive(char* buffer, size_t capacity)
{
    if (!socket_)
        return -1;
    capacity = std::min(capacity, SocketUnitSize);
    if (receiveDeadline && !WaitForInput())
        return -1;
    const ssize_t n = ReceiveSome(socket_.get(), buffer, capacity);
    return n < 0 ? -1 : n;
}

bool TSocketConnection::WaitForInput()
{
    // A deadline for the whole wait, not for each read: a peer that trickles one byte at
    // a time must not keep the connection forever.
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*receiveDeadline - Clock::now()).count();
        if (left <= 0) {
            receiveTimedOut = true;
            return false;
        }
        pollfd input{socket_.get(), POLLIN, 0};
        const int ready = PollRetrying(&input, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready > 0)
            return true; // data, the end of the stream or an error: recv tells which
        if (ready < 0)
            return false;
    }
}

bool TSocketConnection::Send(const char* data, size_t length)
{
    if (!socket_)
        return false;
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(length - done, SocketUnitSize);
        if (!SendAll(socket_.get(), data + done, piece))
            return false;
        done += piece;
    }
    return true;
}

void TSocketConnection::Close()
{
    if (!socket_)
        return;
    // Closing a socket that still holds unread input makes the kernel reset the connection,
    // and a reset can cost the peer a reply it has not read yet. So the end of the reply is
    // marked first and input that is already here (bytes the handler left unread) is
    // dropped unread. What arrives later still resets: the peer had its answer by then.
    ::shutdown(socket_.get(), SHUT_WR);
    char discard[4096];
    for (int i = 0; i < 16; ++i) {
        if (ReceiveSome(socket_.get(), discard, sizeof discard, MSG_DONTWAIT) <= 0)
            break;
    }
    socket_.reset();
}

} // namespace doorlock

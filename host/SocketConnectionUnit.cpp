#include "SocketConnectionUnit.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace doorlock {

TSocketConnection::~TSocketConnection()
{
    TSocketConnection::Close();
}

ssize_t TSocketConnection::Receive(char* buffer, size_t capacity)
{
    if (socket_ < 0)
        return -1;
    capacity = std::min(capacity, SocketUnitSize);
    for (;;) {
        const ssize_t n = ::recv(socket_, buffer, capacity, 0);
        if (n >= 0 || errno != EINTR)
            return n < 0 ? -1 : n;
    }
}

bool TSocketConnection::Send(const char* data, size_t length)
{
    if (socket_ < 0)
        return false;
    size_t done = 0;
    while (done < length) {
        const size_t piece = std::min(length - done, SocketUnitSize);
        const ssize_t n = ::send(socket_, data + done, piece, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void TSocketConnection::Close()
{
    if (socket_ < 0)
        return;
    // Closing a socket that still holds unread input makes the kernel reset the connection,
    // and a reset can cost the peer a reply it has not read yet. So the end of the reply is
    // marked first and input that is already here (bytes after the request's zero byte) is
    // dropped unread. What arrives later still resets: the peer had its answer by then.
    ::shutdown(socket_, SHUT_WR);
    char discard[4096];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(socket_, discard, sizeof discard, MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
    }
    ::close(socket_);
    socket_ = -1;
}

} // namespace doorlock

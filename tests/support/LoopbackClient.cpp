#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace doorlock {

TLoopbackClient::TLoopbackClient(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (!fd)
        return;
    const timeval timeout{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A port of 0 or less never reaches connect; the cast above would have turned -1 into 65535.
    if (port <= 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fd.reset();
}

bool TLoopbackClient::Send(const std::string& bytes)
{
    return fd && SendAll(fd.get(), bytes);
}

void TLoopbackClient::EndSending()
{
    ::shutdown(fd.get(), SHUT_WR);
}

std::string TLoopbackClient::ReadToEnd()
{
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK; a close (0) or a reset leaves
        // timedOut false.
        timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return received;
    }
}

bool TLoopbackClient::Quiet() const
{
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

bool CanConnectLoopback(int port)
{
    return TLoopbackClient(port).Connected();
}

std::string ExchangeLoopback(int port, const std::string& request)
{
    TLoopbackClient client(port);
    if (!client.Send(request + '\0'))
        return {};
    return client.ReadToEnd();
}

} // namespace doorlock

/*
 * Helpers for the tests: a conversion to CP936 and two small TCP clients for the loopback address.
 * Both clients connect through ConnectLoopback, which gives -1 when nobody accepts, and close the
 * socket themselves.
 */
#include "TestSupport.h"

#include "CodePageUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace doorlock {

namespace {

int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string Gbk(const std::string& utf8)
{
    return Utf8ToCp936(utf8);
}

bool CanConnectLoopback(int port)
{
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Sends the request with its terminating zero, hence size() + 1, and collects the reply until the
// server closes the connection or recv fails. A failed connection also gives the empty text.
std::string ExchangeLoopback(int port, const std::string& request)
{
    std::string reply;
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return reply;
    ::send(fd, request.c_str(), request.size() + 1, MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

} // namespace doorlock

/*
 * Relays PostgreSQL sessions between clients and a server on the loopback address, and cuts or
 * stalls them at a chosen statement. The accept thread connects each client to the server and
 * starts a relay thread for the pair. A relay splits both byte streams into whole protocol
 * messages, numbers the client's statements and matches them in order with the server's
 * ReadyForQuery messages. The armed fault, the count and the list of clients are shared under
 * Mutex, and Changed wakes a relay that holds a message back. The destructor sets Stopping before
 * it wakes the threads, so that each leaves its loop and can be joined.
 */
#include "tests/support/PgFaultProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <stdexcept>

namespace doorlock {

namespace {

uint32_t BigEndian32(const std::string& buffer, size_t at)
{
    // The cast to unsigned char keeps a byte of 0x80 or more from turning negative where char is
    // signed.
    return (uint32_t{static_cast<unsigned char>(buffer[at])} << 24) |
           (uint32_t{static_cast<unsigned char>(buffer[at + 1])} << 16) |
           (uint32_t{static_cast<unsigned char>(buffer[at + 2])} << 8) |
           uint32_t{static_cast<unsigned char>(buffer[at + 3])};
}

// The length of the first whole message in the buffer, or 0 while it is incomplete.
size_t WholeMessage(const std::string& buffer, bool typed)
{
    const size_t header = typed ? 1 : 0;
    if (buffer.size() < header + 4)
        return 0;
    // The length field counts its own four bytes but not the type byte: a Sync is 'S' 00 00 00 04,
    // so 1 + 4 gives 5 bytes.
    const size_t length = header + BigEndian32(buffer, header);
    return buffer.size() >= length ? length : 0;
}

bool SendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the test process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

int ConnectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

TPgFaultProxy::TPgFaultProxy(int serverPort, const char* listenAddress) : ServerPort(serverPort)
{
    if (::pipe2(StopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    ListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    // The port is still 0 at bind, so the kernel picks a free one, and getsockname writes it back
    // into address.
    if (ListenFd < 0 || ::inet_pton(AF_INET, listenAddress, &address.sin_addr) != 1 ||
        ::bind(ListenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(ListenFd, 16) != 0 || ::getsockname(ListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the proxy cannot listen");
    ListenPort = ntohs(address.sin_port);
    Acceptor = std::thread([this] { Accept(); });
}

TPgFaultProxy::~TPgFaultProxy()
{
    Stopping = true;
    Release();
    // No thread reads this byte, so the pipe stays readable and one write wakes the accept thread
    // and every relay.
    [[maybe_unused]] const ssize_t written = ::write(StopPipe[1], "x", 1);
    // Only the accept thread adds to Relays, so it must have ended before the loop walks the
    // vector.
    Acceptor.join();
    for (std::thread& relay : Relays)
        relay.join();
    ::close(ListenFd);
    ::close(StopPipe[0]);
    ::close(StopPipe[1]);
}

std::string TPgFaultProxy::ConnInfo(const std::string& database) const
{
    return "host=127.0.0.1 port=" + std::to_string(ListenPort) + " user=postgres dbname=" + database +
           " sslmode=disable gssencmode=disable";
}

void TPgFaultProxy::Arm(TFault fault, int statement)
{
    std::lock_guard<std::mutex> guard(Mutex);
    // The sockets are shut down, not closed: each relay owns its descriptors and closes them once
    // its recv reports the end.
    if (fault == TFault::Refuse)
        for (const int client : Clients)
            ::shutdown(client, SHUT_RDWR);
    Fault = fault;
    Target = statement;
    Counted = 0;
    Held = false;
    FiredFlag = false;
    Changed.notify_all();
}

void TPgFaultProxy::Release()
{
    std::lock_guard<std::mutex> guard(Mutex);
    Fault = TFault::None;
    Held = false;
    Changed.notify_all();
}

void TPgFaultProxy::Accept()
{
    for (;;) {
        pollfd fds[2] = {{ListenFd, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (Stopping || fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int client = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        bool refuse;
        {
            std::lock_guard<std::mutex> guard(Mutex);
            refuse = Fault == TFault::Refuse;
        }
        // Connecting happens outside the lock, so that a slow server does not hold up Arm, Release
        // or the other relays.
        const int server = refuse ? -1 : ConnectTo(ServerPort);
        if (server < 0) {
            ::close(client);
            continue;
        }
        std::lock_guard<std::mutex> guard(Mutex);
        // The client is listed before its relay starts, because the relay erases it at the end and
        // relies on finding it.
        Clients.push_back(client);
        Relays.emplace_back([this, client, server] { Relay(client, server); });
    }
}

void TPgFaultProxy::Relay(int client, int server)
{
    std::string fromClient, fromServer;
    bool startedUp = false; // the client's start-up packet is the one message without a type
    bool dropAnswers = false;
    bool holdNext = false;
    std::deque<int> waiting; // the statements sent whose answers have not ended yet
    char chunk[16384];
    for (bool open = true; open && !Stopping;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents)
            break;
        for (int side = 0; side < 2 && open; ++side) {
            // Any event leads to recv, hang-up and error included; a result of 0 or less then ends
            // the session.
            if (!fds[side].revents)
                continue;
            const ssize_t got = ::recv(fds[side].fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                open = false;
                break;
            }
            (side == 0 ? fromClient : fromServer).append(chunk, static_cast<size_t>(got));
        }
        // The client's messages.
        while (open) {
            const size_t length = WholeMessage(fromClient, startedUp);
            if (length == 0)
                break;
            // Only the session that got the target's answer waits here. Its thread carries both
            // directions, so nothing from the server is relayed during the wait either.
            if (holdNext) {
                std::unique_lock<std::mutex> guard(Mutex);
                Changed.wait(guard, [this] { return !Held || Stopping; });
                holdNext = false;
            }
            const char type = startedUp ? fromClient[0] : '\0';
            int statement = 0;
            // Sync and simple Query each bring one ReadyForQuery, so they alone are counted.
            // Parse, Bind, Execute, Sync is statement 1; a Query after it is statement 2.
            if (type == 'S' || type == 'Q') {
                std::lock_guard<std::mutex> guard(Mutex);
                statement = ++Counted;
                waiting.push_back(statement);
                if (Fault == TFault::KillBeforeAnswer && statement == Target)
                    dropAnswers = true;
            }
            open = SendAll(server, fromClient.data(), length);
            fromClient.erase(0, length);
            startedUp = true;
        }
        // The server's messages; ReadyForQuery ends the answer of the oldest statement.
        while (open) {
            const size_t length = WholeMessage(fromServer, true);
            if (length == 0)
                break;
            // The ReadyForQuery that ends the login finds nothing waiting and so belongs to no
            // statement.
            const bool ready = fromServer[0] == 'Z' && !waiting.empty();
            const int statement = ready ? waiting.front() : 0;
            if (ready)
                waiting.pop_front();
            // Dropped messages are still parsed, since the target's ReadyForQuery shows that the
            // server has finished the statement before the session is closed.
            if (!dropAnswers)
                open = SendAll(client, fromServer.data(), length);
            fromServer.erase(0, length);
            if (!ready)
                continue;
            std::lock_guard<std::mutex> guard(Mutex);
            if (statement != Target)
                continue;
            if (dropAnswers || Fault == TFault::KillAfterAnswer) {
                FiredFlag = true;
                open = false;
            } else if (Fault == TFault::HoldAfterAnswer) {
                FiredFlag = true;
                Held = true;
                holdNext = true;
            }
        }
    }
    std::lock_guard<std::mutex> guard(Mutex);
    // The client leaves the list before its descriptor is closed, so Arm cannot shut down a number
    // that the kernel has since given to another socket.
    Clients.erase(std::find(Clients.begin(), Clients.end(), client));
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
}

} // namespace doorlock

// The yardstick for the program's request rate: the least a server of the same shape must
// do. One thread per connection reads to the zero byte, writes a fixed reply and its zero
// byte, and closes.
//   minimal-server [--port P]     (0 or none: a free port)
// Prints "port <n>" once it listens, then serves until it is killed.
#include "bench/BenchNet.h"
// Built without the platform library: the descriptor helpers are compiled in here.
#include "platform/PosixUnit.cpp"

#include <cerrno>
#include <csignal>
#include <thread>

namespace doorlock {
namespace {

void Serve(TOwnedFd connection)
{
    std::string request;
    if (bench::ReadMessage(connection.get(), request))
        SendAll(connection.get(), bench::FixedReply.c_str(), bench::FixedReply.size() + 1);
}

} // namespace
} // namespace doorlock

int main(int argc, char** argv)
{
    using namespace doorlock;
    const bench::Options options(argc, argv, "[--port P]");
    std::signal(SIGPIPE, SIG_IGN);
    const TOwnedFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listening.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // bench traffic stays on this machine
    address.sin_port = htons(static_cast<uint16_t>(options.Number("port", 0)));
    socklen_t length = sizeof address;
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening.get(), 15) != 0 ||
        ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("minimal-server");
        return 1;
    }
    std::cout << "port " << ntohs(address.sin_port) << std::endl;
    for (;;) {
        TOwnedFd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::thread(Serve, std::move(connection)).detach();
    }
}

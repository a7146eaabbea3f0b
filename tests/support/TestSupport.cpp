#include "tests/support/TestSupport.h"

#include "platform/CodePageUnit.h"
#include "platform/PosixUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>

#include <cstdio>
#include <sys/wait.h>

namespace doorlock {

std::string Gbk(const std::string& utf8)
{
    return Utf8ToCp936(utf8);
}

std::string TestBinaryDirectory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

TCommandRun RunCommand(const std::string& command)
{
    TCommandRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

int FreeLoopbackPort()
{
    // A port of the range the kernel hands out for port 0 and for outgoing connections can be
    // taken by any connection a test running beside this one makes before the program binds
    // it. Below that range a port that is free now stays free, unless another test draws the
    // same one: drawn at random, that is rare.
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::random_device seed;
    std::mt19937 draw(seed());
    std::uniform_int_distribution<int> ports(10000, std::max(10001, low - 1));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const TOwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(ports(draw)));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return ntohs(address.sin_port);
    }
    const TOwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!bound)
        throw std::runtime_error("cannot find a free port on 127.0.0.1");
    return ntohs(address.sin_port);
}

} // namespace doorlock

#pragma once
// What the bench tools share: loopback connections, the framed exchange of one request
// (UTF-8 text and a zero byte each way), the default request and small reporting helpers.
#include "platform/PosixUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace doorlock {

namespace bench {

using Clock = std::chrono::steady_clock;

inline const std::string ReadCardRequest = "<DoorRequest type=\"ReadCard\"/>";

// What the stand-in servers answer: a ReadCard reply from an encoder without a card, UTF-8.
inline const std::string FixedReply = "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                                      "<ResultMessage>\xE8\xAF\xBB\xE5\x8D\xA1\xE5\xA4\xB1\xE8\xB4\xA5</ResultMessage>"
                                      "<CardNo>0</CardNo></DoorResponse>";

inline double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Far above any request or reply: only a peer gone wrong sends this much without a zero byte.
constexpr size_t MessageLimit = 1 << 20;

// A connected socket, or none.
inline TOwnedFd ConnectLoopback(int port)
{
    TOwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

// Reads up to the zero byte that ends a message; false when the peer closes or fails first.
inline bool ReadMessage(int fd, std::string& message)
{
    TReceived received = ReceiveUntilZero(fd, MessageLimit);
    message = std::move(received.Bytes);
    return received.End == TReceiveEnd::ZeroByte;
}

// One request on a connection of its own: connect, send, read the reply, close. False
// when no reply arrived.
inline bool Exchange(int port, const std::string& request, std::string& reply)
{
    const TOwnedFd fd = ConnectLoopback(port);
    return fd && SendAll(fd.get(), request.c_str(), request.size() + 1) && ReadMessage(fd.get(), reply);
}

inline double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[index];
}

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << path << '\n';
        std::exit(2);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "--name value" options; every option takes a value.
class Options {
public:
    Options(int argc, char** argv, const char* usage)
    {
        for (int i = 1; i < argc; ++i) {
            const std::string name = argv[i];
            if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
                std::cerr << "usage: " << argv[0] << ' ' << usage << '\n';
                std::exit(2);
            }
            pairs.emplace_back(name.substr(2), argv[++i]);
        }
    }
    std::string Text(const std::string& name, const std::string& fallback = "") const
    {
        for (const auto& [key, value] : pairs)
            if (key == name)
                return value;
        return fallback;
    }
    long Number(const std::string& name, long fallback) const
    {
        const std::string text = Text(name);
        return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
    }
    // The request to send: --request-file, else --request, else a ReadCard request.
    std::string Request() const
    {
        const std::string file = Text("request-file");
        std::string request = file.empty() ? Text("request", ReadCardRequest) : ReadWholeFile(file);
        // A request file may end in a line break; the zero byte is the terminator.
        while (!request.empty() && (request.back() == '\n' || request.back() == '\r'))
            request.pop_back();
        return request;
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs;
};

} // namespace bench

} // namespace doorlock

#pragma once
// Stands in for the service manager's notify socket: a unix datagram socket bound at a path
// in a test's temporary folder, closed when the test ends.
#include "platform/PosixUnit.h"

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace doorlock {

class TNotifySocket {
public:
    explicit TNotifySocket(std::string path) : path_(std::move(path))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path)
            return;
        path_.copy(address.sun_path, path_.size());
        TOwnedFd bound(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (bound && ::bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            fd_ = std::move(bound);
    }

    bool Bound() const { return static_cast<bool>(fd_); }
    const std::string& Path() const { return path_; }

    // The next message, or "(nothing)" when none arrives within timeoutMs.
    std::string Receive(int timeoutMs)
    {
        pollfd waiting{fd_.get(), POLLIN, 0};
        if (!fd_ || ::poll(&waiting, 1, timeoutMs) != 1)
            return "(nothing)";
        char buffer[4096];
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        return n < 0 ? "(failed)" : std::string(buffer, static_cast<size_t>(n));
    }

private:
    std::string path_;
    TOwnedFd fd_;
};

} // namespace doorlock

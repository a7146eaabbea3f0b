#include "platform/PosixUnit.h"

#include <chrono>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace doorlock {

int TOwnedFd::release() noexcept
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void TOwnedFd::reset(int fd) noexcept
{
    if (fd_ >= 0 && fd_ != fd) {
        // Not retried on EINTR: Linux has released the descriptor by then, and a retry could
        // close one that another thread has just opened.
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

namespace {

// One loop for write and send: call put until everything is out.
template <typename Put>
bool PutAll(const void* data, size_t size, Put put)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = put(next, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            // Nothing taken from a non-empty buffer would loop for ever.
            errno = EIO;
            return false;
        }
        next += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool WriteAll(int fd, const void* data, size_t size)
{
    return PutAll(data, size, [fd](const char* p, size_t n) { return ::write(fd, p, n); });
}

bool SendAll(int socket, const void* data, size_t size)
{
    return PutAll(data, size, [socket](const char* p, size_t n) { return ::send(socket, p, n, MSG_NOSIGNAL); });
}

ssize_t ReceiveSome(int socket, void* buffer, size_t capacity, int flags)
{
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, capacity, flags);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int PollRetrying(pollfd* descriptors, nfds_t count, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = timeoutMs;
        if (timeoutMs >= 0) {
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        const int ready = ::poll(descriptors, count, left);
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

TReceived ReceiveUntilZero(int socket, size_t limit)
{
    TReceived result;
    char buffer[4096];
    for (;;) {
        // Never ask for more than one byte past the limit: that byte tells a message of
        // exactly the limit (followed by its zero byte) from one that is too long.
        const size_t left = limit - result.Bytes.size();
        const ssize_t n = ReceiveSome(socket, buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
        if (n < 0) {
            result.End = TReceiveEnd::Failed;
            result.Error = errno;
            return result;
        }
        if (n == 0) {
            result.End = TReceiveEnd::Closed;
            return result;
        }
        const size_t got = static_cast<size_t>(n);
        if (const void* zero = std::memchr(buffer, 0, got)) {
            result.Bytes.append(buffer, static_cast<size_t>(static_cast<const char*>(zero) - buffer));
            result.End = TReceiveEnd::ZeroByte;
            return result;
        }
        result.Bytes.append(buffer, got);
        if (result.Bytes.size() > limit) {
            result.Bytes.resize(limit);
            result.End = TReceiveEnd::Limit;
            return result;
        }
    }
}

} // namespace doorlock

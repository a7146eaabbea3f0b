#pragma once
// Small POSIX helpers used wherever the program talks to a descriptor directly: an owner that
// closes a descriptor exactly once, write and send loops that survive short writes and
// signals, and the reader of one zero-terminated message from a socket.
#include <cstddef>
#include <string>
#include <poll.h>
#include <sys/types.h>
#include <string_view>

namespace doorlock {

// Owns one file descriptor (or none, -1) and closes it when it goes out of scope. Move-only,
// so a descriptor has exactly one owner; nothing here throws.
class TOwnedFd {
public:
    TOwnedFd() noexcept = default;
    explicit TOwnedFd(int fd) noexcept : fd_(fd) {}
    ~TOwnedFd() { reset(); }

    TOwnedFd(TOwnedFd&& other) noexcept : fd_(other.release()) {}
    TOwnedFd& operator=(TOwnedFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    TOwnedFd(const TOwnedFd&) = delete;
    TOwnedFd& operator=(const TOwnedFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the caller owns it from now on.
    int release() noexcept;
    // Closes the descriptor held (unless it is fd itself) and takes fd.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Writes all size bytes, going on after short writes and EINTR. False with errno set when a
// write fails (or writes nothing); part of the data may have been written by then.
bool WriteAll(int fd, const void* data, size_t size);
inline bool WriteAll(int fd, std::string_view data)
{
    return WriteAll(fd, data.data(), data.size());
}

// The same for a socket, sent with MSG_NOSIGNAL: a peer that has gone away gives EPIPE
// instead of killing the process with SIGPIPE.
bool SendAll(int socket, const void* data, size_t size);
inline bool SendAll(int socket, std::string_view data)
{
    return SendAll(socket, data.data(), data.size());
}

// One recv that goes on after EINTR: the bytes received, 0 at the peer's close, -1 with errno
// set when it fails.
ssize_t ReceiveSome(int socket, void* buffer, size_t capacity, int flags = 0);

// Waits as poll does, going on after EINTR with the time that is left: the number of ready
// descriptors, 0 when the time ran out, -1 with errno set when poll fails. A negative
// timeout waits without end.
int PollRetrying(pollfd* descriptors, nfds_t count, int timeoutMs);

// How reading a zero-terminated message ended.
enum class TReceiveEnd {
    ZeroByte, // the zero byte arrived; the message is complete
    Closed,   // the peer closed the connection before the zero byte
    Limit,    // more than the limit arrived without a zero byte
    Failed,   // recv failed (reset, time-out of SO_RCVTIMEO, ...); Error holds errno
};

struct TReceived {
    std::string Bytes; // the message without its zero byte, at most the limit
    TReceiveEnd End = TReceiveEnd::Failed;
    int Error = 0; // errno when End is Failed
};

// Reads from a connected socket until a zero byte, the peer's close, a failure, or more than
// limit bytes before the zero byte. Each connection carries one message, so whatever follows
// the zero byte in the same read is dropped.
TReceived ReceiveUntilZero(int socket, size_t limit);

} // namespace doorlock

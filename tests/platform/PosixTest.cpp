/*
 * Exercises descriptor ownership and the blocking read and write helpers on real pipes and Unix
 * sockets. The ownership tests watch descriptor numbers to see what is closed and when. The write
 * test pushes a large block through a full channel while signals keep interrupting the writer, and
 * compares what the reader collects byte by byte. The receive test queues its pieces first and
 * then checks the bytes returned and the reason the read ended. Small owners for pipes and socket
 * pairs close their ends even when an assertion leaves a test early.
 */
#include "platform/PosixUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace doorlock {

namespace {

// Tells only whether the number is in use now: a closed descriptor whose number was given out
// again counts as open.
bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

struct TPipe {
    TOwnedFd Read, Write;
    TPipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        Read.reset(fds[0]);
        Write.reset(fds[1]);
    }
};

// The two ends are equal; the tests below send on A and receive on B.
struct TSocketPair {
    TOwnedFd A, B;
    explicit TSocketPair(int type)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        A.reset(fds[0]);
        B.reset(fds[1]);
    }
};

TEST(OwnedFd, ClosesOnceInItsDestructor)
{
    TPipe pipe;
    // Released so that the pipe object does not close the same number a second time at the end of
    // the test.
    const int fd = pipe.Read.release();
    {
        TOwnedFd owner(fd);
        EXPECT_EQ(owner.get(), fd);
        EXPECT_TRUE(owner);
    }
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_FALSE(TOwnedFd());
    EXPECT_EQ(TOwnedFd().get(), -1);
}

TEST(OwnedFd, MovedFromOwnerNeverClosesTheNumberAgain)
{
    TPipe pipe;
    const int fd = pipe.Read.get();
    int reused = -1;
    {
        // Ownership passes from first to second to third, and third closes the descriptor. All
        // three are still alive when the number is reused below, so their destructors are what is
        // being tested.
        TOwnedFd first(pipe.Read.release());
        TOwnedFd second(std::move(first));
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(second.get(), fd);
        TOwnedFd third;
        third = std::move(second);
        third.reset();
        EXPECT_FALSE(IsOpen(fd));
        // The lowest free number comes back: a second close of fd would hit this descriptor.
        reused = ::dup(pipe.Write.get());
        // An assertion that stops the test, because the check after the block proves nothing
        // unless the number really was reused.
        ASSERT_EQ(reused, fd);
    }
    EXPECT_TRUE(IsOpen(reused));
    ::close(reused);
}

TEST(OwnedFd, MoveAssignmentClosesTheOldDescriptorAndKeepsTheNew)
{
    TPipe pipe;
    // The numbers are noted first, since the owners no longer show them after the moves.
    const int readFd = pipe.Read.get(), writeFd = pipe.Write.get();
    pipe.Read = std::move(pipe.Write);
    EXPECT_FALSE(IsOpen(readFd));
    EXPECT_EQ(pipe.Read.get(), writeFd);
    EXPECT_EQ(pipe.Write.get(), -1);
    EXPECT_TRUE(IsOpen(writeFd));

    TOwnedFd& alias = pipe.Read;
    // A move onto itself: an assignment that closed its old descriptor before taking the new one
    // would lose the descriptor here.
    pipe.Read = std::move(alias);
    EXPECT_EQ(pipe.Read.get(), writeFd);
    EXPECT_TRUE(IsOpen(writeFd));
}

TEST(OwnedFd, ResetAndRelease)
{
    TPipe pipe;
    const int readFd = pipe.Read.get(), writeFd = pipe.Write.get();
    pipe.Read.reset(readFd); // the descriptor it already holds stays open
    EXPECT_TRUE(IsOpen(readFd));

    pipe.Read.reset(pipe.Write.release());
    EXPECT_FALSE(IsOpen(readFd));
    EXPECT_EQ(pipe.Read.get(), writeFd);

    const int released = pipe.Read.release();
    EXPECT_EQ(pipe.Read.get(), -1);
    // The owner is empty now, so this reset must leave the released descriptor alone; closing it
    // is up to the test.
    pipe.Read.reset();
    EXPECT_TRUE(IsOpen(released));
    ::close(released);
}

// Interrupts one thread with SIGUSR1 again and again while it lives, so that its blocked
// writes return early: short, when some bytes went out, or with EINTR.
class TSignalStorm {
public:
    // The target must stay unjoined while this object lives, because its thread handle is used for
    // sending. The handler is installed before the sending thread starts, since the default action
    // of SIGUSR1 ends the process.
    explicit TSignalStorm(pthread_t target)
    {
        struct sigaction action {};
        // An empty handler, not SIG_IGN: an ignored signal would not interrupt a blocked call.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: interrupted calls come back to the caller
        ::sigaction(SIGUSR1, &action, &saved_);
        thread_ = std::thread([this, target] {
            while (!stop_) {
                ::pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    ~TSignalStorm()
    {
        // The sender is stopped and joined before the old action returns, so no signal is sent
        // once SIGUSR1 could again end the process.
        stop_ = true;
        thread_.join();
        ::sigaction(SIGUSR1, &saved_, nullptr);
    }

private:
    struct sigaction saved_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct TPutCase {
    const char* name;
    std::function<void(TOwnedFd& reader, TOwnedFd& writer)> open; // a full channel
    std::function<bool(int fd, const std::string& data)> put;
};

inline void PrintTo(const TPutCase& c, std::ostream* os)
{
    *os << c.name;
}

// Writes without blocking until the channel takes nothing more.
std::string FillToCapacity(int fd)
{
    // The old flags are put back at the end, so the helper under test meets a blocking descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string written;
    const std::string chunk(512, 'f');
    for (;;) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        // A socket may take part of a chunk, so the count returned is what gets recorded. The
        // chunk is one repeated letter, which makes its first n bytes the right ones.
        written.append(chunk, 0, static_cast<size_t>(n));
    }
    ::fcntl(fd, F_SETFL, flags);
    return written;
}

class PutAllTable : public ::testing::TestWithParam<TPutCase> {};

TEST_P(PutAllTable, DeliversEveryByteInOrderThroughAFullChannel)
{
    const TPutCase& c = GetParam();
    TOwnedFd reader, writer;
    c.open(reader, writer);
    // These filler bytes reach the reader first and so open the expected text. With the channel
    // full, the helper's first write has to wait for the reader.
    std::string expected = FillToCapacity(writer.get());
    ASSERT_FALSE(expected.empty());
    std::string data(1 << 20, '\0');
    // i * 7 alone would repeat after 256 bytes and could hide a lost or doubled block. The i / 251
    // term shifts the pattern: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    expected += data;

    bool ok = false;
    int error = 0;
    std::thread putter([&] {
        ok = c.put(writer.get(), data);
        // errno belongs to the thread, so it is copied here, before closing the writer can change
        // it. The main thread reads both results after the join.
        error = errno;
        writer.reset(); // the end of the data for the reader
    });
    std::string received;
    {
        // The inner block ends the storm before putter is joined, which keeps the thread handle
        // valid for as long as signals are sent.
        TSignalStorm storm(putter.native_handle());
        char buffer[1000];
        for (;;) {
            const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            received.append(buffer, static_cast<size_t>(n));
        }
    }
    putter.join();
    EXPECT_TRUE(ok) << std::strerror(error);
    ASSERT_EQ(received.size(), expected.size());
    // Compared as a plain condition, so that a failure does not print a megabyte of binary data.
    EXPECT_TRUE(received == expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PutAllTable,
                         ::testing::Values(TPutCase{"WriteAllToPipe",
                                                    [](TOwnedFd& reader, TOwnedFd& writer) {
                                                        TPipe pipe;
                                                        ::fcntl(pipe.Write.get(), F_SETPIPE_SZ, 4096);
                                                        reader = std::move(pipe.Read);
                                                        writer = std::move(pipe.Write);
                                                    },
                                                    [](int fd, const std::string& data) { return WriteAll(fd, data); }},
                                           TPutCase{"SendAllToSocket",
                                                    [](TOwnedFd& reader, TOwnedFd& writer) {
                                                        TSocketPair pair(SOCK_STREAM);
                                                        // Small buffers on both sides make the 1 MiB block
                                                        // wait for the reader many times, which gives the
                                                        // signals blocked calls to interrupt.
                                                        const int size = 4096;
                                                        ::setsockopt(pair.A.get(), SOL_SOCKET, SO_SNDBUF, &size,
                                                                     sizeof size);
                                                        ::setsockopt(pair.B.get(), SOL_SOCKET, SO_RCVBUF, &size,
                                                                     sizeof size);
                                                        reader = std::move(pair.B);
                                                        writer = std::move(pair.A);
                                                    },
                                                    [](int fd, const std::string& data) { return SendAll(fd, data); }}),
                         [](const ::testing::TestParamInfo<TPutCase>& row) { return std::string(row.param.name); });

TEST(PutAll, FailuresReportErrno)
{
    TPipe pipe;
    errno = 0;
    // Writing to the read end of a pipe gives EBADF. errno is cleared beforehand so that an old
    // value cannot satisfy the check.
    EXPECT_FALSE(WriteAll(pipe.Read.get(), "x"));
    EXPECT_EQ(errno, EBADF);

    // A peer that has gone away: EPIPE, and the process is not killed by SIGPIPE.
    TSocketPair pair(SOCK_STREAM);
    pair.B.reset();
    errno = 0;
    EXPECT_FALSE(SendAll(pair.A.get(), "request"));
    EXPECT_EQ(errno, EPIPE);
}

struct TReceiveCase {
    const char* name;
    int type;                        // SOCK_SEQPACKET keeps each piece a read of its own
    std::vector<std::string> pieces; // sent before the receive starts
    bool closeAfter;                 // the peer closes after the pieces
    size_t limit;
    std::string bytes;
    TReceiveEnd end;
};

inline void PrintTo(const TReceiveCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReceiveUntilZeroTable : public ::testing::TestWithParam<TReceiveCase> {};

TEST_P(ReceiveUntilZeroTable, ReturnsTheMessageAndHowItEnded)
{
    const TReceiveCase& c = GetParam();
    TSocketPair pair(c.type);
    // One thread does both sides, so the pieces of a row must fit into the socket's buffers or the
    // send would block for good.
    for (const std::string& piece : c.pieces)
        ASSERT_TRUE(SendAll(pair.A.get(), piece));
    // What was sent before the close can still be read; the end of the stream comes after it.
    if (c.closeAfter)
        pair.A.reset();
    const TReceived got = ReceiveUntilZero(pair.B.get(), c.limit);
    EXPECT_EQ(got.Bytes, c.bytes);
    EXPECT_EQ(got.End, c.end);
}

using namespace std::string_literals;

// The s suffix keeps the zero byte, where a plain literal would end at it. The limit counts the
// bytes before the zero: with a limit of 5, "abcde" and then a zero succeeds, while "abc" and
// "def" give "abcde" and Limit. SIZE_MAX catches a calculation of limit + 1, which would wrap to
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveUntilZeroTable,
    ::testing::Values(
        TReceiveCase{"ZeroInTheFirstRead", SOCK_SEQPACKET, {"abc\0"s}, false, 100, "abc", TReceiveEnd::ZeroByte},
        TReceiveCase{"ZeroAloneInALaterRead",
                     SOCK_SEQPACKET,
                     {"abc", "def", "\0"s},
                     false,
                     100,
                     "abcdef",
                     TReceiveEnd::ZeroByte},
        TReceiveCase{"WhatFollowsTheZeroIsDropped",
                     SOCK_SEQPACKET,
                     {"ab", "c\0tail"s, "more"},
                     false,
                     100,
                     "abc",
                     TReceiveEnd::ZeroByte},
        TReceiveCase{"EmptyMessage", SOCK_SEQPACKET, {"\0"s}, false, 100, "", TReceiveEnd::ZeroByte},
        TReceiveCase{"PeerClosesBeforeTheZero", SOCK_SEQPACKET, {"abc", "de"}, true, 100, "abcde", TReceiveEnd::Closed},
        TReceiveCase{"PeerClosesWithoutSending", SOCK_STREAM, {}, true, 100, "", TReceiveEnd::Closed},
        TReceiveCase{
            "ExactlyTheLimitThenZero", SOCK_SEQPACKET, {"abc", "de", "\0"s}, false, 5, "abcde", TReceiveEnd::ZeroByte},
        TReceiveCase{"OneByteOverTheLimit", SOCK_SEQPACKET, {"abc", "def"}, false, 5, "abcde", TReceiveEnd::Limit},
        TReceiveCase{"LimitZeroTakesOnlyTheZero", SOCK_SEQPACKET, {"\0"s}, false, 0, "", TReceiveEnd::ZeroByte},
        TReceiveCase{"LimitZeroRefusesAByte", SOCK_SEQPACKET, {"x\0"s}, false, 0, "", TReceiveEnd::Limit},
        TReceiveCase{"ZeroBeyondTheFirstBuffers",
                     SOCK_STREAM,
                     {std::string(10000, 'x') + '\0'},
                     false,
                     16384,
                     std::string(10000, 'x'),
                     TReceiveEnd::ZeroByte},
        TReceiveCase{"LongStreamOverTheLimit",
                     SOCK_STREAM,
                     {std::string(10000, 'x')},
                     false,
                     6000,
                     std::string(6000, 'x'),
                     TReceiveEnd::Limit},
        TReceiveCase{"NoLimitInPractice", SOCK_STREAM, {"abc\0"s}, false, SIZE_MAX, "abc", TReceiveEnd::ZeroByte}),
    [](const ::testing::TestParamInfo<TReceiveCase>& row) { return std::string(row.param.name); });

TEST(ReceiveUntilZero, FailureKeepsWhatArrivedAndErrno)
{
    TSocketPair pair(SOCK_STREAM);
    // Twenty milliseconds. The sender stays open and sends no zero byte, so the timeout is the one
    // way for this receive to end.
    timeval timeout{0, 20000};
    ::setsockopt(pair.B.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_TRUE(SendAll(pair.A.get(), "partial"));
    const TReceived got = ReceiveUntilZero(pair.B.get(), 100);
    EXPECT_EQ(got.End, TReceiveEnd::Failed);
    EXPECT_EQ(got.Bytes, "partial");
    EXPECT_TRUE(got.Error == EAGAIN || got.Error == EWOULDBLOCK) << got.Error;
}

} // namespace

} // namespace doorlock

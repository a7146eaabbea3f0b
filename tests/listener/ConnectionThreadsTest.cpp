// The connection threads on their own, over socket pairs.
#include "listener/ConnectionThreadUnit.h"
#include "protocols/xml/XmlFramingUnit.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace doorlock {

namespace {

using namespace std::chrono_literals;

struct TSocketPair {
    TSocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~TSocketPair()
    {
        if (ends[1] >= 0)
            ::close(ends[1]);
    }
    int Give() // the server's end, whose descriptor the threads own from now on
    {
        const int end = ends[0];
        ends[0] = -1;
        return end;
    }
    std::string ReadToEnd() const
    {
        std::string all;
        char buffer[256];
        for (ssize_t n; (n = ::read(ends[1], buffer, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }
    int ends[2] = {-1, -1};
};

TEST(ConnectionThreads, ServeWhileOpenAndCloseAtOnceAfterShutDown)
{
    std::atomic<int> handled{0};
    TConnectionThreads threads(
        [&](TConnection& connection) {
            ReceiveRequestFrame(connection);
            ++handled;
            connection.Send("ok", 3);
        },
        nullptr);

    // Not yet open: the connection is closed without a thread or a read.
    TSocketPair early;
    ASSERT_EQ(::write(early.ends[1], "<r/>", 5), 5);
    threads.Start(early.Give(), std::nullopt);
    EXPECT_EQ(threads.Running(), 0);
    EXPECT_EQ(early.ReadToEnd(), "");

    threads.Open();
    TSocketPair served;
    ASSERT_EQ(::write(served.ends[1], "<r/>", 5), 5);
    threads.Start(served.Give(), std::nullopt);
    EXPECT_EQ(served.ReadToEnd(), std::string("ok", 3));
    EXPECT_TRUE(threads.WaitUntilEnded(20s));
    EXPECT_EQ(handled, 1);

    // An idle connection is shut down by the stop; one started after it never runs.
    TSocketPair idle;
    threads.Start(idle.Give(), std::nullopt);
    EXPECT_EQ(threads.Running(), 1);
    threads.ShutDown();
    EXPECT_EQ(idle.ReadToEnd(), "");
    TSocketPair late;
    ASSERT_EQ(::write(late.ends[1], "<r/>", 5), 5);
    threads.Start(late.Give(), std::nullopt);
    EXPECT_EQ(late.ReadToEnd(), "");
    EXPECT_TRUE(threads.WaitUntilEnded(20s));
    EXPECT_EQ(handled, 1);
}

// A handler learns from its connection that the stop began: what it reads from then on is
// not to be handled.
TEST(ConnectionThreads, ConnectionIsStoppingOnceTheThreadsAreShutDown)
{
    std::atomic<int> before{-1}, after{-1};
    TConnectionThreads threads(
        [&](TConnection& connection) {
            before = connection.Stopping();
            char byte;
            connection.Receive(&byte, 1); // the end of the stream, once shut down
            after = connection.Stopping();
        },
        nullptr);
    threads.Open();
    TSocketPair waiting;
    threads.Start(waiting.Give(), std::nullopt);
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         before == -1 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(before, -1) << "the handler never ran";
    threads.ShutDown();
    EXPECT_TRUE(threads.WaitUntilEnded(20s));
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 1);
}

TEST(ConnectionThreads, IdleHandlerHearsOfAConnectionPastItsDeadline)
{
    std::atomic<int> idleClosed{0};
    TConnectionThreads threads([](TConnection& connection) { ReceiveRequestFrame(connection); }, [&] { ++idleClosed; });
    threads.Open();
    TSocketPair silent;
    threads.Start(silent.Give(), TConnectionThreads::Clock::now() + 50ms);
    EXPECT_EQ(silent.ReadToEnd(), "");
    EXPECT_TRUE(threads.WaitUntilEnded(20s));
    EXPECT_EQ(idleClosed, 1);
}

} // namespace

} // namespace doorlock

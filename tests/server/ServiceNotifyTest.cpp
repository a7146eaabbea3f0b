/*
 * Checks the text TServiceNotifier sends to the socket named in NOTIFY_SOCKET, and the ping
 * interval it derives from WATCHDOG_USEC and WATCHDOG_PID. The fixture binds a socket in a
 * temporary directory and points the environment at it. A test adjusts the environment first,
 * builds its notifier after that, and reads the messages back in the order they were sent. The
 * environment is shared by the whole process, so the fixture clears these variables again
 * afterwards.
 */
#include "tests/support/NotifySocket.h"
#include "server/ServiceNotifyUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace doorlock {

namespace {

// The notify socket bound by the test is named in NOTIFY_SOCKET for the test's time.
class ServiceNotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(notify.Bound());
        ::setenv("NOTIFY_SOCKET", notify.Path().c_str(), 1);
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
    }

    void TearDown() override
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
    }

    TempDir dir;
    // Must stay below dir, whose path its initializer uses; it is also destroyed before dir.
    TNotifySocket notify{dir.File("notify")};
};

TEST_F(ServiceNotifyTest, EachMessageArrivesAsTheServiceManagerReadsIt)
{
    const TServiceNotifier notifier;
    notifier.Ready(8886);
    EXPECT_EQ(notify.Receive(2000), "READY=1\nSTATUS=listening on port 8886");
    // A line feed separates assignments in this protocol, so the one inside the text has to arrive
    // as a space; the carriage return does too.
    notifier.Status("the listener did not start:\nPermission denied\r");
    EXPECT_EQ(notify.Receive(2000), "STATUS=the listener did not start: Permission denied ");
    notifier.Watchdog();
    EXPECT_EQ(notify.Receive(2000), "WATCHDOG=1");
    notifier.Stopping();
    EXPECT_EQ(notify.Receive(2000), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(notify.Receive(100), "(nothing)");
}

TEST_F(ServiceNotifyTest, WithoutNotifySocketNothingIsSent)
{
    ::unsetenv("NOTIFY_SOCKET");
    const TServiceNotifier notifier;
    notifier.Ready(1234);
    notifier.Watchdog();
    notifier.Stopping();
    EXPECT_EQ(notify.Receive(200), "(nothing)");
}

// The watchdog is pinged at half the interval asked for, and only by the process it is meant for.
TEST_F(ServiceNotifyTest, WatchdogPingsAtHalfTheIntervalOfItsOwnProcess)
{
    const std::string self = std::to_string(::getpid());
    // 2000000 microseconds are 2000 ms, so the ping is due every 1000 ms. One microsecond would
    // halve to 0, which means no pinging, so 1 ms is expected instead.
    const struct {
        const char* usec;     // WATCHDOG_USEC, null: unset
        std::string pid;      // WATCHDOG_PID, empty: unset
        long long expectedMs; // the ping interval
    } cases[] = {
        {"2000000", self, 1000}, {"30000000", "", 15000}, {"2000000", std::to_string(::getpid() + 1), 0},
        {nullptr, self, 0},      {"0", self, 0},          {"soon", self, 0},
        {"1", self, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid);
        if (c.usec)
            ::setenv("WATCHDOG_USEC", c.usec, 1);
        else
            ::unsetenv("WATCHDOG_USEC");
        if (c.pid.empty())
            ::unsetenv("WATCHDOG_PID");
        else
            ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        EXPECT_EQ(TServiceNotifier().WatchdogPingInterval().count(), c.expectedMs);
    }
}

} // namespace

} // namespace doorlock

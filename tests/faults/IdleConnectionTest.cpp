// Connections that never finish their request: with an idle time-out they are closed unanswered
// and counted in a log line at most once per report interval; without one they wait for ever.
#include "platform/CodePageUnit.h"
#include "listener/ListenerUnit.h"
#include "protocols/xml/XmlFramingUnit.h"
#include "platform/LogFileUnit.h"
#include "tests/support/LoopbackClient.h"
#include "config/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace doorlock {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls the condition every 5 ms, because the listener changes its counters and writes its log on
// threads other than the test's. The condition is tried before the clock is read, so one that
// already holds succeeds at once whatever the limit.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class IdleConnectionTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, which the tests read back through Port() once the
    // listener is active. An idle time-out of zero means that connections are never closed for
    // being idle.
    void Start(std::chrono::milliseconds idleTimeout, std::chrono::milliseconds reportInterval = 60s)
    {
        listener = std::make_unique<TTcpListener>(
            [this](TConnection& connection) {
                const std::u16string request = DecodeRequestUtf8(ReceiveRequestFrame(connection));
                // Counted only after the receive has returned, so a connection closed before its
                // request is complete leaves handled at zero.
                ++handled;
                // The zero byte ends a reply just as it ends a request, so the expected strings in
                // the tests carry it too.
                const std::string reply = EncodeUtf8(u"OK:" + request) + '\0';
                connection.Send(reply.data(), reply.size());
            },
            &log);
        listener->SetPort(0);
        listener->SetAllowedClients("127.0.0.1");
        listener->SetIdleTimeout(idleTimeout);
        listener->SetIdleReportInterval(reportInterval);
        listener->Activate();
        ASSERT_TRUE(listener->Active());
    }

    // The listener holds a pointer to log and its handler uses handled, so it is declared after
    // them and destroyed first.
    TempDir dir;
    const std::string logFile = dir.File("20240305.LOG");
    TLogFile log{logFile};
    std::atomic<int> handled{0};
    std::unique_ptr<TTcpListener> listener;
};

TEST_F(IdleConnectionTest, SilentConnectionIsClosedUnansweredAfterTheTimeOut)
{
    Start(600ms);
    TLoopbackClient client(listener->Port());
    ASSERT_TRUE(client.Connected());
    const auto start = Clock::now();
    EXPECT_EQ(client.ReadToEnd(), "");
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(client.TimedOut());
    // The clock starts only once the client is connected, when part of the server's 600 ms may
    // already have passed; hence the slightly lower bound.
    EXPECT_GE(waited, 550ms);
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(handled, 0);
    // The client can see the close before the server has finished with the connection, so the
    // count is polled.
    EXPECT_TRUE(WaitUntil([&] { return listener->RunningConnections() == 0; }));
    EXPECT_EQ(listener->IdleConnectionsClosed(), 1);
}

TEST_F(IdleConnectionTest, RequestSentInTimeIsServedEvenInPieces)
{
    Start(1500ms);
    TLoopbackClient client(listener->Port());
    ASSERT_TRUE(client.Send("<ReadCard"));
    // The first piece has no terminating zero byte, so the request is still incomplete during this
    // pause, which is well inside the 1500 ms allowed.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(client.Send(std::string("/>") + '\0'));
    EXPECT_EQ(client.ReadToEnd(), std::string("OK:<ReadCard/>") + '\0');
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(listener->IdleConnectionsClosed(), 0);
}

TEST_F(IdleConnectionTest, TricklingPeerIsClosedAtTheDeadlineOfTheWholeRequest)
{
    // A byte every 100 ms would keep a per-read time-out waiting for ever.
    Start(700ms);
    TLoopbackClient client(listener->Port());
    ASSERT_TRUE(client.Connected());
    const auto start = Clock::now();
    bool closed = false;
    // Sixty rounds of 100 ms last at least 6 s. A time-out restarted by each byte would let the
    // loop run out with closed still false, while a 700 ms limit on the whole request ends it
    // after about seven rounds.
    for (int i = 0; i < 60 && !closed; ++i) {
        // A send can still succeed just after the peer has closed, so the receiving side is
        // checked as well.
        closed = !client.Send("x") || !client.Quiet();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 4s);
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(WaitUntil([&] { return listener->IdleConnectionsClosed() == 1; }));
}

TEST_F(IdleConnectionTest, WithoutTimeOutASilentConnectionStaysOpen)
{
    Start(0ms);
    TLoopbackClient client(listener->Port());
    ASSERT_TRUE(client.Connected());
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(client.Quiet());
    EXPECT_EQ(listener->RunningConnections(), 1);
    // Still served after the wait.
    ASSERT_TRUE(client.Send(std::string("<r/>") + '\0'));
    EXPECT_EQ(client.ReadToEnd(), std::string("OK:<r/>") + '\0');
    EXPECT_EQ(listener->IdleConnectionsClosed(), 0);
}

// Each log line gives the closes since the line before, not the total: four closes here are logged
// as 1, 2 and 1.
TEST_F(IdleConnectionTest, ClosesAreLoggedAtMostOncePerInterval)
{
    const auto interval = 2500ms;
    Start(300ms, interval);
    // The first close is logged at once (the count may be seen a moment before its line is
    // written); closes after it wait for the interval to pass. Two connections that time out
    // together may be counted before either writes, so the first one is alone.
    const std::string prefix = Gbk("空闲连接超时关闭: ");
    {
        TLoopbackClient first(listener->Port());
        ASSERT_TRUE(WaitUntil([&] { return listener->IdleConnectionsClosed() == 1; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return !LogTexts(logFile).empty(); }));
    // Taken when the line is seen, which is a little after it was written. The gap measured to the
    // next line can therefore be shorter than the interval, and the check below allows 500 ms for
    // that.
    const auto firstSeen = Clock::now();
    auto lines = LogTexts(logFile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], prefix + "1");
    {
        // Both clients stay connected until both closes are counted, bringing the total from 1 to
        // 3.
        std::vector<std::unique_ptr<TLoopbackClient>> clients;
        for (int i = 0; i < 2; ++i)
            clients.push_back(std::make_unique<TLoopbackClient>(listener->Port()));
        ASSERT_TRUE(WaitUntil([&] { return listener->IdleConnectionsClosed() == 3; }));
    }
    EXPECT_EQ(LogTexts(logFile).size(), 1u);

    // No client connects during this wait, so the held-back count has to be written when the
    // interval ends, without another close to trigger it.
    ASSERT_TRUE(WaitUntil([&] { return LogTexts(logFile).size() >= 2; }, 10s));
    EXPECT_GE(Clock::now() - firstSeen, interval - 500ms);
    lines = LogTexts(logFile);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], prefix + "2");

    // One more close inside the next interval is held back again, then reported alone.
    TLoopbackClient late(listener->Port());
    ASSERT_TRUE(WaitUntil([&] { return listener->IdleConnectionsClosed() == 4; }));
    EXPECT_EQ(LogTexts(logFile).size(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return LogTexts(logFile).size() >= 3; }, 10s));
    EXPECT_EQ(LogTexts(logFile).back(), prefix + "1");
}

TEST(IdleTimeoutSetting, ReadFromSysOptionAndNeverWritten)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    // Rewrites the whole file and reads it with a new object, so no case inherits a value from the
    // one before.
    const auto load = [&](const std::string& content) {
        WriteFileBytes(file, content);
        TSysOption sys(file);
        sys.Load();
        return sys.IdleTimeoutSeconds;
    };
    EXPECT_EQ(load("[SysOption]\nDoorlockPortNo=9000\n"), 0);
    EXPECT_EQ(load("[SysOption]\nIdleTimeoutSeconds=300\n"), 300);
    EXPECT_EQ(load("[SysOption]\nIdleTimeoutSeconds=0\n"), 0);
    // Negative and non-numeric values end up as 0, the same as a missing key, which leaves the
    // time-out off.
    EXPECT_EQ(load("[SysOption]\nIdleTimeoutSeconds=-5\n"), 0);
    EXPECT_EQ(load("[SysOption]\nIdleTimeoutSeconds=abc\n"), 0);
    EXPECT_EQ(load("[DoorlockOption]\nIdleTimeoutSeconds=300\n"), 0);

    WriteFileBytes(file, "[SysOption]\nIdleTimeoutSeconds=45\n");
    TSysOption sys(file);
    sys.Load();
    // The value in memory now differs from the 45 in the file, so the checks after Save can tell
    // an untouched line from a rewritten one.
    sys.IdleTimeoutSeconds = 7;
    sys.Save();
    const std::string saved = ReadFileBytes(file);
    EXPECT_NE(saved.find("IdleTimeoutSeconds=45"), std::string::npos);
    EXPECT_EQ(saved.find("IdleTimeoutSeconds=7"), std::string::npos);
}

} // namespace

} // namespace doorlock

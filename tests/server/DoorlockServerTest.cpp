// The server object without a window: card work from every front end in turn on the one
// desk, the orderly stop refusing work that has not begun, and the card desk's clock of the
// work in hand that the watchdog reads.
#include "server/DoorlockServerUnit.h"
#include "dispatch/EncoderDispatchUnit.h"
#include "tests/support/FixedClock.h"
#include "tests/support/ForwardingDoorlock.h"
#include "tests/support/Gate.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace doorlock {

namespace {

using namespace std::chrono_literals;

const std::string ReadRequest = "<Request type=\"ReadCard\"/>";

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class DoorlockServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0\r\n");
        TServerOptions options;
        options.DataDirectory = dir.Dir();
        options.CreateDriver = [this](TOption&, TLogFile&, std::mutex&, const TClock&) { return ForwardTo(&driver); };
        server = std::make_unique<TDoorlockServer>(options);
        driver.Calls.clear(); // the server opened the port at its start
        server->StartListener();
        ASSERT_GT(server->ListenerPort(), 0);
    }

    TempDir dir;
    TRecordingDoorlock driver;
    std::unique_ptr<TDoorlockServer> server;
};

// Requests from several clients at once reach the encoder one at a time.
TEST_F(DoorlockServerTest, CardWorkNeverOverlaps)
{
    std::atomic<bool> inside{false}, overlapped{false};
    driver.DuringRead = [&] {
        if (inside.exchange(true))
            overlapped = true;
        std::this_thread::sleep_for(50ms); // gives a second request the chance to barge in
        inside = false;
    };
    std::vector<std::string> replies(3);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] { replies[i] = ExchangeLoopback(server->ListenerPort(), ReadRequest); });
    for (auto& c : clients)
        c.join();
    for (const std::string& reply : replies)
        EXPECT_NE(reply.find("<ResultCode>200</ResultCode>"), std::string::npos) << reply;
    EXPECT_EQ(driver.Calls.size(), 3u);
    EXPECT_FALSE(overlapped);
}

// A request still waiting for the desk when the stop begins never reaches the encoder; the
// one in hand finishes. The stop closed the waiting one's connection: no reply could reach it,
// and a card written now could still be in the encoder when the program ends.
TEST_F(DoorlockServerTest, StopRefusesWorkThatHasNotBegun)
{
    TGate inHand;
    driver.DuringRead = [&inHand] { inHand.Pass(); };
    std::string firstReply, secondReply;
    std::thread first([&] { firstReply = ExchangeLoopback(server->ListenerPort(), ReadRequest); });
    ASSERT_TRUE(inHand.WaitForArrival());
    std::thread second([&] { secondReply = ExchangeLoopback(server->ListenerPort(), ReadRequest); });
    // The second request is read and waits for the desk.
    ASSERT_TRUE(Eventually([this] { return server->RunningConnections() == 2; }));
    std::this_thread::sleep_for(100ms);

    std::thread stop([this] {
        try {
            server->Stop();
        } catch (const std::exception&) {
            // A time-out of the listener's wait is not what this test is about.
        }
    });
    ASSERT_TRUE(Eventually([this] { return server->Desk().Stopping(); }));
    inHand.Open();
    stop.join();
    first.join();
    second.join();
    EXPECT_TRUE(server->WaitForWork(10s));
    EXPECT_EQ(driver.Calls, std::vector<std::string>{"ReadCard 0"});
    EXPECT_EQ(secondReply, "");
}

// The server owns the one dispatch of its links: its stop lets another link's job at an
// encoder finish and deliver, and answers that link's waiting job as stopped.
TEST_F(DoorlockServerTest, StopEndsTheDispatchOfEveryLink)
{
    TEncoderDispatch& dispatch = server->Dispatch();
    const TEncoderDispatch::TLinkId link = dispatch.AddLink();
    TGate atEncoder;
    std::mutex mutex;
    std::vector<std::string> trace;
    const auto note = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        trace.push_back(line);
    };
    const auto job = [&](const std::string& name, TGate* hold) {
        TEncoderJob result;
        result.Encoder = TFiasEncoder{"1", false, "192.0.2.1", "4001"};
        result.BusyWait = 10s;
        result.Carry = [&, name, hold](int) {
            if (hold)
                hold->Pass();
            return TEncoderOutcome{TEncoderEvent::Done, [&, name] { note("deliver " + name); }};
        };
        result.Stopped = [&, name] { note("stopped " + name); };
        return result;
    };
    dispatch.Submit(link, job("first", &atEncoder));
    ASSERT_TRUE(atEncoder.WaitForArrival());
    dispatch.Submit(link, job("second", nullptr));
    std::thread stop([this] { server->Stop(); });
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !trace.empty();
    }));
    atEncoder.Open();
    stop.join();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(trace, (std::vector<std::string>{"stopped second", "deliver first"}));
}

// The watchdog's measure: how long the work in hand has held the desk, zero when none does.
TEST_F(DoorlockServerTest, DeskTellsHowLongTheWorkInHandHasRun)
{
    TGate inHand;
    driver.DuringRead = [&inHand] { inHand.Pass(); };
    EXPECT_EQ(server->Desk().BusyFor(), std::chrono::steady_clock::duration::zero());
    std::thread client([this] { ExchangeLoopback(server->ListenerPort(), ReadRequest); });
    ASSERT_TRUE(inHand.WaitForArrival());
    std::this_thread::sleep_for(200ms);
    EXPECT_GE(server->Desk().BusyFor(), 200ms);
    inHand.Open();
    client.join();
    EXPECT_TRUE(Eventually([this] { return server->Desk().BusyFor() == std::chrono::steady_clock::duration::zero(); }));
}

// The server hands its clock to what it makes: the log, named for the clock's day in either
// way of naming it, stamps its lines with the clock's time, and the card desk reads it too.
TEST(DoorlockServerClock, ThePartsReadTheServersClock)
{
    const TDateTime moment = EncodeDate(2019, 7, 1) + EncodeTime(8, 15, 30, 0);
    for (const bool daily : {false, true}) {
        TempDir dir;
        WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0\r\n");
        TServerOptions options;
        options.DataDirectory = dir.Dir();
        options.DailyLog = daily;
        TDateTime driverTime = 0;
        options.CreateDriver = [&driverTime](TOption&, TLogFile&, std::mutex&, const TClock& clock) {
            driverTime = clock();
            return std::unique_ptr<TBaseDoorlock>();
        };
        TDoorlockServer server(options, FixedAt(moment));
        EXPECT_EQ(driverTime, moment);
        server.LogFile->WriteLog("mark");
        const std::string log = ReadFileBytes(dir.File("20190701.LOG"));
        EXPECT_NE(log.find("2019-07-01 08:15:30 mark\r\n"), std::string::npos) << (daily ? "daily: " : "") << log;
        EXPECT_EQ(server.Clock()(), moment);
    }
}

} // namespace

} // namespace doorlock

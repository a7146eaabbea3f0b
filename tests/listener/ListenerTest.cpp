// The listener over real sockets on 127.0.0.1, on a port the system picks.
#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"
#include "tests/support/Gate.h"
#include "listener/ListenerUnit.h"
#include "protocols/xml/XmlFramingUnit.h"
#include "platform/LogFileUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace doorlock {

namespace {

using namespace std::chrono_literals;

// Waits for a condition that other threads bring about; false when it never came.
bool WaitUntil(const std::function<bool()>& condition)
{
    // The steady clock is unaffected by changes to the system time. The 20 seconds are spent only
    // when the condition never comes; otherwise the wait ends within about 5 ms of it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The zero ends a message on the wire. Appended as a char it counts towards size(), so Send
// transmits it and comparisons include it.
std::string Framed(const std::u16string& text)
{
    return EncodeUtf8(text) + '\0';
}

// A handler of the decoded request on its connection.
using RequestHandler = std::function<void(TConnection& connection, const std::u16string& request)>;

// Runs a listener on a free port whose connections read one request frame, and records the
// requests that reach the handler. The default handler answers "OK:" and the request.
class ListenerTest : public ::testing::Test {
protected:
    void Start(const std::string& allowedClients = "")
    {
        listener = std::make_unique<TTcpListener>(
            [this](TConnection& connection) {
                const std::u16string request = DecodeRequestUtf8(ReceiveRequestFrame(connection));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    requests.push_back(request);
                }
                if (handle)
                    handle(connection, request);
                else
                    Reply(connection, request);
            },
            log.get());
        listener->SetPort(0);
        if (!allowedClients.empty())
            listener->SetAllowedClients(allowedClients);
        listener->Activate();
        ASSERT_TRUE(listener->Active());
        ASSERT_NE(listener->Port(), 0);
    }

    static bool Reply(TConnection& connection, const std::u16string& request)
    {
        const std::string reply = Framed(u"OK:" + request);
        return connection.Send(reply.data(), reply.size());
    }

    // Returns a copy made under the lock, so the caller can compare it while connection threads go
    // on recording.
    std::vector<std::u16string> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    // Set before Start to replace the default answer.
    RequestHandler handle;
    // Set before Start to log refused peers.
    std::unique_ptr<TLogFile> log;
    std::unique_ptr<TTcpListener> listener;

private:
    std::mutex mutex;
    std::vector<std::u16string> requests;
};

TEST_F(ListenerTest, AnswersOnceIgnoringBytesAfterTheZero)
{
    Start();
    TLoopbackClient client(listener->Port());
    ASSERT_TRUE(client.Connected());
    // Both messages go out in one send, so the second may already be there when the first is
    // handled. ReadToEnd then returns a single reply, and only the first request is recorded.
    ASSERT_TRUE(client.Send(EncodeUtf8(u"<r type=\"ReadCard\">发卡</r>") + '\0' + "<second/>" + '\0'));
    EXPECT_EQ(client.ReadToEnd(), Framed(u"OK:<r type=\"ReadCard\">发卡</r>"));
    EXPECT_FALSE(client.TimedOut());
    EXPECT_EQ(Requests(), std::vector<std::u16string>{u"<r type=\"ReadCard\">发卡</r>"});
}

TEST_F(ListenerTest, LongestRequestIsHandledOneByteMoreIsClosedUnanswered)
{
    Start();
    {
        TLoopbackClient longest(listener->Port());
        // The limit does not count the closing zero: MaxRequestLength bytes plus the zero are
        // still accepted.
        ASSERT_TRUE(longest.Send(std::string(MaxRequestLength, 'a') + '\0'));
        EXPECT_EQ(longest.ReadToEnd(), Framed(u"OK:" + std::u16string(MaxRequestLength, u'a')));
    }
    TLoopbackClient tooLong(listener->Port());
    ASSERT_TRUE(tooLong.Send(std::string(MaxRequestLength + 1, 'a') + '\0'));
    EXPECT_EQ(tooLong.ReadToEnd(), "");
    // An empty result alone could also mean that the client gave up waiting. Without a timeout it
    // means that the listener closed the connection.
    EXPECT_FALSE(tooLong.TimedOut());
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ListenerTest, PeerClosingBeforeTheZeroIsNotHandled)
{
    Start();
    TLoopbackClient client(listener->Port());
    ASSERT_TRUE(client.Send("<r type=\"ReadCard\"/>"));
    // Ends the input without a zero while the client can still read, so an answer to the
    // unfinished request would show up below.
    client.EndSending();
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_FALSE(client.TimedOut());
    EXPECT_TRUE(Requests().empty());
}

TEST_F(ListenerTest, IdleClientDoesNotBlockAnother)
{
    Start();
    auto idle = std::make_unique<TLoopbackClient>(listener->Port());
    // A TCP connect can succeed before the listener accepts it. Waiting for the count makes sure
    // the idle connection is being served before the busy one arrives.
    ASSERT_TRUE(WaitUntil([&] { return listener->RunningConnections() == 1; }));
    {
        TLoopbackClient busy(listener->Port());
        ASSERT_TRUE(busy.Send(std::string("<r/>") + '\0'));
        EXPECT_EQ(busy.ReadToEnd(), Framed(u"OK:<r/>"));
    }
    EXPECT_TRUE(idle->Quiet());
    // Its thread was waiting all along and ends when the client goes.
    idle.reset();
    EXPECT_TRUE(WaitUntil([&] { return listener->RunningConnections() == 0; }));
    EXPECT_EQ(Requests(), std::vector<std::u16string>{u"<r/>"});
}

TEST_F(ListenerTest, DeactivateClosesIdleConnectionsAndStopsAccepting)
{
    Start();
    const int port = listener->Port();
    TLoopbackClient idle(port);
    ASSERT_TRUE(WaitUntil([&] { return listener->RunningConnections() == 1; }));
    EXPECT_NO_THROW(listener->Deactivate());
    EXPECT_FALSE(listener->Active());
    EXPECT_EQ(listener->RunningConnections(), 0);
    EXPECT_EQ(idle.ReadToEnd(), "");
    EXPECT_FALSE(idle.TimedOut());
    EXPECT_FALSE(TLoopbackClient(port).Connected());
    EXPECT_TRUE(Requests().empty());
}

TEST_F(ListenerTest, DeactivateTimesOutWhileAHandlerRuns)
{
    TGate gate;
    std::atomic<int> replySent{-1};
    // The lambda refers to gate and replySent, locals of this test, so the connection thread has
    // to end before the test returns. The wait for zero running connections below sees to that.
    handle = [&](TConnection& connection, const std::u16string& request) {
        gate.Pass();
        replySent = Reply(connection, request);
    };
    Start();
    TLoopbackClient client(listener->Port());
    ASSERT_TRUE(client.Send(std::string("<r/>") + '\0'));
    // Deactivate must find the handler already inside the gate. A connection still waiting for its
    // request would simply be closed, without the timeout.
    ASSERT_TRUE(gate.WaitForArrival(20s));

    try {
        listener->Deactivate();
        ADD_FAILURE() << "no timeout";
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "Terminate Thread Timeout");
    }
    // The exception does not leave the listener active: it has stopped, while the thread it could
    // not wait for is still counted.
    EXPECT_FALSE(listener->Active());
    EXPECT_EQ(listener->RunningConnections(), 1);
    EXPECT_EQ(client.ReadToEnd(), ""); // its socket was shut down under the handler

    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return listener->RunningConnections() == 0; }));
    // replySent starts at -1, so 0 shows that the handler did resume and that Send returned false,
    // not that it never got this far.
    EXPECT_EQ(replySent, 0); // the late reply failed quietly
}

TEST_F(ListenerTest, PortInUseGivesTheBindMessage)
{
    Start();
    TTcpListener second([](TConnection&) {}, nullptr);
    second.SetPort(listener->Port());
    try {
        second.Activate();
        ADD_FAILURE() << "activated on a port in use";
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(second.Active());

    // The failed listener can still start elsewhere.
    second.SetPort(0);
    EXPECT_NO_THROW(second.Activate());
    EXPECT_TRUE(second.Active());
}

TEST_F(ListenerTest, PortOutOfRangeGivesTheSocketError)
{
    TTcpListener outOfRange([](TConnection&) {}, nullptr);
    outOfRange.SetPort(65536);
    try {
        outOfRange.Activate();
        ADD_FAILURE() << "activated on port 65536";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.what(), std::system_category().message(EINVAL));
    }
    EXPECT_FALSE(outOfRange.Active());
}

TEST_F(ListenerTest, RefusedPeerIsClosedUnreadWithOneLogLine)
{
    TempDir dir;
    log = std::make_unique<TLogFile>(dir.File("20240305.LOG"));
    Start("10.1.2.3");
    TLoopbackClient client(listener->Port());
    // The connection itself succeeds, because the peer's address is checked only after the accept.
    // The refusal shows as a close without an answer.
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_FALSE(client.TimedOut());
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(listener->RunningConnections(), 0);

    const std::string logText = ReadFileBytes(dir.File("20240305.LOG"));
    // The log holds GBK bytes, so the expected text is converted too. Only the end of the file is
    // compared, which leaves open what precedes the message on its line.
    const std::string line = Gbk("拒绝连接: 127.0.0.1") + "\r\n";
    ASSERT_GE(logText.size(), line.size());
    EXPECT_EQ(logText.substr(logText.size() - line.size()), line);
    EXPECT_EQ(logText.find("\r\n"), logText.size() - 2); // one line only
}

TEST_F(ListenerTest, PeerInsideAnAllowedBlockIsServed)
{
    Start("10.0.0.0/8, 127.0.0.0/8");
    TLoopbackClient client(listener->Port());
    ASSERT_TRUE(client.Send(std::string("<r/>") + '\0'));
    EXPECT_EQ(client.ReadToEnd(), Framed(u"OK:<r/>"));
}

} // namespace

} // namespace doorlock

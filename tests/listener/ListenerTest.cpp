// The listener over real sockets on 127.0.0.1, on a port the system picks.
#include "CodePageUnit.h"
#include "ExceptionsUnit.h"
#include "ListenerUnit.h"
#include "LogFileUnit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A client of the listener. Reads give up after a while so that a fault cannot hang the test.
class TestClient {
public:
    explicit TestClient(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::system_error(errno, std::system_category(), "socket");
        const timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~TestClient() { ::close(fd); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool Connected() const { return connected; }

    bool Send(const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
    void EndSending() { ::shutdown(fd, SHUT_WR); }

    // Everything the server sends until it closes (a reset counts as its close too).
    std::string ReadToEnd()
    {
        std::string received;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
                continue;
            }
            timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            return received;
        }
    }
    bool TimedOut() const { return timedOut; }

    // True while the server has neither sent anything nor closed.
    bool Quiet() const
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    int fd = -1;
    bool connected = false;
    bool timedOut = false;
};

std::string Framed(const std::u16string& text) { return EncodeUtf8(text) + '\0'; }

// Runs a listener on a free port and records the requests that reach its handler. The
// default handler answers "OK:" and the request.
class ListenerTest : public ::testing::Test {
protected:
    void Start(const std::string& allowedClients = "")
    {
        listener = std::make_unique<TTcpListener>(
            [this](TConnection& connection, const std::u16string& request) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    requests.push_back(request);
                }
                if (handle)
                    handle(connection, request);
                else
                    Reply(connection, request);
            },
            requestLock, log.get());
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

    std::vector<std::u16string> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    // Set before Start to replace the default answer.
    TTcpListener::RequestHandler handle;
    // Set before Start to log refused peers.
    std::unique_ptr<TLogFile> log;
    std::mutex requestLock;
    std::unique_ptr<TTcpListener> listener;

private:
    std::mutex mutex;
    std::vector<std::u16string> requests;
};

TEST_F(ListenerTest, AnswersOnceIgnoringBytesAfterTheZero)
{
    Start();
    TestClient client(listener->Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(EncodeUtf8(u"<r type=\"ReadCard\">发卡</r>") + '\0' + "<second/>" + '\0'));
    EXPECT_EQ(client.ReadToEnd(), Framed(u"OK:<r type=\"ReadCard\">发卡</r>"));
    EXPECT_FALSE(client.TimedOut());
    EXPECT_EQ(Requests(), std::vector<std::u16string>{u"<r type=\"ReadCard\">发卡</r>"});
}

TEST_F(ListenerTest, LongestRequestIsHandledOneByteMoreIsClosedUnanswered)
{
    Start();
    {
        TestClient longest(listener->Port());
        ASSERT_TRUE(longest.Send(std::string(MaxRequestLength, 'a') + '\0'));
        EXPECT_EQ(longest.ReadToEnd(), Framed(u"OK:" + std::u16string(MaxRequestLength, u'a')));
    }
    TestClient tooLong(listener->Port());
    ASSERT_TRUE(tooLong.Send(std::string(MaxRequestLength + 1, 'a') + '\0'));
    EXPECT_EQ(tooLong.ReadToEnd(), "");
    EXPECT_FALSE(tooLong.TimedOut());
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ListenerTest, PeerClosingBeforeTheZeroIsNotHandled)
{
    Start();
    TestClient client(listener->Port());
    ASSERT_TRUE(client.Send("<r type=\"ReadCard\"/>"));
    client.EndSending();
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_FALSE(client.TimedOut());
    EXPECT_TRUE(Requests().empty());
}

TEST_F(ListenerTest, IdleClientDoesNotBlockAnother)
{
    Start();
    auto idle = std::make_unique<TestClient>(listener->Port());
    ASSERT_TRUE(WaitUntil([&] { return listener->RunningConnections() == 1; }));
    {
        TestClient busy(listener->Port());
        ASSERT_TRUE(busy.Send(std::string("<r/>") + '\0'));
        EXPECT_EQ(busy.ReadToEnd(), Framed(u"OK:<r/>"));
    }
    EXPECT_TRUE(idle->Quiet());
    // Its thread was waiting all along and ends when the client goes.
    idle.reset();
    EXPECT_TRUE(WaitUntil([&] { return listener->RunningConnections() == 0; }));
    EXPECT_EQ(Requests(), std::vector<std::u16string>{u"<r/>"});
}

TEST_F(ListenerTest, HandlingNeverOverlaps)
{
    std::atomic<bool> inside{false}, overlapped{false};
    handle = [&](TConnection& connection, const std::u16string& request) {
        if (inside.exchange(true))
            overlapped = true;
        std::this_thread::sleep_for(50ms); // gives a second request the chance to barge in
        inside = false;
        Reply(connection, request);
    };
    Start();
    std::vector<std::string> replies(3);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] {
            TestClient client(listener->Port());
            client.Send("<r" + std::to_string(i) + "/>" + '\0');
            replies[i] = client.ReadToEnd();
        });
    for (auto& c : clients)
        c.join();
    for (size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i], Framed(u"OK:<r" + std::u16string(1, char16_t(u'0' + i)) + u"/>"));
    EXPECT_FALSE(overlapped);
}

TEST_F(ListenerTest, DeactivateClosesIdleConnectionsAndStopsAccepting)
{
    Start();
    const int port = listener->Port();
    TestClient idle(port);
    ASSERT_TRUE(WaitUntil([&] { return listener->RunningConnections() == 1; }));
    EXPECT_NO_THROW(listener->Deactivate());
    EXPECT_FALSE(listener->Active());
    EXPECT_EQ(listener->RunningConnections(), 0);
    EXPECT_EQ(idle.ReadToEnd(), "");
    EXPECT_FALSE(idle.TimedOut());
    EXPECT_FALSE(TestClient(port).Connected());
    EXPECT_TRUE(Requests().empty());
}

TEST_F(ListenerTest, DeactivateTimesOutWhileAHandlerRuns)
{
    std::mutex gate;
    std::condition_variable changed;
    bool entered = false, released = false;
    std::atomic<int> replySent{-1};
    handle = [&](TConnection& connection, const std::u16string& request) {
        std::unique_lock<std::mutex> lock(gate);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        replySent = Reply(connection, request);
    };
    Start();
    TestClient client(listener->Port());
    ASSERT_TRUE(client.Send(std::string("<r/>") + '\0'));
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return entered; }));
    }

    try {
        listener->Deactivate();
        ADD_FAILURE() << "no timeout";
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "Terminate Thread Timeout");
    }
    EXPECT_FALSE(listener->Active());
    EXPECT_EQ(listener->RunningConnections(), 1);
    EXPECT_EQ(client.ReadToEnd(), ""); // its socket was shut down under the handler

    {
        std::lock_guard<std::mutex> lock(gate);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(WaitUntil([&] { return listener->RunningConnections() == 0; }));
    EXPECT_EQ(replySent, 0); // the late reply failed quietly
}

TEST_F(ListenerTest, PortInUseGivesTheBindMessage)
{
    Start();
    TTcpListener second([](TConnection&, const std::u16string&) {}, requestLock, nullptr);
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
    std::mutex lock;
    TTcpListener listener([](TConnection&, const std::u16string&) {}, lock, nullptr);
    listener.SetPort(65536);
    try {
        listener.Activate();
        ADD_FAILURE() << "activated on port 65536";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.what(), std::system_category().message(EINVAL));
    }
    EXPECT_FALSE(listener.Active());
}

TEST_F(ListenerTest, RefusedPeerIsClosedUnreadWithOneLogLine)
{
    TempDir dir;
    log = std::make_unique<TLogFile>(dir.File("20240305.LOG"));
    Start("10.1.2.3");
    TestClient client(listener->Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_FALSE(client.TimedOut());
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(listener->RunningConnections(), 0);

    const std::string log = ReadFileBytes(dir.File("20240305.LOG"));
    const std::string line = Gbk("拒绝连接: 127.0.0.1") + "\r\n";
    ASSERT_GE(log.size(), line.size());
    EXPECT_EQ(log.substr(log.size() - line.size()), line);
    EXPECT_EQ(log.find("\r\n"), log.size() - 2); // one line only
}

TEST_F(ListenerTest, PeerInsideAnAllowedBlockIsServed)
{
    Start("10.0.0.0/8, 127.0.0.0/8");
    TestClient client(listener->Port());
    ASSERT_TRUE(client.Send(std::string("<r/>") + '\0'));
    EXPECT_EQ(client.ReadToEnd(), Framed(u"OK:<r/>"));
}

} // namespace

} // namespace doorlock

// The one run of the server as a front end sees it through its hooks, and the local encoder's
// state in the status model as the card desk reports it.
#include "server/ServerRunUnit.h"
#include "tests/support/ForwardingDoorlock.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace doorlock {

namespace {

using namespace std::chrono_literals;

class ServerRunTest : public ::testing::Test {
protected:
    // The server over Option.ini's text, made at the first call.
    TDoorlockServer& Server(const std::string& settings = "[SysOption]\r\nDoorlockPortNo=0\r\n")
    {
        if (!made) {
            WriteFileBytes(dir.File("Option.ini"), settings);
            TServerOptions options;
            options.DataDirectory = dir.Dir();
            options.CreateDriver = [this](TOption&, TLogFile&, std::mutex&, const TClock&) {
                return ForwardTo(&driver);
            };
            made = std::make_unique<TDoorlockServer>(options);
        }
        return *made;
    }

    // A front end that writes down what the run tells it, and waits until wait says so.
    TServerRunHooks RecordingHooks(std::function<bool()> wait, bool goOnWithoutListener = false)
    {
        TServerRunHooks hooks;
        hooks.Ready = [this](int port) { Note("ready " + std::to_string(port)); };
        hooks.ListenerFailed = [this, goOnWithoutListener](const std::string& error) {
            Note("failed " + error);
            return goOnWithoutListener;
        };
        hooks.Status = [this](const std::string& text) { Note("status " + text); };
        hooks.Stopping = [this] { Note("stopping"); };
        hooks.Stopped = [this](const std::string& error) { Note("stopped" + error); };
        hooks.Wait = [this, wait](TServerRun& run) {
            Note("wait");
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (!wait() && std::chrono::steady_clock::now() < end) {
                run.Turn();
                std::this_thread::sleep_for(20ms);
            }
        };
        return hooks;
    }

    void Note(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    TempDir dir;
    TRecordingDoorlock driver;
    std::unique_ptr<TDoorlockServer> made;
    std::mutex mutex;
    std::vector<std::string> events;
};

// A FIAS link whose interface does not answer changes the status while the front end waits.
TEST_F(ServerRunTest, FrontEndSeesReadyThenStatusThenTheStop)
{
    const std::string fiasPort = std::to_string(FreeLoopbackPort());
    TDoorlockServer& server = Server(
        "[SysOption]\r\nDoorlockPortNo=0\r\n[FiasOption]\r\nFiasHost=127.0.0.1\r\nFiasPort=" + fiasPort + "\r\n");
    int port = 0;
    const auto statusSeen = [this] {
        for (const std::string& event : Events())
            if (event.rfind("status ", 0) == 0)
                return true;
        return false;
    };
    TServerRunHooks hooks = RecordingHooks(statusSeen);
    hooks.Ready = [this, &port, &server](int ready) {
        port = ready;
        EXPECT_TRUE(CanConnectLoopback(ready));
        EXPECT_EQ(server.Status().Snapshot().Port, ready);
        Note("ready");
    };
    EXPECT_EQ(RunServer(server, hooks), 0);

    // The link's first state can come before the wait begins.
    std::vector<std::string> seen = Events();
    std::erase(seen, "wait");
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], "ready");
    EXPECT_EQ(seen[1].rfind("status listening on port " + std::to_string(port) + "; FIAS link ", 0), 0u) << seen[1];
    EXPECT_EQ(seen[seen.size() - 2], "stopping");
    EXPECT_EQ(seen.back(), "stopped");
    EXPECT_FALSE(CanConnectLoopback(port));
    EXPECT_EQ(server.Status().Snapshot().Port, 0);
}

// A socket listening on every IPv4 address on a free port, so that the listener cannot bind it.
class TTakenPort {
public:
    TTakenPort()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no port to take");
        port = ntohs(address.sin_port);
    }
    ~TTakenPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

struct TListenerFailedCase {
    const char* name;
    bool goOn;
    int exitCode;
    std::vector<std::string> events;
};
inline void PrintTo(const TListenerFailedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListenerThatCannotStart : public ServerRunTest, public ::testing::WithParamInterface<TListenerFailedCase> {};

// The service ends there; the window goes on without the listener and still stops in order.
TEST_P(ListenerThatCannotStart, ReachesItsHook)
{
    const TTakenPort taken;
    TDoorlockServer& server = Server("[SysOption]\r\nDoorlockPortNo=" + std::to_string(taken.port) + "\r\n");
    EXPECT_EQ(RunServer(server, RecordingHooks([] { return true; }, GetParam().goOn)), GetParam().exitCode);
    EXPECT_EQ(Events(), GetParam().events);
}

const std::string BindError = "failed Could not bind socket. Address and port are already in use.";
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerThatCannotStart,
    ::testing::Values(TListenerFailedCase{"Service", false, 1, {BindError}},
                      TListenerFailedCase{"Window", true, 0, {BindError, "wait", "stopping", "stopped"}}),
    RowName);

// Without a FIAS link the one local encoder is "1"; it is busy while the desk serves a card
// operation and keeps the operation's result (failed when a card operation failed) and time.
TEST_F(ServerRunTest, LocalEncoderIsBusyWhileTheDeskServes)
{
    TDoorlockServer& server = Server();
    const auto local = [&server] { return server.Status().Snapshot().Encoders.at(0); };
    EXPECT_EQ(local(), (TEncoderStatus{"1", "local"}));

    TEncoderActivity during = TEncoderActivity::Idle;
    server.Desk().Serve([&](TCardSession&) { during = local().Activity; });
    EXPECT_EQ(during, TEncoderActivity::Busy);
    EXPECT_EQ(local().Activity, TEncoderActivity::Idle);
    EXPECT_EQ(local().LastResult, TEncoderResult::Ok);
    EXPECT_GT(local().LastResultTime, 0);

    // A card the encoder could not read, and work that ended with an error.
    driver.ReadResult = false;
    server.Desk().Serve([](TCardSession& session) { session.ReadCard(TCardCaller{}); });
    EXPECT_EQ(local().LastResult, TEncoderResult::Failed);
    driver.ReadResult = true;
    server.Desk().Serve([](TCardSession& session) { session.ReadCard(TCardCaller{}); });
    EXPECT_EQ(local().LastResult, TEncoderResult::Ok);
    EXPECT_THROW(server.Desk().Serve([](TCardSession&) { throw std::runtime_error("encoder fault"); }),
                 std::runtime_error);
    EXPECT_EQ(local().Activity, TEncoderActivity::Idle);
    EXPECT_EQ(local().LastResult, TEncoderResult::Failed);
}

} // namespace

} // namespace doorlock

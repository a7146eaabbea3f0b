// doorlock-client against the real request handler over a real socket. The program's
// listener is tested on its own; here a one-thread accept loop on 127.0.0.1 (port 0) hands
// each connection to the XML front end's server of one connection, which reads one request
// to its zero byte, calls the handler, answers and closes.
#include "platform/CodePageUnit.h"
#include "protocols/xml/XmlConnectionUnit.h"
#include "tests/support/FixedClock.h"
#include "tests/support/RowName.h"
#include "tests/support/ServiceObjects.h"
#include "listener/SocketConnectionUnit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program; RunClient passes it to posix_spawn, so
// the client gets the test's own environment.
extern char** environ;

namespace doorlock {

namespace {

// A socket bound to a free port of 127.0.0.1; listening only when asked.
int BoundSocket(int& port)
{
    // Close-on-exec keeps the socket out of the client that RunClient starts later, so the port is
    // not held open by a child process.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one, and it is
    // stored in host byte order for use on a command line.
    address.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind a test socket");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Serves connections one after another on a thread of its own. The socket is already listening
// when the constructor returns, so a client may connect at once and waits in the backlog until the
// loop accepts it. The desk is held by reference and must outlive the server.
class TTinyServer {
public:
    explicit TTinyServer(TCardDesk& serverDesk) : desk(serverDesk)
    {
        listener = BoundSocket(port);
        if (::listen(listener, 4) != 0)
            throw std::runtime_error("cannot listen");
        // Started last, when the listener is set and listening, because Loop uses it immediately.
        thread = std::thread([this] { Loop(); });
    }
    ~TTinyServer() { Stop(); }
    // Joins the server thread: afterwards everything it did is visible to the test.
    void Stop()
    {
        // A test calls Stop itself and the destructor calls it again; after the first join the
        // thread is no longer joinable, so the descriptor is not closed twice.
        if (!thread.joinable())
            return;
        // The loop sees the flag after at most one poll timeout, or after the connection in
        // progress is served. The listener is closed only after the join, so the loop never polls
        // a closed descriptor.
        stop = true;
        thread.join();
        ::close(listener);
    }
    int port = 0;

private:
    void Loop()
    {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            // The 50 ms timeout is what brings an idle loop back to the stop flag; a timeout and a
            // poll error are handled alike.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            TSocketConnection connection(fd);
            // Runs on the accepting thread, so a further connection waits until this one is
            // finished.
            ServeXmlConnection(connection, desk);
        }
    }

    TCardDesk& desk;
    int listener = -1;
    // Written by the test thread and read by the loop, hence atomic.
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Reads until end of file or an error. On a pipe the end comes only when each copy of the write
// end is closed, which is why RunClient closes its own copies first. The descriptor stays open for
// the caller to close.
std::string ReadToEnd(int fd)
{
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    return out;
}

struct TRun {
    // Stays -1 when the client could not be started or was ended by a signal, a value that no test
    // expects.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the client with the given arguments and standard input, and waits for it.
TRun RunClient(const std::vector<std::string>& args, const std::string& input = "")
{
    int in[2], out[2], err[2];
    // With close-on-exec the client keeps just the duplicates made below as descriptors 0, 1 and
    // 2. If it inherited in[1] as well, it would never see the end of its own standard input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string program = TestBinaryDirectory() + "doorlock-client";
    // posix_spawn wants pointers to non-const char; they point into program and args, which both
    // live until the call has returned.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so 0 means started.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The client now has its own copies of the pipe ends. The parent closes its copies of them
    // here, or the reads below would never reach the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    TRun run;
    if (rc == 0) {
        // The input goes out in one write before any output is read, so it has to fit the pipe's
        // buffer; the requests here are a few dozen bytes. Closing in[1] afterwards ends the
        // client's standard input.
        if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            ADD_FAILURE() << "could not write the client's input";
        ::close(in[1]);
        run.out = ReadToEnd(out[0]);
        run.err = ReadToEnd(err[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        ::close(in[1]);
        ADD_FAILURE() << "cannot start " << program;
    }
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

struct Case {
    std::string name;
    std::vector<std::string> args; // after --port and --timeout
    std::string input;
    // In these rows 0 goes with result code 200, 1 with 500 and 2 with no reply; the tests further
    // down expect 3 for a refused connection and 4 for a bad command line.
    int exitCode;
    std::string printed;
    std::vector<std::string> driverCalls; // UTF-8, compared as CP936
    bool driverSucceeds = true;
};

inline void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The four lines the client prints for a reply. RequestID is empty because none of these requests
// carries one.
std::string Fields(const std::string& code, const std::string& message, const std::string& cardNo)
{
    return "RequestID: \nResultCode: " + code + "\nResultMessage: " + message + "\nCardNo: " + cardNo + "\n";
}

class ClientAgainstHandler : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // The handler's clock stands at 15:00 on 5 March 2024, so the results do not depend on the
        // day of the run.
        objects =
            std::make_unique<TServiceObjects>(dir, &driver, FixedAt(EncodeDate(2024, 3, 5) + EncodeTime(15, 0, 0, 0)));
        server = std::make_unique<TTinyServer>(objects->Desk());
    }
    void TearDown() override
    {
        // The server goes first: its thread uses the desk that belongs to objects, and resetting
        // it joins that thread.
        server.reset();
        objects.reset();
    }

    // Declared before objects, and so destroyed after it, because objects is built on this folder
    // and on the driver's address.
    TempDir dir;
    TRecordingDoorlock driver;
    std::unique_ptr<TServiceObjects> objects;
    std::unique_ptr<TTinyServer> server;
};

TEST_P(ClientAgainstHandler, ExitCodeFieldsAndCardOperation)
{
    const Case& c = GetParam();
    {
        // The server thread reads the driver under the request lock; the socket in between is
        // no ordering that a thread checker can see.
        std::lock_guard<std::mutex> lock(objects->RequestLock);
        // All three results are set alike, since a row performs at most one card operation.
        driver.WriteResult = driver.ReadResult = driver.EraseResult = c.driverSucceeds;
    }
    std::vector<std::string> args{"--port", std::to_string(server->port), "--timeout", "30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TRun run = RunClient(args, c.input);
    // The join has to come before driver.Calls is read below, which happens without the request
    // lock.
    server->Stop();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.out, c.printed);
    std::vector<std::string> expectedCalls;
    for (const auto& call : c.driverCalls)
        expectedCalls.push_back(Gbk(call));
    // The driver receives CP936 text while the client prints UTF-8, so the expected calls are
    // converted and the printed text is not.
    EXPECT_EQ(driver.Calls, expectedCalls);
}

// The issue rows show how arguments travel: a date and time such as 2024-03-05 14:30 reaches the
// driver as both start date and start time, and options left out arrive as empty fields, as in
// "|||7||". The rows without a reply also expect an empty call list.
INSTANTIATE_TEST_SUITE_P(
    EndToEnd, ClientAgainstHandler,
    ::testing::Values(
        Case{"IssueWritten",
             {"issue", "--register-id", "R9", "--building", "01", "--floor", "02", "--room", "0101", "--guest",
              "张三 & <Li>", "--check-in", "2024-03-05 14:30", "--check-out=2024-03-07 12:00"},
             "",
             0,
             Fields("200", "发卡成功", "202403051450101"),
             {"WriteCard R9|01|02|0101|张三 & <Li>|2024-03-05 14:30:00.000|2024-03-05 14:30:00.000|"
              "2024-03-07 12:00:00.000|2024-03-07 12:00:00.000|new|0"}},
        Case{"IssueCopyNotWritten",
             {"issue", "--room", "7", "--check-in", "2024-03-05 14:30", "--check-out", "2024-03-06 12:00", "--copy"},
             "",
             1,
             Fields("500", "发卡失败", "0"),
             {"WriteCard |||7||2024-03-05 14:30:00.000|2024-03-05 14:30:00.000|"
              "2024-03-06 12:00:00.000|2024-03-06 12:00:00.000|copy|0"},
             false},
        Case{"Read", {"read"}, "", 0, Fields("200", "读卡成功", "202403041000202"), {"ReadCard 0"}},
        Case{"ReadFailed", {"read"}, "", 1, Fields("500", "读卡失败", "0"), {"ReadCard 0"}, false},
        Case{"EraseKeepsTheFinalBlank", {"erase"}, "", 0, Fields("200", "注销卡成功 ", "0"), {"EraseCard"}},
        Case{"RawFromStandardInput",
             {"raw"},
             "<Request type=\"EraseCard\"/>",
             1,
             Fields("500", "注销卡失败 ", "0"),
             {"EraseCard"},
             false},
        Case{"RawUnknownTypeHasNoReply", {"raw", "-"}, "<Request type=\"Beep\"/>", 2, "no reply\n", {}},
        Case{"RawNotXmlHasNoReply", {"raw"}, "hello", 2, "no reply\n", {}}),
    RowName);

using ClientFixture = ClientAgainstHandler;

TEST_F(ClientFixture, RawRequestFromAFile)
{
    const std::string file = dir.File("request.xml");
    WriteFileBytes(file, "<?xml version=\"1.0\"?>\n<Request type=\"ReadCard\"/>\n");
    // The file holds no zero byte, yet the request is answered. The port option stands after the
    // command here, while the table above puts it before.
    const TRun run = RunClient({"raw", file, "--port", std::to_string(server->port)});
    server->Stop();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, Fields("200", "读卡成功", "202403041000202"));
    EXPECT_EQ(driver.Calls, std::vector<std::string>{"ReadCard 0"});
}

// The reply on the wire: UTF-8 text, one zero byte, nothing before or after.
TEST_F(ClientFixture, ReplyBytesOnTheWire)
{
    TLoopbackClient client(server->port);
    ASSERT_TRUE(client.Connected());
    // Appending the char to a std::string keeps the zero byte as part of the length; inside a
    // plain literal it would end the text.
    ASSERT_TRUE(client.Send(std::string("<Request type=\"ReadCard\"/>") + '\0'));
    // Returns when the server closes the connection; the check for a timeout below proves that it
    // did close.
    const std::string received = client.ReadToEnd();
    EXPECT_FALSE(client.TimedOut());
    EXPECT_EQ(received, std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                                    "<ResultMessage>\xE8\xAF\xBB\xE5\x8D\xA1\xE6\x88\x90\xE5\x8A\x9F</ResultMessage>"
                                    "<CardNo>202403041000202</CardNo></DoorResponse>") +
                            '\0');
}

TEST(DoorlockClient, CannotConnect)
{
    int port = 0;
    // The socket stays bound while the client runs, so no other program can take the port and
    // start listening there.
    const int fd = BoundSocket(port); // bound but not listening: connections are refused
    const TRun run = RunClient({"read", "--port", std::to_string(port)});
    ::close(fd);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos) << run.err;
}

TEST(DoorlockClient, HelpAndBadCommandLines)
{
    const TRun help = RunClient({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(help.out.rfind("Usage: doorlock-client", 0), 0u);
    // No server runs here. Exit code 4, and not the 3 of a failed connection, shows that these
    // lines are refused for their arguments.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{},
          {"fly"},
          {"issue", "--room", "1", "--check-in", "2024-03-05 14:30"},
          {"issue", "--room", "1", "--check-in", "2024-03-05", "--check-out", "2024-03-06 12:00"},
          {"read", "--room", "1"},
          {"read", "--copy"},
          {"read", "--bogus", "1"},
          {"read", "--timeout", "x"},
          {"raw", "/nonexistent/request.xml"},
          {"read", "--port"}}) {
        const TRun run = RunClient(bad);
        EXPECT_EQ(run.exitCode, 4) << testing::PrintToString(bad);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("--help"), std::string::npos);
    }
}

} // namespace

} // namespace doorlock

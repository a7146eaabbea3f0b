#include "BaseDoorlockUnit.h"
#include "CodePageUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "LogFileUnit.h"
#include "MainFormUnit.h"
#include "OptionUnit.h"
#include "ProgramDirUnit.h"
#include "ProgramUnit.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"

#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace doorlock {

namespace {

// Records what the program entry does with its driver, and what was alive at each moment.
class RecordingDriver : public TBaseDoorlock {
public:
    explicit RecordingDriver(std::vector<std::string>& events) : events(events) {}
    ~RecordingDriver() override
    {
        events.push_back(std::string("destroyed") + (LogFile && DoorlockRecordManager ? "" : " too late"));
    }
    bool OpenPort() override
    {
        const bool ready = LogFile && Option && SysOption && DoorlockRecordManager && !MainForm && InterfaceKind == 0;
        events.push_back(ready ? "OpenPort" : "OpenPort too early");
        return false;
    }
    bool ClosePort() override
    {
        events.push_back(MainForm == nullptr && port > 0 && !CanConnectLoopback(port) ? "ClosePort" : "ClosePort too early");
        return false;
    }
    std::vector<std::string>& events;
    int port = 0;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As at process start, whatever an earlier test in this process left behind.
        InterfaceKind = 0;
        Doorlock = nullptr;
        WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0\r\nPassword=x\r\n");
    }

    // Runs the main routine with a recording driver; whenShown runs once the window is up and
    // must close it.
    void Run(const std::function<void(RecordingDriver&)>& whenShown)
    {
        RecordingDriver* driver = nullptr;
        TMainRoutineOptions options;
        options.ProgramDirectory = dir.Dir();
        options.CreateDriver = [this, &driver](const TOption&, TLogFile&) {
            auto created = std::make_unique<RecordingDriver>(events);
            driver = created.get();
            return created;
        };
        options.WhenShown = [this, &driver, whenShown] {
            driver->port = MainForm->ListenerPort();
            const bool ready = Doorlock == driver && InterfaceKind == 1 && CanConnectLoopback(driver->port);
            events.push_back(ready ? "shown" : "shown without listener");
            memo = MainForm->InfoMemo->toPlainText().toStdU16String();
            QObject::connect(MainForm->InfoMemo, &QPlainTextEdit::textChanged, [this] {
                memo = MainForm ? MainForm->InfoMemo->toPlainText().toStdU16String() : memo;
            });
            memoAtStart = memo;
            whenShown(*driver);
        };
        int argc = 1;
        char name[] = "host_tests";
        char* argv[] = {name, nullptr};
        EXPECT_EQ(RunMainRoutine(argc, argv, options), 0);
    }

    TempDir dir;
    std::vector<std::string> events;
    std::u16string memo, memoAtStart;
};

const std::u16string StartLine = u"\u95E8\u9501\u63A5\u53E3\u76D1\u542C\u670D\u52A1\u5668\u5DF2\u7ECF\u542F\u52A8...";
const std::u16string StopLine = u"\u63A5\u53E3\u76D1\u542C\u670D\u52A1\u5668\u5DF2\u7ECF\u505C\u6B62\u3002";

TEST_F(ProgramTest, StartsAndEndsInOrder)
{
    Run([](RecordingDriver&) { MainForm->CloseWithoutQuery(); });
    EXPECT_EQ(events, (std::vector<std::string>{"OpenPort", "shown", "ClosePort", "destroyed"}));
    EXPECT_EQ(memoAtStart, StartLine);
    EXPECT_EQ(memo, StartLine + u"\n" + StopLine);
    // Shut-down clears every process-wide object: none is left pointing at a destroyed one.
    EXPECT_FALSE(LogFile);
    EXPECT_FALSE(DoorlockRecordManager);
    EXPECT_FALSE(Option);
    EXPECT_FALSE(SysOption);
    EXPECT_EQ(Doorlock, nullptr);
    EXPECT_EQ(InterfaceKind, 0);
    // Without Client.db the start costs exactly one log line, and nothing else is logged.
    const std::string log = ReadFileBytes(LogFileNameFor(dir.Dir(), Now()));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("Client.db"), std::string::npos) << log;
}

// The initial password works, but is gone from the environment (and /proc/<pid>/environ)
// before the window, and with it any other thread, starts.
TEST_F(ProgramTest, InitialPasswordLeavesTheEnvironmentAtStart)
{
    WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0\r\n");
    ::setenv("DOORLOCK_ADMIN_PASSWORD", "start-secret", 1);
    bool inEnvironment = true;
    bool accepted = false;
    Run([&](RecordingDriver&) {
        inEnvironment = std::getenv("DOORLOCK_ADMIN_PASSWORD") != nullptr;
        accepted = SysOption->CheckPassword("start-secret");
        MainForm->CloseWithoutQuery();
    });
    ::unsetenv("DOORLOCK_ADMIN_PASSWORD");
    EXPECT_FALSE(inEnvironment);
    EXPECT_TRUE(accepted);
}

TEST_F(ProgramTest, TerminationSignalClosesWithoutThePromptInTheSameOrder)
{
    InstallTerminationSignals();
    Run([](RecordingDriver&) { ::raise(SIGTERM); });
    EXPECT_EQ(events, (std::vector<std::string>{"OpenPort", "shown", "ClosePort", "destroyed"}));
    EXPECT_EQ(memo, StartLine + u"\n" + StopLine);
}

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The real program, run from a folder of its own on the offscreen platform, with its standard
// error collected in a file. The process is always reaped.
class ProgramProcess : public ::testing::Test {
protected:
    void Start(int port)
    {
        const std::string bin = ProgramDirectory();
        for (const char* file : {"VardaneKX3Doorlock", "libCardWR.so"})
            std::filesystem::copy_file(bin + file, dir.File(file));
        WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                                   "\r\nPassword=x\r\n[DoorlockOption]\r\nLockSystemCode=AB12\r\n");
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("CARDWR_SIM_DIR", dir.File("sim").c_str(), 1);
            const int err = ::open(dir.File("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.Dir().c_str()) != 0)
                ::_exit(126);
            ::execl(dir.File("VardaneKX3Doorlock").c_str(), "VardaneKX3Doorlock", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // Waits up to timeoutMs for the condition, polling every 50 ms.
    static bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return condition();
    }

    // Sends SIGTERM and waits for the end; true when the program ended by itself.
    bool Terminate()
    {
        ::kill(pid, SIGTERM);
        const bool ended = WaitFor([this] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        return ended;
    }

    void TearDown() override
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }

    TempDir dir;
    pid_t pid = -1;
    int status = 0;
};

TEST_F(ProgramProcess, ServesAndStopsOnSigterm)
{
    const int port = FreePort();
    Start(port);
    ASSERT_TRUE(WaitFor([port] { return CanConnectLoopback(port); }, 10000)) << "the program did not start listening";
    // No card lies on the fresh simulated encoder: the read fails and is answered.
    EXPECT_EQ(ExchangeLoopback(port, "<Request type=\"ReadCard\"/>"),
              std::string("<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>") +
                  "\xE8\xAF\xBB\xE5\x8D\xA1\xE5\xA4\xB1\xE8\xB4\xA5" +
                  "</ResultMessage><CardNo>0</CardNo></DoorResponse>" + std::string(1, '\0'));
    EXPECT_TRUE(Terminate()) << "the program did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(CanConnectLoopback(port));
}

// Without a display nobody can answer the bind failure's box: the program reports it on
// standard error, runs on without serving, and still ends on the first SIGTERM.
TEST_F(ProgramProcess, PortInUseIsReportedAndTheProgramStillEnds)
{
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    Start(ntohs(address.sin_port));
    const std::string message = "Could not bind socket. Address and port are already in use.";
    const bool reported = WaitFor(
        [this, &message] { return ReadFileBytes(dir.File("stderr.txt")).find(message) != std::string::npos; }, 10000);
    EXPECT_TRUE(reported) << ReadFileBytes(dir.File("stderr.txt"));
    EXPECT_TRUE(Terminate()) << "the program did not end after one SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(taken);
}

} // namespace

} // namespace doorlock

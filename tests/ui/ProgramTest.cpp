#include "encoder/BaseDoorlockUnit.h"
#include "platform/CodePageUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "platform/LogFileUnit.h"
#include "ui/MainFormUnit.h"
#include "tests/support/NotifySocket.h"
#include "config/OptionUnit.h"
#include "platform/ProgramDirUnit.h"
#include "ui/ProgramUnit.h"
#include "server/DoorlockServerUnit.h"
#include "server/SignalUnit.h"
#include "config/SysOptionUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <QPlainTextEdit>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
    RecordingDriver(std::vector<std::string>& eventList, const TOption& option) : events(eventList), settings(option) {}
    ~RecordingDriver() override
    {
        const bool alive = server && server->LogFile && server->DoorlockRecordManager;
        events.push_back(std::string("destroyed") + (alive ? "" : " too late"));
    }
    bool OpenPort() override
    {
        // The settings are loaded before the driver is made, and no listener runs yet.
        const bool ready = !settings.FileName.empty() && port == 0;
        events.push_back(ready ? "OpenPort" : "OpenPort too early");
        return false;
    }
    bool ClosePort() override
    {
        events.push_back(port > 0 && !CanConnectLoopback(port) ? "ClosePort" : "ClosePort too early");
        return false;
    }
    std::vector<std::string>& events;
    const TOption& settings;
    TDoorlockServer* server = nullptr;
    int port = 0;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0\r\nPassword=x\r\n");
        // A locale without a language, whatever the session's: the windows speak their Chinese
        // source texts unless Language= says otherwise. (Qt reads it at the first application.)
        ::setenv("LANG", "C.UTF-8", 1);
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
            ::unsetenv(name);
    }

    // Runs the main routine with a recording driver; whenShown runs once the window is up and
    // must close it.
    void Run(const std::function<void(RecordingDriver&, TDoorlockServer&, TMainForm&)>& whenShown)
    {
        RecordingDriver* driver = nullptr;
        TMainRoutineOptions options;
        options.DataDirectory = dir.Dir();
        options.CreateDriver = [this, &driver](TOption& option, TLogFile&, std::mutex&, const TClock&) {
            auto created = std::make_unique<RecordingDriver>(events, option);
            driver = created.get();
            return created;
        };
        options.WhenShown = [this, &driver, whenShown](TDoorlockServer& server, TMainForm& form) {
            driver->server = &server;
            driver->port = form.ListenerPort();
            const bool ready =
                server.Doorlock.get() == driver && server.InterfaceKind == 1 && CanConnectLoopback(driver->port);
            events.push_back(ready ? "shown" : "shown without listener");
            memo = form.InfoMemo->toPlainText().toStdU16String();
            QObject::connect(form.InfoMemo, &QPlainTextEdit::textChanged,
                             [this, &form] { memo = form.InfoMemo->toPlainText().toStdU16String(); });
            memoAtStart = memo;
            whenShown(*driver, server, form);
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
    Run([](RecordingDriver&, TDoorlockServer&, TMainForm& form) { form.CloseWithoutQuery(); });
    EXPECT_EQ(events, (std::vector<std::string>{"OpenPort", "shown", "ClosePort", "destroyed"}));
    EXPECT_EQ(memoAtStart, StartLine);
    EXPECT_EQ(memo, StartLine + u"\n" + StopLine);
    // Without Client.db the start costs exactly one log line, and nothing else is logged.
    const std::string log = ReadFileBytes(LogFileNameFor(dir.Dir(), Now()));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("Client.db"), std::string::npos) << log;
}

// Language= of [SysOption] chooses the windows' language at start-up (the tests run in a
// locale that gives Chinese); a value it does not know gives Chinese and one log line. The log
// itself never changes language.
struct TLanguageStart {
    const char* name;
    const char* setting;
    std::u16string startLine;
    const char* logged; // UTF-8, or null for nothing beyond the start's own line
};

class ProgramLanguage : public ProgramTest, public ::testing::WithParamInterface<TLanguageStart> {};

TEST_P(ProgramLanguage, LanguageSettingChoosesTheWindowsLanguage)
{
    WriteFileBytes(dir.File("Option.ini"), std::string("[SysOption]\r\nDoorlockPortNo=0\r\nPassword=x\r\nLanguage=") +
                                               GetParam().setting + "\r\n");
    Run([](RecordingDriver&, TDoorlockServer&, TMainForm& form) { form.CloseWithoutQuery(); });
    EXPECT_EQ(memoAtStart, GetParam().startLine);
    const std::string log = Cp936ToUtf8(ReadFileBytes(LogFileNameFor(dir.Dir(), Now())));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), GetParam().logged ? 2 : 1) << log;
    if (GetParam().logged) {
        EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramLanguage,
    ::testing::Values(TLanguageStart{"English", "en", u"Door lock interface server started...", nullptr},
                      TLanguageStart{"Chinese", "zh", StartLine, nullptr},
                      TLanguageStart{"Unknown", "fr", StartLine, "界面语言设置无效(Language=fr)，使用中文"}),
    RowName);

// The initial password works, but is gone from the environment (and /proc/<pid>/environ)
// before the window, and with it any other thread, starts.
TEST_F(ProgramTest, InitialPasswordLeavesTheEnvironmentAtStart)
{
    WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=0\r\n");
    ::setenv("DOORLOCK_ADMIN_PASSWORD", "start-secret", 1);
    bool inEnvironment = true;
    bool accepted = false;
    Run([&](RecordingDriver&, TDoorlockServer& server, TMainForm& form) {
        inEnvironment = std::getenv("DOORLOCK_ADMIN_PASSWORD") != nullptr;
        accepted = server.SysOption->CheckPassword("start-secret");
        form.CloseWithoutQuery();
    });
    ::unsetenv("DOORLOCK_ADMIN_PASSWORD");
    EXPECT_FALSE(inEnvironment);
    EXPECT_TRUE(accepted);
}

TEST_F(ProgramTest, TerminationSignalClosesWithoutThePromptInTheSameOrder)
{
    InstallTerminationSignals();
    Run([](RecordingDriver&, TDoorlockServer&, TMainForm&) { ::raise(SIGTERM); });
    EXPECT_EQ(events, (std::vector<std::string>{"OpenPort", "shown", "ClosePort", "destroyed"}));
    EXPECT_EQ(memo, StartLine + u"\n" + StopLine);
}

// The real program, run from a folder of its own (bin/) with its standard output and error
// collected in files beside that folder. The process is always reaped.
class ProgramProcess : public ::testing::Test {
protected:
    void SetUp() override { InstallPrograms(); }

    // A fresh copy of the two programs and the simulated encoder library in Bin().
    void InstallPrograms()
    {
        const std::string source = ProgramDirectory();
        std::filesystem::remove_all(Bin());
        std::filesystem::create_directory(Bin());
        for (const char* file : {"VardaneKX3Doorlock", "libCardWR.so", "vardane-kx3-doorlockd"})
            std::filesystem::copy_file(source + file, Bin() + file);
    }

    std::string Bin() const { return dir.File("bin") + "/"; }

    // Option.ini on the port, with the lock system code and the card records kept.
    static void WriteOption(const std::string& folder, int port)
    {
        WriteFileBytes(folder + "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                                  "\r\nPassword=x\r\n[DoorlockOption]\r\nLockSystemCode=AB12\r\n"
                                                  "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    }

    // A data folder of its own under the test's folder, with Option.ini on the port.
    std::string DataFolder(const std::string& name, int port)
    {
        const std::string folder = dir.File(name) + "/";
        std::filesystem::create_directory(folder);
        WriteOption(folder, port);
        return folder;
    }

    // Starts the program with the arguments in workDir. Every variable in environment is set
    // (an empty value unsets it); the offscreen platform is set unless environment names it.
    void Launch(const std::vector<std::string>& arguments,
                const std::vector<std::pair<std::string, std::string>>& environment, const std::string& workDir)
    {
        pid = Spawn(program, arguments, environment, workDir, "");
        ASSERT_GE(pid, 0);
    }

    // Starts a program as Launch does, its output in stdout<suffix>.txt and stderr<suffix>.txt;
    // the caller reaps it.
    pid_t Spawn(const std::string& name, const std::vector<std::string>& arguments,
                const std::vector<std::pair<std::string, std::string>>& environment, const std::string& workDir,
                const std::string& suffix)
    {
        std::vector<std::string> argv{Bin() + name};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const std::string outFile = dir.File("stdout" + suffix + ".txt"),
                          errFile = dir.File("stderr" + suffix + ".txt");
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("CARDWR_SIM_DIR", dir.File("sim").c_str(), 1);
            for (const char* variable : {"DOORLOCK_DATA_DIR", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
                ::unsetenv(variable);
            for (const auto& [variable, value] : environment) {
                if (value.empty())
                    ::unsetenv(variable.c_str());
                else
                    ::setenv(variable.c_str(), value.c_str(), 1);
            }
            // The watchdog is meant for this process, which the program becomes.
            ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(workDir.c_str()) != 0)
                ::_exit(126);
            std::vector<char*> raw;
            for (std::string& argument : argv)
                raw.push_back(argument.data());
            raw.push_back(nullptr);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        return child;
    }

    // The program beside its Option.ini, as the Parts run it.
    void Start(int port)
    {
        WriteOption(Bin(), port);
        Launch({}, {}, Bin());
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

    // Waits for the program to end by itself; false (and the program killed) when it did not.
    bool WaitForExit(int timeoutMs)
    {
        const bool ended = WaitFor([this] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        return ended;
    }

    // Sends SIGTERM and waits for the end; true when the program ended by itself.
    bool Terminate()
    {
        ::kill(pid, SIGTERM);
        return WaitForExit(10000);
    }

    int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    // The names in a folder, sorted.
    static std::vector<std::string> Names(const std::string& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::vector<std::string> LogFiles(const std::string& folder)
    {
        std::vector<std::string> logs;
        for (const std::string& name : Names(folder))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".LOG")
                logs.push_back(name);
        return logs;
    }

    void TearDown() override
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }

    TempDir dir;
    // The program Launch starts: the window program, or the daemon.
    std::string program = "VardaneKX3Doorlock";
    pid_t pid = -1;
    int status = 0;
};

const std::vector<std::string> ProgramFiles{"VardaneKX3Doorlock", "libCardWR.so", "vardane-kx3-doorlockd"};

// A card database made from the schema, and the number of rows in one of its tables.
void CreateDatabase(const std::string& file)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string schema = ReadFileBytes(DOORLOCK_SCHEMA_FILE);
    EXPECT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

int64_t CountRows(const std::string& file, const std::string& table)
{
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, ("select count(*) from " + table).c_str(), -1, &query, nullptr) == SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW)
            count = sqlite3_column_int64(query, 0);
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return count;
}

const std::string IssueRequest =
    "<Request type=\"IssueCard\"><Id/><RegisterId>R1</RegisterId><BuildingCode>01</BuildingCode>"
    "<FloorCode>02</FloorCode><RoomNo>03</RoomNo><GuestName>G</GuestName><CheckInDate>2024-03-05</CheckInDate>"
    "<CheckInTime>09:00</CheckInTime><CheckOutDate>2099-03-07</CheckOutDate><CheckOutTime>12:00</CheckOutTime>"
    "<IsCopy>0</IsCopy></Request>";

TEST_F(ProgramProcess, ServesAndStopsOnSigterm)
{
    const int port = FreeLoopbackPort();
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

// A port taken by a listener of the test's own, on every address as the program binds it.
TOwnedFd TakeFreePort(int& port)
{
    TOwnedFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (!taken || ::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(taken.get(), 1) != 0 ||
        ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return TOwnedFd();
    port = ntohs(address.sin_port);
    return taken;
}

const std::string PortInUseMessage = "Could not bind socket. Address and port are already in use.";

// Without a display nobody can answer the bind failure's box: the program reports it on
// standard error, runs on without serving, and still ends on the first SIGTERM.
TEST_F(ProgramProcess, PortInUseIsReportedAndTheProgramStillEnds)
{
    int port = 0;
    const TOwnedFd taken = TakeFreePort(port);
    ASSERT_TRUE(taken);
    Start(port);
    const bool reported =
        WaitFor([this] { return ReadFileBytes(dir.File("stderr.txt")).find(PortInUseMessage) != std::string::npos; },
                10000);
    EXPECT_TRUE(reported) << ReadFileBytes(dir.File("stderr.txt"));
    EXPECT_TRUE(Terminate()) << "the program did not end after one SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// As the service manager runs it: no display and no platform chosen, a notify socket and a
// watchdog. Ready only once the port accepts, a card recorded in the data folder's database,
// the watchdog pinged from the running loop, and the stop announced before exit status 0.
// The two ways a service manager runs the server: the daemon, and the window program with
// --service. Both behave the same.
struct TServiceProgram {
    std::string name;
    std::string program;
    std::vector<std::string> arguments; // before --data-dir
};
void PrintTo(const TServiceProgram& p, std::ostream* os)
{
    *os << p.name;
}

class ServiceProcess : public ProgramProcess, public ::testing::WithParamInterface<TServiceProgram> {
protected:
    void SetUp() override
    {
        ProgramProcess::SetUp();
        program = GetParam().program;
    }
    std::vector<std::string> Arguments(const std::string& data) const
    {
        std::vector<std::string> arguments = GetParam().arguments;
        arguments.insert(arguments.end(), {"--data-dir", data});
        return arguments;
    }
};

TEST_P(ServiceProcess, ReadyOnceThePortAcceptsAndStopsInOrder)
{
    const int port = FreeLoopbackPort();
    const std::string data = DataFolder("data", port);
    CreateDatabase(data + "Client.db");
    TNotifySocket notify(dir.File("notify"));
    ASSERT_TRUE(notify.Bound());
    Launch(Arguments(data),
           {{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", "400000"}, {"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}},
           data);
    const std::string ready = notify.Receive(10000);
    const bool acceptedAtReady = CanConnectLoopback(port);
    ASSERT_EQ(ready, "READY=1\nSTATUS=listening on port " + std::to_string(port))
        << ReadFileBytes(dir.File("stderr.txt"));
    EXPECT_TRUE(acceptedAtReady);
    // The encoder here is the simulator, and the status says so before the first ping.
    EXPECT_EQ(notify.Receive(2000),
              "STATUS=listening on port " + std::to_string(port) + "; simulated encoder, no card is cut");
    EXPECT_EQ(notify.Receive(2000), "WATCHDOG=1");
    EXPECT_EQ(notify.Receive(2000), "WATCHDOG=1");

    const std::string reply = ExchangeLoopback(port, IssueRequest);
    EXPECT_NE(reply.find("<ResultCode>200</ResultCode>"), std::string::npos) << reply;
    EXPECT_TRUE(Terminate()) << "the service did not end after SIGTERM";
    EXPECT_EQ(ExitCode(), 0) << status;
    std::string message, afterReady;
    while ((message = notify.Receive(300)) != "(nothing)")
        afterReady += message + "\n";
    EXPECT_NE(afterReady.find("STOPPING=1\nSTATUS=stopping\n"), std::string::npos) << afterReady;

    EXPECT_EQ(CountRows(data + "Client.db", "T_IssueCardRecord"), 1);
    EXPECT_EQ(LogFiles(data).size(), 1u);
    EXPECT_EQ(Names(Bin()), ProgramFiles); // nothing written beside the program
}

// A service whose listener cannot start is of no use: it says why on standard error and in
// its log, is never ready, and ends with status 1 so that the service manager restarts it.
TEST_P(ServiceProcess, EndsWithStatusOneWhenThePortIsInUse)
{
    int port = 0;
    const TOwnedFd taken = TakeFreePort(port);
    ASSERT_TRUE(taken);
    const std::string data = DataFolder("data", port);
    TNotifySocket notify(dir.File("notify"));
    ASSERT_TRUE(notify.Bound());
    Launch(Arguments(data), {{"NOTIFY_SOCKET", notify.Path()}}, data);
    ASSERT_TRUE(WaitForExit(10000)) << "the service ran on without its listener";
    EXPECT_EQ(ExitCode(), 1) << status;
    EXPECT_NE(ReadFileBytes(dir.File("stderr.txt")).find(PortInUseMessage), std::string::npos)
        << ReadFileBytes(dir.File("stderr.txt"));
    const std::vector<std::string> logs = LogFiles(data);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(ReadFileBytes(data + logs[0]).find(PortInUseMessage), std::string::npos) << ReadFileBytes(data + logs[0]);
    std::string messages, message;
    while ((message = notify.Receive(100)) != "(nothing)")
        messages += message + "\n";
    EXPECT_EQ(messages.find("READY=1"), std::string::npos) << messages;
    EXPECT_NE(messages.find("STATUS=the listener did not start: " + PortInUseMessage), std::string::npos) << messages;
}

// While one card operation runs longer than half the watchdog interval, WATCHDOG=1 is
// withheld, so that a hung encoder call gets the service restarted; the pings come back once
// the card is done.
TEST_P(ServiceProcess, WatchdogIsWithheldWhileACardOperationHangs)
{
    const int port = FreeLoopbackPort();
    const std::string data = DataFolder("data", port);
    TNotifySocket notify(dir.File("notify"));
    ASSERT_TRUE(notify.Bound());
    Launch(Arguments(data),
           {{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", "400000"}, {"CARDWR_SIM_DELAY_MS", "2000"}}, data);
    ASSERT_EQ(notify.Receive(10000).rfind("READY=1", 0), 0u) << ReadFileBytes(dir.File("stderr.txt"));
    std::thread client([port] { ExchangeLoopback(port, IssueRequest); });
    // The pings of the 2 s card: at most one early one (the card may have begun just before a
    // ping was due), then nothing until the card is done.
    using Clock = std::chrono::steady_clock;
    const auto cardSent = Clock::now();
    std::vector<long long> pingsAt;
    while (Clock::now() - cardSent < std::chrono::milliseconds(3500)) {
        const std::string message = notify.Receive(100);
        if (message == "WATCHDOG=1")
            pingsAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cardSent).count());
    }
    client.join();
    long long longestGap = 0, previous = 0;
    for (const long long at : pingsAt) {
        longestGap = std::max(longestGap, at - previous);
        previous = at;
    }
    EXPECT_GE(longestGap, 1400) << "pings kept coming during the hung call";
    ASSERT_FALSE(pingsAt.empty());
    EXPECT_GE(pingsAt.back(), 2000) << "no ping after the card was done";
    EXPECT_TRUE(Terminate());
    EXPECT_EQ(ExitCode(), 0) << status;
}

// Waits for a process of Spawn to end and gives its exit code; -1, and the process killed,
// when it ran on past timeoutMs or did not exit by itself.
int ExitCodeOf(pid_t child, int timeoutMs)
{
    int childStatus = 0;
    bool ended = false;
    for (int waited = 0; waited <= timeoutMs && !ended; waited += 50) {
        ended = ::waitpid(child, &childStatus, WNOHANG) == child;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &childStatus, 0);
        return -1;
    }
    return WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : -1;
}

// One server per data directory: while one runs, every other server on its folder (the daemon,
// the window program as a service, the window program on that folder) ends with status 1 and
// one line on standard error, and writes nothing; the running one serves on. Another folder
// has a server of its own, and the folder is free again once its server has ended.
TEST_P(ServiceProcess, OneServerPerDataDirectory)
{
    const int port = FreeLoopbackPort();
    const std::string data = DataFolder("data", port);
    TNotifySocket notify(dir.File("notify"));
    ASSERT_TRUE(notify.Bound());
    Launch(Arguments(data), {{"NOTIFY_SOCKET", notify.Path()}}, data);
    ASSERT_EQ(notify.Receive(10000).rfind("READY=1", 0), 0u) << ReadFileBytes(dir.File("stderr.txt"));
    const std::vector<std::string> files = Names(data);
    const std::vector<std::string> logs = LogFiles(data);
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = ReadFileBytes(data + logs[0]);

    const std::string refusal = "another server is running on the data directory " + data.substr(0, data.size() - 1);
    const struct {
        std::string program;
        std::vector<std::string> arguments;
    } others[] = {
        {"vardane-kx3-doorlockd", {"--data-dir", data}},
        {"VardaneKX3Doorlock", {"--service", "--data-dir", data}},
        {"VardaneKX3Doorlock", {"--data-dir", data}},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.program + " " + other.arguments.front());
        const pid_t second = Spawn(other.program, other.arguments, {}, data, "-second");
        ASSERT_GT(second, 0);
        EXPECT_EQ(ExitCodeOf(second, 10000), 1);
        EXPECT_EQ(ReadFileBytes(dir.File("stderr-second.txt")), refusal + "\n");
        EXPECT_EQ(Names(data), files);
        EXPECT_EQ(ReadFileBytes(data + logs[0]), log) << "the second server wrote to the log";
    }
    EXPECT_NE(ExchangeLoopback(port, "<Request type=\"ReadCard\"/>").find("<ResultCode>500</ResultCode>"),
              std::string::npos)
        << "the first server no longer serves";

    // A server on another folder starts beside it.
    const int otherPort = FreeLoopbackPort();
    const std::string otherData = DataFolder("other", otherPort);
    TNotifySocket otherNotify(dir.File("notify-other"));
    ASSERT_TRUE(otherNotify.Bound());
    std::vector<std::string> otherArguments = GetParam().arguments;
    otherArguments.insert(otherArguments.end(), {"--data-dir", otherData});
    const pid_t beside = Spawn(program, otherArguments, {{"NOTIFY_SOCKET", otherNotify.Path()}}, otherData, "-other");
    ASSERT_GT(beside, 0);
    EXPECT_EQ(otherNotify.Receive(10000).rfind("READY=1", 0), 0u) << ReadFileBytes(dir.File("stderr-other.txt"));
    ::kill(beside, SIGTERM);
    EXPECT_EQ(ExitCodeOf(beside, 10000), 0);

    // Once the first server has ended, the folder takes a new one.
    EXPECT_TRUE(Terminate());
    EXPECT_EQ(ExitCode(), 0) << status;
    TNotifySocket againNotify(dir.File("notify-again"));
    ASSERT_TRUE(againNotify.Bound());
    Launch(Arguments(data), {{"NOTIFY_SOCKET", againNotify.Path()}}, data);
    EXPECT_EQ(againNotify.Receive(10000).rfind("READY=1", 0), 0u) << ReadFileBytes(dir.File("stderr.txt"));
    EXPECT_TRUE(Terminate());
    EXPECT_EQ(ExitCode(), 0) << status;
}

// The status line and the log say when the encoder library is the simulator, which cuts no
// card: the simulator's own file, or a link to it, as update-alternatives makes; another
// library with the same three functions is not taken for it.
TEST_P(ServiceProcess, StatusAndLogSayWhenTheEncoderIsTheSimulator)
{
    const std::string simulatorLine = Utf8ToCp936("模拟发卡器: 不制作实体卡");
    const struct {
        std::string name;
        std::function<void(const std::string& bin)> install;
        bool simulated;
    } libraries[] = {
        {"the simulator", [](const std::string&) {}, true},
        {"a link to the simulator",
         [](const std::string& bin) {
             std::filesystem::rename(bin + "libCardWR.so", bin + "libCardWR-sim.so");
             std::filesystem::create_symlink("libCardWR-sim.so", bin + "libCardWR.so");
         },
         true},
        {"another encoder library",
         [](const std::string& bin) {
             std::filesystem::remove(bin + "libCardWR.so");
             std::filesystem::copy_file(ProgramDirectory() + "libCardWR-other.so", bin + "libCardWR.so");
         },
         false},
    };
    for (const auto& library : libraries) {
        SCOPED_TRACE(library.name);
        InstallPrograms();
        library.install(Bin());
        const int port = FreeLoopbackPort();
        const std::string data = DataFolder("data-" + std::to_string(port), port);
        TNotifySocket notify(dir.File("notify-" + std::to_string(port)));
        ASSERT_TRUE(notify.Bound());
        Launch(Arguments(data), {{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", "400000"}}, data);
        // The status as it stands at the first ping: the one of READY=1, or any sent after it.
        std::string statusLine, message;
        for (int i = 0; i < 20 && (message = notify.Receive(10000)) != "WATCHDOG=1" && message != "(nothing)"; ++i) {
            const size_t at = message.find("STATUS=");
            if (at != std::string::npos)
                statusLine = message.substr(at + 7);
        }
        EXPECT_EQ(message, "WATCHDOG=1") << ReadFileBytes(dir.File("stderr.txt"));
        EXPECT_EQ(statusLine, "listening on port " + std::to_string(port) +
                                  (library.simulated ? "; simulated encoder, no card is cut" : ""));
        EXPECT_TRUE(Terminate());
        EXPECT_EQ(ExitCode(), 0) << status;
        const std::vector<std::string> logs = LogFiles(data);
        ASSERT_EQ(logs.size(), 1u);
        const std::string log = ReadFileBytes(data + logs[0]);
        EXPECT_EQ(log.find(simulatorLine) != std::string::npos, library.simulated) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ServiceProcess,
    ::testing::Values(TServiceProgram{"Daemon", "vardane-kx3-doorlockd", {}},
                      TServiceProgram{"WindowProgramAsService", "VardaneKX3Doorlock", {"--service"}}),
    [](const ::testing::TestParamInfo<TServiceProgram>& row) { return row.param.name; });

// The data folder comes from DOORLOCK_DATA_DIR or --data-dir, the option winning: the program
// listens on the port of that folder's Option.ini and logs there, and nowhere else.
TEST_F(ProgramProcess, DataFolderFromTheEnvironmentOrTheOptionWhichWins)
{
    const int environmentPort = FreeLoopbackPort();
    int optionPort = FreeLoopbackPort();
    while (optionPort == environmentPort)
        optionPort = FreeLoopbackPort();
    const std::string fromEnvironment = DataFolder("environment", environmentPort);
    const std::string fromOption = DataFolder("option", optionPort);
    const struct {
        std::vector<std::string> arguments;
        std::string used, unused;
        int port;
    } cases[] = {
        {{}, fromEnvironment, fromOption, environmentPort},
        {{"--data-dir", fromOption}, fromOption, fromEnvironment, optionPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.used);
        Launch(c.arguments, {{"DOORLOCK_DATA_DIR", fromEnvironment}}, dir.Dir());
        EXPECT_TRUE(WaitFor([&c] { return CanConnectLoopback(c.port); }, 10000))
            << ReadFileBytes(dir.File("stderr.txt"));
        EXPECT_TRUE(Terminate());
        EXPECT_EQ(ExitCode(), 0) << status;
        EXPECT_EQ(LogFiles(c.used).size(), 1u);
        EXPECT_TRUE(LogFiles(c.unused).empty());
        EXPECT_EQ(Names(Bin()), ProgramFiles);
        for (const std::string& log : LogFiles(c.used))
            std::filesystem::remove(c.used + log);
    }
}

// Help and version print and end; a wrong command line is one line on standard error and
// exit status 2, and neither writes a file anywhere, in the program's folder or the data one.
TEST_F(ProgramProcess, CommandLineAnswersAndRefusalsWriteNothing)
{
    const std::string data = dir.File("data") + "/";
    std::filesystem::create_directory(data);
    WriteOption(Bin(), FreeLoopbackPort());
    const std::string missing = dir.File("missing");
    const std::string window = "VardaneKX3Doorlock", daemon = "vardane-kx3-doorlockd";
    const struct {
        std::string program;
        std::vector<std::string> arguments;
        std::string environment; // DOORLOCK_DATA_DIR
        int exitCode;
        std::string inStdout;
    } cases[] = {
        {window, {"--help"}, "", 0, "--data-dir DIR"},
        {window, {"--version"}, "", 0, "VardaneKX3Doorlock "},
        {window, {"--service", "--version"}, missing, 0, "VardaneKX3Doorlock "},
        {window, {"--no-such-option"}, "", 2, ""},
        {window, {"--data-dir", missing}, "", 2, ""},
        {window, {"--service", "--data-dir", missing}, "", 2, ""},
        {window, {"--service"}, missing, 2, ""},
        {window, {"--data-dir", data, "surplus"}, "", 2, ""},
        // The daemon: no window options and no --service.
        {daemon, {"--help"}, "", 0, "--data-dir DIR"},
        {daemon, {"--version"}, missing, 0, "vardane-kx3-doorlockd "},
        {daemon, {"--service"}, "", 2, ""},
        {daemon, {"--data-dir", missing}, "", 2, ""},
        {daemon, {}, missing, 2, ""},
        {daemon, {"--data-dir", data, "surplus"}, "", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + (c.arguments.empty() ? std::string("(none)") : c.arguments[0]) + " " +
                     c.environment);
        program = c.program;
        Launch(c.arguments, {{"DOORLOCK_DATA_DIR", c.environment}}, data);
        ASSERT_TRUE(WaitForExit(10000)) << "the program did not end";
        EXPECT_EQ(ExitCode(), c.exitCode) << status;
        const std::string out = ReadFileBytes(dir.File("stdout.txt"));
        const std::string err = ReadFileBytes(dir.File("stderr.txt"));
        if (c.exitCode == 0) {
            EXPECT_NE(out.find(c.inStdout), std::string::npos) << out;
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
        }
        EXPECT_EQ(Names(Bin()), (std::vector<std::string>{"Option.ini", "VardaneKX3Doorlock", "libCardWR.so",
                                                          "vardane-kx3-doorlockd"}));
        EXPECT_TRUE(Names(data).empty());
    }
}

// The daemon is the server with no window library at all.
TEST_F(ProgramProcess, DaemonLinksNoQt)
{
    const std::string listing = dir.File("ldd.txt");
    ASSERT_EQ(std::system(("ldd " + Bin() + "vardane-kx3-doorlockd > " + listing).c_str()), 0);
    const std::string libraries = ReadFileBytes(listing);
    EXPECT_NE(libraries.find("libCardWR.so"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("libQt"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("libX"), std::string::npos) << libraries;
}

} // namespace

} // namespace doorlock

// libCardWR-wine.so with the bridge under Wine, against the simulated encoder's Windows build
// in its variants (TestEncoderDll.cpp): the simulator's encoder cases again, the DLL's faults,
// the bridge's faults, a COM port, and the program driving it all.
#include "platform/PosixUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/SimulatedEncoderCases.h"
#include "tests/support/SimulatedEncoderTest.h"
#include "tests/support/SystemTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <algorithm>
#include <poll.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace doorlock {

namespace {

using std::chrono::steady_clock;

// Everything the tests run: the library beside its bridge, the DLLs, `wine` in path/, and
// the prefix made once by the test wine_prefix.
const std::string RunDir = DOORLOCK_WINE_TEST_RUN;

using TWriteCard = int (*)(const char*, const char*, const char*, const char*, const char*, const char*, const char*);
using TPortCall = int (*)(const char*);

// The library's three functions, loaded from run/ so that it finds the bridge beside it. Each
// test loads the library afresh and unloads it at its end, as a program's exit does.
struct TWineLibrary {
    void* Handle = nullptr;
    TWriteCard Write = nullptr;
    TPortCall Read = nullptr;
    TPortCall Erase = nullptr;
};

std::string LibraryFile()
{
    return RunDir + "libCardWR-wine.so";
}

TWineLibrary& Library()
{
    static TWineLibrary library;
    return library;
}

void LoadLibrary()
{
    TWineLibrary& l = Library();
    l.Handle = ::dlopen(LibraryFile().c_str(), RTLD_NOW);
    if (!l.Handle)
        throw std::runtime_error(::dlerror());
    l.Write = reinterpret_cast<TWriteCard>(::dlsym(l.Handle, "W03_Card"));
    l.Read = reinterpret_cast<TPortCall>(::dlsym(l.Handle, "R03_Card"));
    l.Erase = reinterpret_cast<TPortCall>(::dlsym(l.Handle, "L03_Card"));
}

void UnloadLibrary()
{
    if (Library().Handle)
        ::dlclose(Library().Handle);
    Library() = TWineLibrary{};
}

// The prefix the tests share (made by the test wine_prefix).
std::string TestPrefix()
{
    return RunDir + "prefix";
}

// The Wine processes working on the prefix (the Wine server, winedevice.exe and the other
// services, bridges): those whose WINEPREFIX names it, directly or through a link.
std::vector<std::string> WineProcessesOf(const std::string& prefix)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path wanted = fs::canonical(prefix, error);
    std::vector<std::string> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
        const std::string dir = std::string("/proc/") + entry->d_name;
        const std::string stat = ReadFileBytes(dir + "/stat");
        const size_t close = stat.rfind(')');
        // A zombie has ended already; its parent reaps it.
        if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0)
            continue;
        for (const std::string& variable : SplitText(ReadFileBytes(dir + "/environ"), std::string(1, '\0'))) {
            if (variable.rfind("WINEPREFIX=", 0) != 0)
                continue;
            const fs::path named = fs::canonical(variable.substr(11), error);
            if (!error && named == wanted)
                found.push_back(std::string(entry->d_name) + " " + stat.substr(stat.find('(')));
        }
    }
    return found;
}

// The Wine processes of the prefix once they have had a moment to end: the moment that
// processes killed a moment ago take to be gone, or longer.
std::vector<std::string> WineProcessesLeft(const std::string& prefix,
                                           std::chrono::milliseconds moment = std::chrono::seconds(2))
{
    const auto deadline = steady_clock::now() + moment;
    std::vector<std::string> left = WineProcessesOf(prefix);
    while (!left.empty() && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = WineProcessesOf(prefix);
    }
    return left;
}

// Ends every Wine process of the prefix, as a test's last step, whatever happened in it.
void EndWineOf(const std::string& prefix)
{
    RunCommand("WINEPREFIX=" + prefix + " wineserver -k");
}

// The processes whose parent is pid: the bridge of a library loaded there.
std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
        const std::string stat = ReadFileBytes(std::string("/proc/") + entry->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state, then the parent's id.
        if (std::atoi(stat.c_str() + close + 4) == parent)
            children.push_back(std::atoi(entry->d_name));
    }
    return children;
}

int Write(const char* counter = "1", const char* flag = "1", const char* port = "3")
{
    return Library().Write(port, counter, "0101", "202403051420", "202403071230", "AB12", flag);
}
int Read(const char* port = "1")
{
    return Library().Read(port);
}
int Erase(const char* port = "1")
{
    return Library().Erase(port);
}

// Standard error of this process goes to a file while it lives.
class TCapturedStderr {
public:
    explicit TCapturedStderr(const std::string& file)
        : path(file), saved(::dup(2)), target(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
    {
        ::dup2(target.get(), 2);
    }
    ~TCapturedStderr() { ::dup2(saved.get(), 2); }
    std::vector<std::string> Lines() const { return TextLines(ReadFileBytes(path)); }

private:
    std::string path;
    TOwnedFd saved, target;
};

std::string JoinedLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

class WineEncoderTest : public SimulatedEncoderTest {
protected:
    void SetUp() override
    {
        SimulatedEncoderTest::SetUp();
        const char* path = std::getenv("PATH");
        previousPath = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (RunDir + "path:" + previousPath).c_str(), 1);
        ::setenv("CARDWR_WINE_CONF", ConfigFile().c_str(), 1);
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        UseDll("plain.dll");
        LoadLibrary();
    }
    // Unloading the library ends its bridge and the prefix's Wine; whatever a test left
    // running, it ends here, and nothing of Wine is left on the tests' prefix.
    void TearDown() override
    {
        UnloadLibrary();
        ::setenv("PATH", previousPath.c_str(), 1);
        EndWineOf(TestPrefix());
        EXPECT_EQ(JoinedLines(WineProcessesLeft(TestPrefix())), "");
        ::unsetenv("CARDWR_WINE_CONF");
        ::unsetenv("WATCHDOG_USEC");
        SimulatedEncoderTest::TearDown();
    }

    std::string ConfigFile() const { return work.File("wine-encoder.conf"); }
    // The configuration naming this DLL of run/ and the shared prefix; the library starts a
    // new bridge at the next call when it changes.
    void UseDll(const std::string& dll, int timeoutSeconds = 30, const std::string& more = "")
    {
        // The bridge keeps the environment it was started with, so a configuration naming this
        // test's encoder state makes every test start a bridge of its own.
        WriteFileBytes(ConfigFile(), "# the encoder with its state in " + StateDir() + "\nLibrary=" + RunDir + dll +
                                         "\nPrefix = " + RunDir + "prefix\nTimeout=" + std::to_string(timeoutSeconds) +
                                         "\n" + more);
    }
    static std::vector<pid_t> Bridges() { return ChildrenOf(::getpid()); }
    std::string Card() const
    {
        const std::string card = ReadFileBytes(StateFile("card"));
        return card.empty() ? card : card.substr(0, card.size() - 1);
    }

    std::string previousPath;
};

// Each name a build of the test DLL that behaves as the simulated encoder does.
class WineEncoderCasesTest : public WineEncoderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WineEncoderCasesTest, TheSimulatedEncoderCasesGiveTheSameResultsThroughTheBridge)
{
    UseDll(std::string(GetParam()) + ".dll");
    EXPECT_EQ(Read(), -2) << "no card";
    EXPECT_EQ(Erase(), -2) << "no card";

    // Issue, then a copy with the next counter: the card on the encoder is the last one.
    ASSERT_EQ(Write("1", "1"), 1);
    EXPECT_EQ(SplitText(Card(), "+").at(1), "1");
    ASSERT_EQ(Write("2", "0"), 1);
    const std::vector<std::string> fields = SplitText(Card(), "+");
    ASSERT_EQ(fields.size(), 7u) << Card();
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 6),
              (std::vector<std::string>{"0101", "2", "202403051420", "202403071230", "0", "3"}));

    // The card data lands in the caller's current directory, also after it has changed.
    EXPECT_EQ(Read("5"), 1);
    EXPECT_EQ(ReadFileBytes("R_card.txt"), Card() + "\r\n");
    std::filesystem::create_directory(work.File("elsewhere"));
    std::filesystem::current_path(work.File("elsewhere"));
    EXPECT_EQ(Read("5"), 1);
    EXPECT_EQ(ReadFileBytes(work.File("elsewhere/R_card.txt")), Card() + "\r\n");

    EXPECT_EQ(Erase("6"), 1);
    EXPECT_FALSE(std::filesystem::exists(StateFile("card")));
    EXPECT_EQ(Erase("6"), -2);

    for (const char* port : {"0", "7", "", "COM1"}) {
        EXPECT_EQ(Read(port), -3) << port;
        EXPECT_EQ(Library().Write(port, "1", "0101", "202403051420", "202403071230", "AB12", "1"), -3) << port;
    }
    InjectResults("-9\n7\n");
    EXPECT_EQ(Write(), -9);
    EXPECT_EQ(Erase("9"), 7);
    EXPECT_FALSE(std::filesystem::exists(StateFile("card"))) << "an injected result writes no card";

    for (const WriteCase& c : SimulatedWriteCases())
        EXPECT_EQ(Library().Write("1", c.counter, "0101", c.start, c.end, c.systemCode, c.flag), c.expected) << c.name;

    // Every call reached the DLL once, with its arguments, and one bridge served them all.
    const std::vector<std::string> calls = CallLines();
    ASSERT_EQ(calls.size(), 18 + SimulatedWriteCases().size());
    const std::vector<std::string> firstWrite = SplitText(calls[2], "\t");
    EXPECT_EQ(std::vector<std::string>(firstWrite.begin() + 2, firstWrite.end()),
              (std::vector<std::string>{"W03_Card", "3", "1", "0101", "202403051420", "202403071230", "AB12", "1",
                                        "=1"}));
    EXPECT_EQ(SplitText(calls[16], "\t").back(), "=-9");
    EXPECT_EQ(Bridges().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dlls, WineEncoderCasesTest, ::testing::Values("plain", "decorated"),
                         [](const ::testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

// Each call of this build prints lines to standard output first, as some DLLs do.
TEST_F(WineEncoderTest, ADllPrintingToStandardOutputCannotCorruptACall)
{
    UseDll("stdout.dll");
    ASSERT_EQ(Write("3", "0"), 1);
    EXPECT_EQ(Read(), 1);
    EXPECT_EQ(ReadFileBytes("R_card.txt"), Card() + "\r\n");
    InjectResults("-9\n");
    EXPECT_EQ(Erase(), -9);
    EXPECT_EQ(Erase(), 1);
    EXPECT_EQ(CallLines().size(), 4u);
}

TEST_F(WineEncoderTest, TwoCallsInARowUseOneBridge)
{
    EXPECT_EQ(Read(), -2);
    const std::vector<pid_t> first = Bridges();
    EXPECT_EQ(Write(), 1);
    EXPECT_EQ(Read(), 1);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(Bridges(), first);
}

TEST_F(WineEncoderTest, ABridgeThatDiedBetweenCallsIsStartedAgain)
{
    EXPECT_EQ(Read(), -2);
    const std::vector<pid_t> first = Bridges();
    ASSERT_EQ(first.size(), 1u);
    ::kill(first[0], SIGKILL);
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (::kill(first[0], 0) == 0 &&
           ReadFileBytes("/proc/" + std::to_string(first[0]) + "/stat").find(") Z") == std::string::npos &&
           steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Write(), 1);
    const std::vector<pid_t> second = Bridges();
    ASSERT_EQ(second.size(), 1u) << "the dead bridge is reaped";
    EXPECT_NE(second[0], first[0]);
}

// Unloading the library, as a program's exit does, ends the bridge and every Wine process of
// its prefix: the Wine server and the services it started (winedevice.exe and the others).
TEST_F(WineEncoderTest, UnloadingTheLibraryEndsTheBridgeAndThePrefixsWine)
{
    ASSERT_EQ(Read(), -2);
    ASSERT_EQ(Bridges().size(), 1u);
    ASSERT_NE(JoinedLines(WineProcessesOf(TestPrefix())).find("(wineserver"), std::string::npos);
    UnloadLibrary();
    if (void* still = ::dlopen(LibraryFile().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        ::dlclose(still);
        FAIL() << "the library stays loaded after dlclose";
    }
    EXPECT_TRUE(Bridges().empty());
    // Ended by the unloading itself, not later by Wine's server on its own.
    EXPECT_EQ(JoinedLines(WineProcessesLeft(TestPrefix(), std::chrono::milliseconds(300))), "");
}

// The port of the loopback interface that this process listens on (the library's, for its
// bridge), once it appears; 0 when it does not before the deadline.
int OwnListeningPort(steady_clock::time_point deadline)
{
    while (steady_clock::now() < deadline) {
        std::vector<std::string> sockets;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (!error && target.rfind("socket:[", 0) == 0)
                sockets.push_back(target.substr(8, target.size() - 9));
        }
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        for (const std::string& line : TextLines(ReadFileBytes("/proc/self/net/tcp"))) {
            std::istringstream fields(line);
            std::string number, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> number >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (local.rfind("0100007F:", 0) == 0 && state == "0A" &&
                std::find(sockets.begin(), sockets.end(), inode) != sockets.end())
                return static_cast<int>(std::stoul(local.substr(9), nullptr, 16));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

TOwnedFd ConnectLoopback(int port)
{
    TOwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return TOwnedFd();
    return socket;
}

// True when the peer closes the connection within the time.
bool ClosedByPeer(int socket, std::chrono::milliseconds within)
{
    pollfd ready{socket, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, static_cast<int>(within.count())) == 1 && ::recv(socket, &byte, 1, MSG_DONTWAIT) == 0;
}

// Every local user can see the bridge's port while the bridge starts. A connection that says
// nothing, and one with a wrong hello, are closed, and the real bridge still gets in.
TEST_F(WineEncoderTest, AStrangersConnectionsToTheBridgesPortCostTheStartNothing)
{
    // With a COM port the start enters it into the prefix before Wine starts the bridge, so
    // the strangers are surely there first.
    UseDll("plain.dll", 30, "COM1=/dev/null\n");
    PutCard("0101+1+202403051420+202403071230+1+1+2024-03-05 14:20:00");
    TOwnedFd silent, wrong;
    std::thread stranger([&] {
        const int port = OwnListeningPort(steady_clock::now() + std::chrono::seconds(20));
        if (port == 0)
            return;
        silent = ConnectLoopback(port);
        wrong = ConnectLoopback(port);
        const std::string hello(36, 'x');
        if (wrong)
            SendAll(wrong.get(), hello);
    });
    const auto start = steady_clock::now();
    const int result = Read();
    const auto took = steady_clock::now() - start;
    stranger.join();
    ASSERT_TRUE(silent && wrong) << "no listening port of the library seen";
    EXPECT_EQ(result, 1);
    EXPECT_LT(took, std::chrono::seconds(25)) << "the start did not wait for the stranger's 30 s";
    EXPECT_TRUE(ClosedByPeer(wrong.get(), std::chrono::seconds(1)));
    EXPECT_TRUE(ClosedByPeer(silent.get(), std::chrono::seconds(2)));
}

// Under a service manager's watchdog (WATCHDOG_USEC) a hung call ends with -1001 before the
// watchdog could fire, whatever Timeout says: the start and the call each get 40 % of it.
TEST_F(WineEncoderTest, AHungCallEndsInsideTheWatchdogInterval)
{
    UseDll("hang.dll", 60);
    ::setenv("WATCHDOG_USEC", "15000000", 1);
    const auto start = steady_clock::now();
    TCapturedStderr errors(work.File("stderr"));
    EXPECT_EQ(Read(), -1001);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(errors.Lines(), std::vector<std::string>{"libCardWR-wine: the call ran past 6 s; the bridge is killed"});
    EXPECT_TRUE(Bridges().empty());
}

// While another program's Wine works on the prefix (it holds the prefix's lock file), a call
// waits, as long as a start may take, and then fails with -1000 without reaching the DLL; a
// call that sees the lock released goes on.
TEST_F(WineEncoderTest, OneWineAtATimeWorksOnThePrefix)
{
    const TOwnedFd other(::open((TestPrefix() + "/cardwr-bridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(other);
    ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
    // A start of 1 s at most.
    ::setenv("WATCHDOG_USEC", "2500000", 1);
    {
        TCapturedStderr errors(work.File("stderr"));
        EXPECT_EQ(Read(), -1000);
        EXPECT_NE(ReadFileBytes(work.File("stderr")).find("locked by another program"), std::string::npos)
            << ReadFileBytes(work.File("stderr"));
    }
    EXPECT_FALSE(std::filesystem::exists(StateFile("calls.log")));

    ::unsetenv("WATCHDOG_USEC");
    long long releasedAt = 0;
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        releasedAt =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        ::flock(other.get(), LOCK_UN);
    });
    EXPECT_EQ(Read(), -2);
    release.join();
    const std::vector<std::string> calls = CallLines();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_GE(std::stoll(SplitText(calls[0], "\t")[0]), releasedAt) << "the call reached the DLL before the release";
}

struct FaultCase {
    const char* name;
    const char* dll;
    int timeoutSeconds;
    std::function<int()> call;
    int expected;
    bool bridgeStays; // the bridge survives the fault
};
inline void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class WineEncoderFaultTest : public WineEncoderTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(WineEncoderFaultTest, AFaultOfTheDllGivesItsCodeAndTheNextCallWorks)
{
    const FaultCase& c = GetParam();
    UseDll(c.dll, c.timeoutSeconds);
    const auto start = steady_clock::now();
    {
        TCapturedStderr errors(work.File("stderr"));
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_LE(errors.Lines().size(), 1u) << ReadFileBytes(work.File("stderr"));
    }
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(c.timeoutSeconds + 10));
    EXPECT_EQ(Bridges().size(), c.bridgeStays ? 1u : 0u);

    UseDll("plain.dll");
    EXPECT_EQ(Write(), 1);
    EXPECT_EQ(Read(), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, WineEncoderFaultTest,
                         ::testing::Values(FaultCase{"Crash", "crash.dll", 30, [] { return Read(); }, -1002, false},
                                           FaultCase{"Hang", "hang.dll", 2, [] { return Read(); }, -1001, false},
                                           FaultCase{"MissingFunction", "missing.dll", 30, [] { return Erase(); },
                                                     -1003, true}),
                         RowName);

TEST_F(WineEncoderTest, TheOtherFunctionsOfADllLackingOneWork)
{
    UseDll("missing.dll");
    EXPECT_EQ(Write(), 1);
    EXPECT_EQ(Erase(), -1003);
    EXPECT_EQ(Read(), 1);
    EXPECT_EQ(CallLines().size(), 2u) << "the missing function never reaches the DLL";
}

struct StartCase {
    const char* name;
    // Spoils one thing the bridge needs, given the test's folder.
    std::function<void(const TempDir&)> spoil;
};
inline void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class WineEncoderStartTest : public WineEncoderTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(WineEncoderStartTest, WhatTheBridgeCannotStartWithGivesMinus1000AndOneLine)
{
    GetParam().spoil(work);
    const auto start = steady_clock::now();
    TCapturedStderr errors(work.File("stderr"));
    EXPECT_EQ(Read(), -1000);
    EXPECT_EQ(Erase(), -1000) << "and again at the next call";
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
    const std::vector<std::string> lines = errors.Lines();
    ASSERT_EQ(lines.size(), 2u) << ReadFileBytes(work.File("stderr"));
    EXPECT_EQ(lines[0].rfind("libCardWR-wine: ", 0), 0u) << lines[0];
    EXPECT_TRUE(Bridges().empty());
    EXPECT_FALSE(std::filesystem::exists(StateFile("calls.log")));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, WineEncoderStartTest,
    ::testing::Values(
        StartCase{"MissingDll",
                  [](const TempDir& work) {
                      WriteFileBytes(work.File("wine-encoder.conf"),
                                     "Library=" + RunDir + "absent.dll\nPrefix=" + RunDir + "prefix\n");
                  }},
        StartCase{"NotADll",
                  [](const TempDir& work) {
                      WriteFileBytes(work.File("text.dll"), "not a library\n");
                      WriteFileBytes(work.File("wine-encoder.conf"),
                                     "Library=" + work.File("text.dll") + "\nPrefix=" + RunDir + "prefix\n");
                  }},
        StartCase{"NoLibraryKey",
                  [](const TempDir& work) {
                      WriteFileBytes(work.File("wine-encoder.conf"), "Prefix=" + RunDir + "prefix\n");
                  }},
        StartCase{"MissingWine",
                  [](const TempDir& work) {
                      std::filesystem::create_directory(work.File("empty"));
                      ::setenv("PATH", work.File("empty").c_str(), 1);
                  }},
        StartCase{"MissingConfiguration",
                  [](const TempDir& work) { ::setenv("CARDWR_WINE_CONF", work.File("absent.conf").c_str(), 1); }},
        StartCase{"UnreadableConfiguration",
                  [](const TempDir& work) { ::setenv("CARDWR_WINE_CONF", work.Dir().c_str(), 1); }},
        StartCase{"PrefixCannotBeCreated",
                  [](const TempDir& work) {
                      WriteFileBytes(work.File("plain-file"), "x");
                      WriteFileBytes(work.File("wine-encoder.conf"), "Library=" + RunDir + "plain.dll\nPrefix=" +
                                                                         work.File("plain-file/prefix") + "\n");
                  }}),
    RowName);

TEST_F(WineEncoderTest, TheCardGoesOverComOneToTheConfiguredDevice)
{
    const TOwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    const std::string device = ::ptsname(master.get());
    // Raw, so that the terminal passes the bytes on as the DLL wrote them.
    const TOwnedFd slave(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave.get(), &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &raw), 0);

    UseDll("com.dll", 30, "COM1=" + device + "\n");
    ASSERT_EQ(Write("4", "1", "1"), 1);
    const std::string expected = Card() + "\r\n";

    std::string received;
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (received.size() < expected.size() && steady_clock::now() < deadline) {
        pollfd ready{master.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, expected);
}

// doorlock-wine-encoder on a copy of the installed system's folders below a root of the
// test's own, run as the current user standing in for the service user.
class WineEncoderCommandTest : public WineEncoderTest {
protected:
    void SetUp() override
    {
        WineEncoderTest::SetUp();
        namespace fs = std::filesystem;
        fs::create_directories(LibraryDir());
        fs::copy_file(RunDir + "libCardWR-wine.so", LibraryDir() + "/libCardWR-wine.so");
        fs::copy_file(RunDir + "cardwr-bridge.exe", LibraryDir() + "/cardwr-bridge.exe");
        // The prefix the tests share, instead of a new one that would take Wine many seconds.
        fs::create_directories(DataDir());
        fs::create_directory_symlink(TestPrefix(), DataDir() + "/wine");
        ::unsetenv("CARDWR_WINE_CONF");
    }

    std::string Root() const { return work.File("root"); }
    std::string LibraryDir() const { return Root() + "/usr/lib/vardane-kx3-doorlock"; }
    std::string DataDir() const { return Root() + "/var/lib/vardane-kx3-doorlock"; }
    std::string SetupConfig() const { return Root() + "/etc/vardane-kx3-doorlock/wine-encoder.conf"; }
    std::string DropIn() const
    {
        return Root() + "/etc/systemd/system/vardane-kx3-doorlock.service.d/wine-encoder.conf";
    }
    // The service's log files, as they are.
    std::string ServiceLog() const
    {
        std::string log;
        for (const auto& entry : std::filesystem::directory_iterator(DataDir()))
            if (entry.path().extension() == ".LOG")
                log += ReadFileBytes(entry.path().string());
        return log;
    }
    std::string Command() const
    {
        return "DOORLOCK_WINE_ROOT=" + Root() + " DOORLOCK_WINE_USER=$(id -un) " + RunDir + "doorlock-wine-encoder ";
    }
};

TEST_F(WineEncoderCommandTest, SetUpWritesEverythingAndCheckReadsTheCard)
{
    namespace fs = std::filesystem;
    const TCommandRun setup = RunCommand(Command() + "setup " + RunDir + "plain.dll --com 2=/dev/null");
    ASSERT_EQ(setup.exitCode, 0) << setup.output;
    EXPECT_EQ(ReadFileBytes(SetupConfig()),
              "# The lock maker's encoder DLL, run through Wine by libCardWR-wine.so.\nLibrary=" + RunDir +
                  "plain.dll\nPrefix=" + DataDir() + "/wine\nCOM2=/dev/null\nTimeout=10\n");
    EXPECT_EQ(fs::canonical(LibraryDir() + "/libCardWR.so"), fs::canonical(LibraryDir() + "/libCardWR-wine.so"));
    const std::string dropIn = ReadFileBytes(DropIn());
    EXPECT_NE(dropIn.find("\nSystemCallArchitectures=native x86\n"), std::string::npos) << dropIn;
    EXPECT_EQ(JoinedLines(WineProcessesLeft(TestPrefix())), "") << "setup leaves no Wine running";

    const TCommandRun empty = RunCommand(Command() + "check");
    EXPECT_EQ(empty.exitCode, 1) << empty.output;
    EXPECT_EQ(empty.output, "result: -2\n");
    const std::string card = "0101+1+202403051420+202403071230+1+1+2024-03-05 14:20:00";
    PutCard(card);
    const TCommandRun read = RunCommand(Command() + "check");
    EXPECT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(read.output, "result: 1\ncard: " + card + "\n");
    EXPECT_EQ(JoinedLines(WineProcessesLeft(TestPrefix())), "") << "check leaves no Wine running";

    EXPECT_EQ(RunCommand(Command() + "setup").exitCode, 2);
    EXPECT_EQ(RunCommand(Command() + "setup " + RunDir + "absent.dll").exitCode, 1);
    EXPECT_EQ(RunCommand(Command() + "setup " + RunDir + "plain.dll --com 7=/dev/null").exitCode, 2);
}

// Whatever root's umask, the files and folders setup writes get their own modes.
TEST_F(WineEncoderCommandTest, SetUpGivesItsFilesTheirModesUnderAnyUmask)
{
    for (const char* umask : {"077", "000"}) {
        std::filesystem::remove_all(Root() + "/etc");
        const TCommandRun setup =
            RunCommand("umask " + std::string(umask) + "; " + Command() + "setup " + RunDir + "plain.dll");
        ASSERT_EQ(setup.exitCode, 0) << setup.output;
        for (const auto& [path, mode] : std::vector<std::pair<std::string, unsigned>>{
                 {SetupConfig(), 0644u},
                 {Root() + "/etc/vardane-kx3-doorlock", 0755u},
                 {DropIn(), 0644u},
                 {Root() + "/etc/systemd/system/vardane-kx3-doorlock.service.d", 0755u}}) {
            struct stat info {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
            EXPECT_EQ(info.st_mode & 07777, mode) << path << " under umask " << umask;
        }
    }
}

struct HiddenDllCase {
    const char* name;
    // The DLL's path as setup is given it, made from the test's folder (below /tmp).
    std::function<std::string(const std::string& work)> dll;
    const char* setting; // what the line names
};
inline void PrintTo(const HiddenDllCase& c, std::ostream* os)
{
    *os << c.name;
}

class WineEncoderHiddenDllTest : public WineEncoderCommandTest, public ::testing::WithParamInterface<HiddenDllCase> {};

// The service's unit hides the home folders and gives it a /tmp of its own: a DLL there would
// never load in the service, so setup refuses it with one line saying why and writes nothing.
TEST_P(WineEncoderHiddenDllTest, SetUpRefusesADllTheServiceCannotSee)
{
    const HiddenDllCase& c = GetParam();
    ASSERT_EQ(work.Dir().rfind("/tmp/", 0), 0u) << "the test's folder is not below /tmp";
    std::filesystem::copy_file(RunDir + "plain.dll", work.File("plain.dll"));
    const std::string dll = c.dll(work.Dir());
    const TCommandRun setup = RunCommand(Command() + "setup " + dll);
    std::filesystem::remove(RunDir + "link-to-tmp.dll");
    EXPECT_EQ(setup.exitCode, 1);
    const std::vector<std::string> lines = TextLines(setup.output);
    ASSERT_EQ(lines.size(), 1u) << setup.output;
    EXPECT_NE(lines[0].find("the service cannot see"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.setting), std::string::npos) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(SetupConfig()));
    EXPECT_FALSE(std::filesystem::exists(DropIn()));
}

INSTANTIATE_TEST_SUITE_P(
    Hidden, WineEncoderHiddenDllTest,
    ::testing::Values(
        HiddenDllCase{"Tmp", [](const std::string& work) { return work + "/plain.dll"; }, "PrivateTmp"},
        HiddenDllCase{"VarTmp", [](const std::string&) { return std::string("/var/tmp/CardWR.dll"); }, "PrivateTmp"},
        HiddenDllCase{"Home", [](const std::string&) { return std::string("/home/hotel/CardWR.dll"); }, "ProtectHome"},
        HiddenDllCase{"Root", [](const std::string&) { return std::string("/root/CardWR.dll"); }, "ProtectHome"},
        HiddenDllCase{"LinkIntoTmp",
                      [](const std::string& work) {
                          // A link where the service could look, to a file where
                          // it cannot.
                          const std::string link = RunDir + "link-to-tmp.dll";
                          std::filesystem::remove(link);
                          std::filesystem::create_symlink(work + "/plain.dll", link);
                          return link;
                      },
                      "PrivateTmp"}),
    RowName);

// With the service running, check reads the card through it (one ReadCard request to the
// door-lock port of the data directory's Option.ini) instead of starting a second Wine on the
// service's prefix, and prints the library's result code and the card as before. The
// service's orderly stop then ends its bridge and the prefix's Wine.
TEST_F(WineEncoderCommandTest, CheckGoesThroughTheRunningService)
{
    namespace fs = std::filesystem;
    // The service: the daemon with libCardWR-wine.so as its encoder library, as installed.
    fs::copy_file(TestBinaryDirectory() + "vardane-kx3-doorlockd", LibraryDir() + "/vardane-kx3-doorlockd");
    fs::permissions(LibraryDir() + "/vardane-kx3-doorlockd", fs::perms::owner_all);
    fs::create_symlink("libCardWR-wine.so", LibraryDir() + "/libCardWR.so");
    const int port = FreeLoopbackPort();
    WriteFileBytes(DataDir() + "/Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                                  "\r\nPassword=x\r\n[DoorlockOption]\r\nLockSystemCode=AB12\r\n");
    WriteFileBytes(work.File("service.conf"),
                   "Library=" + RunDir + "plain.dll\nPrefix=" + DataDir() + "/wine\nTimeout=10\n");
    const std::string serviceEncoder = work.File("service-encoder");
    fs::create_directories(serviceEncoder);
    const std::string card = "0105+1+202403051420+202403071230+1+1+2024-03-05 14:20:00";
    WriteFileBytes(serviceEncoder + "/card", card + "\n");

    TChildProcess service;
    service.Start({LibraryDir() + "/vardane-kx3-doorlockd", "--data-dir", DataDir()}, DataDir(),
                  {"CARDWR_WINE_CONF=" + work.File("service.conf"), "CARDWR_SIM_DIR=" + serviceEncoder,
                   "PATH=" + RunDir + "path:" + previousPath},
                  work.File("service.out"));
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    while (!CanConnectLoopback(port) && service.Running() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(CanConnectLoopback(port))
        << "the service ended with " << service.WaitForExit(std::chrono::seconds(1)) << ":\n"
        << ReadFileBytes(work.File("service.out"));

    // check's own encoder (its CARDWR_SIM_DIR) has no card: a read of its own would say -2.
    const std::string check = "CARDWR_WINE_CONF=" + work.File("service.conf") + " " + Command() + "check";
    const TCommandRun read = RunCommand(check);
    EXPECT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(read.output, "through the service on port " + std::to_string(port) + "\nresult: 1\ncard: " + card + "\n");
    // A failure: the service's library code, from its log.
    WriteFileBytes(serviceEncoder + "/results", "-9\n");
    const TCommandRun failed = RunCommand(check);
    EXPECT_EQ(failed.exitCode, 1) << failed.output;
    EXPECT_EQ(failed.output, "through the service on port " + std::to_string(port) + "\nresult: -9\n");
    EXPECT_FALSE(std::filesystem::exists(StateFile("calls.log"))) << "check read its own encoder";

    ASSERT_FALSE(WineProcessesOf(TestPrefix()).empty());
    EXPECT_EQ(service.Stop(SIGTERM), 0);
    EXPECT_EQ(JoinedLines(WineProcessesLeft(TestPrefix(), std::chrono::milliseconds(300))), "")
        << "the service's stop left Wine running";
}

// The program with libCardWR-wine.so as its encoder library: a bridge killed during a read
// fails that request only, and the next request is served by a new bridge.
TEST_F(WineEncoderTest, TheProgramServesTheNextRequestAfterTheBridgeDiedMidCall)
{
    TProgramFolder folder;
    std::filesystem::remove(folder.Dir + "libCardWR.so");
    std::filesystem::copy_file(RunDir + "libCardWR-wine.so", folder.Dir + "libCardWR.so");
    std::filesystem::copy_file(RunDir + "cardwr-bridge.exe", folder.Dir + "cardwr-bridge.exe");
    std::filesystem::create_directories(folder.EncoderState());
    WriteFileBytes(folder.EncoderState() + "/card", "0101+1+202403051420+202403071230+1+1+2024-03-05 14:20:00\n");

    TChildProcess program;
    const int port = FreeLoopbackPort();
    const int delayMs = 1500;
    folder.Start(program, port, delayMs);
    const std::string readCard = "<Request type=\"ReadCard\"><RequestID>r</RequestID></Request>";
    const std::string ok = "<ResultCode>200</ResultCode>";
    EXPECT_NE(ExchangeLoopback(port, readCard).find(ok), std::string::npos) << "the first read starts the bridge";

    std::string failedReply;
    std::thread request([&] { failedReply = ExchangeLoopback(port, readCard); });
    // Well inside the call's delay: the bridge runs already, so the request is at the DLL.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs / 3));
    const std::vector<pid_t> bridges = ChildrenOf(program.Pid());
    ASSERT_EQ(bridges.size(), 1u);
    ::kill(bridges[0], SIGKILL);
    request.join();
    EXPECT_NE(failedReply.find("<ResultCode>500</ResultCode>"), std::string::npos) << failedReply;

    const auto start = steady_clock::now();
    EXPECT_NE(ExchangeLoopback(port, readCard).find(ok), std::string::npos) << "the request lock is free";
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15));

    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Dir))
        if (entry.path().extension() == ".LOG")
            log += ReadFileBytes(entry.path().string());
    EXPECT_EQ(Occurrences(log, Gbk("读卡失败-1002")), 1u);
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

} // namespace

} // namespace doorlock

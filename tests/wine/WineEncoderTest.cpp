// libCardWR-wine.so with the bridge under Wine, against the simulated encoder's Windows build
// in its variants (TestEncoderDll.cpp): the simulator's encoder cases again, the DLL's faults,
// the bridge's faults, a COM port, and the program driving it all.
#include "platform/PosixUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/SimulatedEncoderCases.h"
#include "tests/support/SimulatedEncoderTest.h"
#include "tests/support/SystemTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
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

// The library's three functions, loaded from run/ so that it finds the bridge beside it.
struct TWineLibrary {
    TWriteCard Write = nullptr;
    TPortCall Read = nullptr;
    TPortCall Erase = nullptr;
};

// Loads the library at the first call and keeps it for the rest of the process, so its running
// bridge can outlast a test. If loading fails, the exception leaves the static uninitialised and
// the next call tries again.
const TWineLibrary& Library()
{
    static const TWineLibrary library = [] {
        void* handle = ::dlopen((RunDir + "libCardWR-wine.so").c_str(), RTLD_NOW);
        if (!handle)
            throw std::runtime_error(::dlerror());
        TWineLibrary l;
        l.Write = reinterpret_cast<TWriteCard>(::dlsym(handle, "W03_Card"));
        l.Read = reinterpret_cast<TPortCall>(::dlsym(handle, "R03_Card"));
        l.Erase = reinterpret_cast<TPortCall>(::dlsym(handle, "L03_Card"));
        return l;
    }();
    return library;
}

// The processes whose parent is pid: the bridge of a library loaded there.
std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    // The directory is closed on every way out. When /proc cannot be opened, the loop ends at once
    // and the list is empty.
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
        const std::string stat = ReadFileBytes(std::string("/proc/") + entry->d_name + "/stat");
        // The name in brackets may itself contain spaces and brackets, so the search starts from
        // the end. In "123 (wine) S 45 ..." the bracket is followed by a space, the state and
        // another space, so the parent's id, 45, begins four characters after it.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state, then the parent's id.
        if (std::atoi(stat.c_str() + close + 4) == parent)
            children.push_back(std::atoi(entry->d_name));
    }
    return children;
}

// The port comes last here, although the library takes it first: Write("4", "1", "1") means
// counter 4, flag 1, port 1. Room, times and system code are fixed, so tests can compare the card
// with literals.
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
    // Works on descriptor 2 itself, so it also catches what the library prints and what a bridge
    // started meanwhile inherits. The previous descriptor is duplicated before it is replaced.
    explicit TCapturedStderr(const std::string& file)
        : path(file), saved(::dup(2)), target(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
    {
        ::dup2(target.get(), 2);
    }
    // Puts the old descriptor back before the members close their own copies.
    ~TCapturedStderr() { ::dup2(saved.get(), 2); }
    // Reads the file by its path, so it can be called while the capture is still running.
    std::vector<std::string> Lines() const { return TextLines(ReadFileBytes(path)); }

private:
    std::string path;
    // Members are initialised in the order of declaration, which saves the old descriptor before
    // the file is opened.
    TOwnedFd saved, target;
};

// Puts the test's `wine` first in PATH and names a configuration in the test's own folder through
// CARDWR_WINE_CONF, then undoes both. A test picks its DLL with UseDll before its first call,
// since the bridge starts on demand.
class WineEncoderTest : public SimulatedEncoderTest {
protected:
    void SetUp() override
    {
        SimulatedEncoderTest::SetUp();
        const char* path = std::getenv("PATH");
        // Kept for TearDown, because some tests replace PATH altogether.
        previousPath = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (RunDir + "path:" + previousPath).c_str(), 1);
        ::setenv("CARDWR_WINE_CONF", ConfigFile().c_str(), 1);
        UseDll("plain.dll");
    }
    void TearDown() override
    {
        ::setenv("PATH", previousPath.c_str(), 1);
        ::unsetenv("CARDWR_WINE_CONF");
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
    // The library starts its bridge from this process, so the children of the process are the
    // bridges. A killed one still counts until it is reaped.
    static std::vector<pid_t> Bridges() { return ChildrenOf(::getpid()); }
    std::string Card() const
    {
        // The state file ends with a line feed, which is cut off so that the text can be split and
        // compared. With no card the result is empty.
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
    // The fields are room, counter, start, end, flag, port and time of writing. The first six are
    // known, port 3 being the default of Write; the time changes with each run, so only its
    // presence is checked through the count of seven.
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

    // The first erase removes the card, so the second finds none and gives -2.
    EXPECT_EQ(Erase("6"), 1);
    EXPECT_FALSE(std::filesystem::exists(StateFile("card")));
    EXPECT_EQ(Erase("6"), -2);

    // Ports just outside 1 to 6, an empty one and a device name are refused with -3. Each makes
    // two calls, which counts in the total of eighteen below.
    for (const char* port : {"0", "7", "", "COM1"}) {
        EXPECT_EQ(Read(port), -3) << port;
        EXPECT_EQ(Library().Write(port, "1", "0101", "202403051420", "202403071230", "AB12", "1"), -3) << port;
    }
    // Injected results are used up in order, one per call: -9 goes to the write and 7 to the
    // erase, even though that names port 9.
    InjectResults("-9\n7\n");
    EXPECT_EQ(Write(), -9);
    EXPECT_EQ(Erase("9"), 7);
    EXPECT_FALSE(std::filesystem::exists(StateFile("card"))) << "an injected result writes no card";

    // Each row must give the same code through the bridge as the simulated encoder itself is
    // expected to give.
    for (const WriteCase& c : SimulatedWriteCases())
        EXPECT_EQ(Library().Write("1", c.counter, "0101", c.start, c.end, c.systemCode, c.flag), c.expected) << c.name;

    // Every call reached the DLL once, with its arguments, and one bridge served them all.
    const std::vector<std::string> calls = CallLines();
    // Eighteen calls come before the table: two without a card, two writes, two reads, two erases,
    // eight with refused ports and two with injected results.
    ASSERT_EQ(calls.size(), 18 + SimulatedWriteCases().size());
    // Index 2 is the first write, after the read and the erase without a card. The comparison
    // starts at the third column, the function's name, and ends with the result after "=".
    const std::vector<std::string> firstWrite = SplitText(calls[2], "\t");
    EXPECT_EQ(std::vector<std::string>(firstWrite.begin() + 2, firstWrite.end()),
              (std::vector<std::string>{"W03_Card", "3", "1", "0101", "202403051420", "202403071230", "AB12", "1",
                                        "=1"}));
    // Index 16 is the write with the injected -9, the first call after the sixteen before it.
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
    // Only the first erase takes the injected -9; the card is still there, so the second one
    // erases it and gives 1. With the write and the read that makes four logged calls.
    InjectResults("-9\n");
    EXPECT_EQ(Erase(), -9);
    EXPECT_EQ(Erase(), 1);
    EXPECT_EQ(CallLines().size(), 4u);
}

TEST_F(WineEncoderTest, TwoCallsInARowUseOneBridge)
{
    EXPECT_EQ(Read(), -2);
    // Taken after the first call, because no bridge for this test's configuration runs before it.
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
    // A killed child stays as a zombie until its parent reaps it, and signal 0 still succeeds on a
    // zombie, so state Z also counts as dead. The test does not reap it, as that is left to the
    // library's next call.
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

struct FaultCase {
    const char* name;
    const char* dll;
    // Written to the configuration as Timeout=, and the base of the limit on how long the failing
    // call may take.
    int timeoutSeconds;
    // The library call that meets the fault, made after the DLL has been configured.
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
        // The capture ends with this block, so later messages go to the usual standard error
        // again. A fault may print one line at most.
        TCapturedStderr errors(work.File("stderr"));
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_LE(errors.Lines().size(), 1u) << ReadFileBytes(work.File("stderr"));
    }
    // Ten seconds are allowed on top of the timeout for starting and ending Wine: the hanging DLL
    // with 2 seconds has to be given up within 12.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(c.timeoutSeconds + 10));
    // Counted before the next call, so a bridge that crashed or hung must already be gone and
    // reaped when the failing call returns.
    EXPECT_EQ(Bridges().size(), c.bridgeStays ? 1u : 0u);

    // The changed configuration makes the next call start a new bridge, also where the old one
    // survived the fault.
    UseDll("plain.dll");
    EXPECT_EQ(Write(), 1);
    EXPECT_EQ(Read(), 1);
}

// A bridge that dies during the call gives -1002, one that does not answer in time -1001, and a
// function the DLL lacks -1003. Only in the last case is the bridge still usable.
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
    // The log holds the write and the read; the erase between them failed without a line.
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
    // Runs after SetUp has written a working configuration and before the first call, so that no
    // bridge has been started with it. TearDown restores the environment variables changed here.
    GetParam().spoil(work);
    const auto start = steady_clock::now();
    TCapturedStderr errors(work.File("stderr"));
    EXPECT_EQ(Read(), -1000);
    EXPECT_EQ(Erase(), -1000) << "and again at the next call";
    // Covers both calls together: a failed start has to be reported promptly and not wait for the
    // 30 seconds set as the timeout.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
    const std::vector<std::string> lines = errors.Lines();
    // One line for each of the two failed calls, so a failure is neither silent nor repeated
    // within a call.
    ASSERT_EQ(lines.size(), 2u) << ReadFileBytes(work.File("stderr"));
    EXPECT_EQ(lines[0].rfind("libCardWR-wine: ", 0), 0u) << lines[0];
    EXPECT_TRUE(Bridges().empty());
    // No call log means that the DLL's functions were never reached.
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
                      // PATH is reduced to one empty folder, so `wine` is not found anywhere.
                      std::filesystem::create_directory(work.File("empty"));
                      ::setenv("PATH", work.File("empty").c_str(), 1);
                  }},
        StartCase{"MissingConfiguration",
                  [](const TempDir& work) { ::setenv("CARDWR_WINE_CONF", work.File("absent.conf").c_str(), 1); }},
        StartCase{"UnreadableConfiguration",
                  [](const TempDir& work) { ::setenv("CARDWR_WINE_CONF", work.Dir().c_str(), 1); }},
        StartCase{"PrefixCannotBeCreated",
                  [](const TempDir& work) {
                      // A folder cannot be made below a regular file, so creating the prefix fails
                      // even for root, which missing permissions would not ensure.
                      WriteFileBytes(work.File("plain-file"), "x");
                      WriteFileBytes(work.File("wine-encoder.conf"), "Library=" + RunDir + "plain.dll\nPrefix=" +
                                                                         work.File("plain-file/prefix") + "\n");
                  }}),
    RowName);

TEST_F(WineEncoderTest, TheCardGoesOverComOneToTheConfiguredDevice)
{
    // A pseudo-terminal stands in for the serial device: the DLL writes to the slave side and the
    // test reads from the master. O_NOCTTY keeps it from becoming the controlling terminal of the
    // test.
    const TOwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    // The slave side cannot be opened until access has been granted and the lock released.
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    const std::string device = ::ptsname(master.get());
    // Raw, so that the terminal passes the bytes on as the DLL wrote them.
    const TOwnedFd slave(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    // The slave stays open for the whole test, so the raw mode set here remains in force and the
    // master sees no hang-up when the DLL closes the port. Without raw mode the terminal could
    // alter the line ending.
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave.get(), &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &raw), 0);

    UseDll("com.dll", 30, "COM1=" + device + "\n");
    // Counter 4, flag 1 and port 1, the port that the configuration maps to the terminal.
    ASSERT_EQ(Write("4", "1", "1"), 1);
    const std::string expected = Card() + "\r\n";

    std::string received;
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    // The bytes may arrive in several pieces, so reading goes on until the expected length is
    // there. Each poll waits 100 ms at most, so the five-second limit is checked even if nothing
    // comes.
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
TEST_F(WineEncoderTest, SetUpWritesEverythingAndCheckReadsTheCard)
{
    namespace fs = std::filesystem;
    const std::string root = work.File("root");
    const std::string libraryDir = root + "/usr/lib/vardane-kx3-doorlock";
    fs::create_directories(libraryDir);
    fs::copy_file(RunDir + "libCardWR-wine.so", libraryDir + "/libCardWR-wine.so");
    fs::copy_file(RunDir + "cardwr-bridge.exe", libraryDir + "/cardwr-bridge.exe");
    // The prefix the tests share, instead of a new one that would take Wine many seconds.
    fs::create_directories(root + "/var/lib/vardane-kx3-doorlock");
    fs::create_directory_symlink(RunDir + "prefix", root + "/var/lib/vardane-kx3-doorlock/wine");
    ::unsetenv("CARDWR_WINE_CONF");
    // The assignments in front apply to this one command, and the shell fills in the current user.
    // The text ends with a space, ready for the arguments.
    const std::string command =
        "DOORLOCK_WINE_ROOT=" + root + " DOORLOCK_WINE_USER=$(id -un) " + RunDir + "doorlock-wine-encoder ";

    // The option 2=/dev/null has to come out as the line COM2=/dev/null; the timeout of 60 is
    // written without being asked for.
    const TCommandRun setup = RunCommand(command + "setup " + RunDir + "plain.dll --com 2=/dev/null");
    ASSERT_EQ(setup.exitCode, 0) << setup.output;
    EXPECT_EQ(ReadFileBytes(root + "/etc/vardane-kx3-doorlock/wine-encoder.conf"),
              "# The lock maker's encoder DLL, run through Wine by libCardWR-wine.so.\nLibrary=" + RunDir +
                  "plain.dll\nPrefix=" + root + "/var/lib/vardane-kx3-doorlock/wine\nCOM2=/dev/null\nTimeout=60\n");
    // Comparing resolved paths shows that the name the program loads now leads to the Wine
    // library.
    EXPECT_EQ(fs::canonical(libraryDir + "/libCardWR.so"), fs::canonical(libraryDir + "/libCardWR-wine.so"));
    const std::string dropIn =
        ReadFileBytes(root + "/etc/systemd/system/vardane-kx3-doorlock.service.d/wine-encoder.conf");
    // The service must admit x86 system calls besides the native ones. The line breaks on both
    // sides make the whole line match, not a part of a longer one.
    EXPECT_NE(dropIn.find("\nSystemCallArchitectures=native x86\n"), std::string::npos) << dropIn;

    const TCommandRun empty = RunCommand(command + "check");
    // With no card, check prints the code -2 and exits with 1; after PutCard it exits with 0 and
    // prints the card as well.
    EXPECT_EQ(empty.exitCode, 1) << empty.output;
    EXPECT_EQ(empty.output, "result: -2\n");
    const std::string card = "0101+1+202403051420+202403071230+1+1+2024-03-05 14:20:00";
    PutCard(card);
    const TCommandRun read = RunCommand(command + "check");
    EXPECT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(read.output, "result: 1\ncard: " + card + "\n");

    // A missing DLL argument and COM number 7 are errors of usage and give 2, while a well-formed
    // command naming an absent DLL gives 1.
    EXPECT_EQ(RunCommand(command + "setup").exitCode, 2);
    EXPECT_EQ(RunCommand(command + "setup " + RunDir + "absent.dll").exitCode, 1);
    EXPECT_EQ(RunCommand(command + "setup " + RunDir + "plain.dll --com 7=/dev/null").exitCode, 2);
}

// The program with libCardWR-wine.so as its encoder library: a bridge killed during a read
// fails that request only, and the next request is served by a new bridge.
TEST_F(WineEncoderTest, TheProgramServesTheNextRequestAfterTheBridgeDiedMidCall)
{
    TProgramFolder folder;
    // The Wine library takes the file name of the program's encoder library, and the bridge goes
    // beside it, where the library looks for it.
    std::filesystem::remove(folder.Dir + "libCardWR.so");
    std::filesystem::copy_file(RunDir + "libCardWR-wine.so", folder.Dir + "libCardWR.so");
    std::filesystem::copy_file(RunDir + "cardwr-bridge.exe", folder.Dir + "cardwr-bridge.exe");
    std::filesystem::create_directories(folder.EncoderState());
    // A card has to be there from the start, as a read without one would fail and the replies
    // could not be told apart.
    WriteFileBytes(folder.EncoderState() + "/card", "0101+1+202403051420+202403071230+1+1+2024-03-05 14:20:00\n");

    TChildProcess program;
    const int port = FreeLoopbackPort();
    // Each call takes 1500 ms in the encoder. The kill comes after 1500 / 3 = 500 ms, which leaves
    // about a second before the read would have finished.
    const int delayMs = 1500;
    folder.Start(program, port, delayMs);
    const std::string readCard = "<Request type=\"ReadCard\"><RequestID>r</RequestID></Request>";
    const std::string ok = "<ResultCode>200</ResultCode>";
    // Starting Wine takes time, so this read gets it done first; otherwise the kill below could
    // hit a bridge that is still starting.
    EXPECT_NE(ExchangeLoopback(port, readCard).find(ok), std::string::npos) << "the first read starts the bridge";

    // Written by the request's thread and read only after join, so it needs no lock.
    std::string failedReply;
    std::thread request([&] { failedReply = ExchangeLoopback(port, readCard); });
    // Well inside the call's delay: the bridge runs already, so the request is at the DLL.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs / 3));
    const std::vector<pid_t> bridges = ChildrenOf(program.Pid());
    ASSERT_EQ(bridges.size(), 1u);
    ::kill(bridges[0], SIGKILL);
    request.join();
    EXPECT_NE(failedReply.find("<ResultCode>500</ResultCode>"), std::string::npos) << failedReply;

    // The limit shows that the failed request did not keep later ones waiting; it includes the
    // start of a new bridge.
    const auto start = steady_clock::now();
    EXPECT_NE(ExchangeLoopback(port, readCard).find(ok), std::string::npos) << "the request lock is free";
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15));

    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Dir))
        if (entry.path().extension() == ".LOG")
            log += ReadFileBytes(entry.path().string());
    // The log is in GBK, so the text is converted before the search. Exactly one entry is
    // expected, since the reads before and after the kill succeeded.
    EXPECT_EQ(Occurrences(log, Gbk("读卡失败-1002")), 1u);
    // The program must still end normally on SIGTERM after losing a bridge.
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

} // namespace

} // namespace doorlock

// libCardWR-wine.so: the encoder library's three functions, each forwarded to the lock
// maker's Windows DLL through cardwr-bridge.exe, which runs under Wine beside this library.
// The bridge is started at the first call and kept for the next ones; one that has died is
// started again at the next call, one that runs past Timeout is killed. Each failure of the
// bridge itself gives its code (BridgeProtocol.h) and one line on standard error saying why.
// One Wine works on a prefix at a time: every start and every call holds a lock on a file in
// the prefix, also against other programs (doorlock-wine-encoder check). When the library is
// unloaded (at the program's exit) it ends its bridge and the prefix's Wine server, so no Wine
// process outlives the program.
#include "encoder/CardWRUnit.h"
#include "encoder/wine/BridgeProtocol.h"
#include "encoder/wine/WineConfigUnit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The helpers are compiled into this library rather than linked, as in the simulated encoder:
// hidden visibility keeps the copies private to it.
#include "platform/PosixUnit.cpp"
#include "encoder/wine/WineConfigUnit.cpp"

#define CARDWR_EXPORT extern "C" __attribute__((visibility("default")))

extern char** environ;

namespace doorlock {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// The least time the start of the bridge is given, when no watchdog asks for less.
constexpr int StartSeconds = 30;
// Each connection to the bridge's port must say its hello within this time: the port can be
// seen by every local user, and a stranger's silent connection must not hold up the start.
constexpr std::chrono::milliseconds HelloTime{1000};
// Connections waiting for their hello at once; the oldest is dropped beyond that.
constexpr size_t MaxWaitingConnections = 16;
// The start and the call each get at most this share of the service manager's watchdog
// interval, so that a hung start or call ends with its code before the watchdog kills the
// program (the server stops its pings once a card operation has run half the interval).
constexpr int WatchdogSharePercent = 40;
// The time the Wine server of the prefix is given to end with the bridge.
constexpr std::chrono::seconds ShutdownTime{10};
// The time a Wine server is given to end by itself after its last program.
constexpr std::chrono::seconds ServerEndTime{3};
// The file in the prefix that every start and call locks.
constexpr const char* PrefixLockFile = "cardwr-bridge.lock";

void Complain(const std::string& why)
{
    std::fprintf(stderr, "libCardWR-wine: %s\n", why.c_str());
}

// A Linux path as Wine's drive Z: (the whole file system) shows it.
std::string WindowsPath(const std::string& path)
{
    std::string windows = "Z:" + path;
    for (char& c : windows)
        if (c == '/')
            c = '\\';
    return windows;
}

// The folder of this library: cardwr-bridge.exe lies beside it.
std::string LibraryDirectory()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&WindowsPath), &info) == 0 || !info.dli_fname)
        return "";
    return fs::absolute(info.dli_fname).parent_path().string();
}

std::string RandomToken()
{
    unsigned char bytes[CARDWR_BRIDGE_TOKEN_LENGTH / 2];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

int MillisecondsUntil(steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The service manager's watchdog interval (WATCHDOG_USEC, meant for this process when
// WATCHDOG_PID is absent or names it); nothing without one.
std::optional<std::chrono::microseconds> WatchdogInterval()
{
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !*usec)
        return std::nullopt;
    if (const char* owner = std::getenv("WATCHDOG_PID"); owner && *owner && std::atol(owner) != ::getpid())
        return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    if (*end != 0 || value == 0)
        return std::nullopt;
    return std::chrono::microseconds(value);
}

// How long the start of the bridge and one call may take.
struct TTimes {
    std::chrono::milliseconds Start, Call;
};

TTimes TimesFor(const TWineConfig& config)
{
    using std::chrono::milliseconds;
    // Wine takes a second or two to start, and many more the first time, when it creates the
    // prefix: the start has at least StartSeconds, whatever Timeout says of a call.
    TTimes times{std::chrono::seconds(std::max(config.TimeoutSeconds, StartSeconds)),
                 std::chrono::seconds(config.TimeoutSeconds)};
    if (const auto watchdog = WatchdogInterval()) {
        const auto share =
            std::max(std::chrono::duration_cast<milliseconds>(*watchdog * WatchdogSharePercent / 100), milliseconds(1));
        times.Start = std::min(times.Start, share);
        times.Call = std::min(times.Call, share);
    }
    return times;
}

std::string SecondsText(std::chrono::milliseconds time)
{
    const long long ms = time.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
        text += fraction;
        while (text.back() == '0')
            text.pop_back();
    }
    return text + " s";
}

// An exclusive lock on the prefix's lock file, held while it lives.
class TPrefixLock {
public:
    // Waits for the lock until the deadline; Held() tells whether it came.
    TPrefixLock(const std::filesystem::path& prefix, steady_clock::time_point deadline)
        : file(::open((prefix / PrefixLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (!file)
            return;
        while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || steady_clock::now() >= deadline) {
                file.reset();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool Held() const { return static_cast<bool>(file); }

private:
    TOwnedFd file; // closing it releases the lock
};

enum class TWait { Done, TimedOut, Closed };

// Reads exactly size bytes before the deadline.
TWait ReceiveExactly(int socket, void* data, size_t size, steady_clock::time_point deadline)
{
    char* next = static_cast<char*>(data);
    while (size > 0) {
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, MillisecondsUntil(deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0)
            return TWait::TimedOut;
        const ssize_t n = ::recv(socket, next, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return TWait::Closed;
        next += n;
        size -= static_cast<size_t>(n);
    }
    return TWait::Done;
}

void AppendInt(std::string& out, uint32_t value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string EncodeCall(int function, const std::string& directory, const std::vector<const char*>& args)
{
    std::string payload(1, static_cast<char>(function));
    const auto addText = [&payload](const char* text) {
        payload += text ? '\1' : '\0';
        if (text) {
            AppendInt(payload, static_cast<uint32_t>(std::strlen(text)));
            payload += text;
        }
    };
    addText(directory.c_str());
    for (const char* arg : args)
        addText(arg);
    std::string frame;
    AppendInt(frame, static_cast<uint32_t>(payload.size()));
    return frame + payload;
}

// The environment of the bridge: this process's, with Wine's settings and the bridge's own
// variables put in.
std::vector<std::string> BridgeEnvironment(const std::vector<std::string>& own)
{
    std::vector<std::string> environment;
    bool hasDebug = false, hasOverrides = false;
    for (char** entry = environ; *entry; ++entry) {
        const std::string assignment = *entry;
        const std::string name = assignment.substr(0, assignment.find('='));
        // The service manager's notification settings are this program's, not Wine's.
        if (name == "WINEPREFIX" || name.rfind("CARDWR_BRIDGE_", 0) == 0 || name == "NOTIFY_SOCKET" ||
            name.rfind("WATCHDOG_", 0) == 0)
            continue;
        hasDebug = hasDebug || name == "WINEDEBUG";
        hasOverrides = hasOverrides || name == "WINEDLLOVERRIDES";
        environment.push_back(assignment);
    }
    // Wine's own messages would fill the service's journal.
    if (!hasDebug)
        environment.emplace_back("WINEDEBUG=-all");
    // A new prefix would otherwise offer to download Mono and Gecko, and Wine would start its
    // desktop menu builder beside every first process: no encoder needs either.
    if (!hasOverrides)
        environment.emplace_back("WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d");
    environment.insert(environment.end(), own.begin(), own.end());
    return environment;
}

// Starts `wine` (or another program of Wine's) with the arguments, standard input and output
// on /dev/null; the process id, or -1 with errno's text in error.
pid_t SpawnWine(const std::vector<std::string>& args, const std::vector<std::string>& environment, std::string& error,
                const char* program = "wine")
{
    std::vector<char*> argv{const_cast<char*>(program)}, envp;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string& assignment : environment)
        envp.push_back(const_cast<char*>(assignment.c_str()));
    envp.push_back(nullptr);
    // The DLL may print: its output must not reach the program's. Nor may Wine's: the
    // processes Wine starts beside the bridge outlive it and would hold the program's
    // standard error open (a pipe to a service manager or a test runner).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = std::strerror(spawned);
        return -1;
    }
    return pid;
}

// Waits for a process until the deadline, then kills it; true when it exited with 0.
bool WaitForExit(pid_t pid, steady_clock::time_point deadline)
{
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A connection to the bridge's port that has not said its whole hello yet.
struct TGreeting {
    TOwnedFd Connection;
    steady_clock::time_point Deadline;
    std::string Hello;
};

constexpr size_t HelloSize = CARDWR_BRIDGE_TOKEN_LENGTH + sizeof(int32_t);

// Reads what has come of a greeting's hello; false when the connection is closed.
bool ReadGreeting(TGreeting& greeting)
{
    char buffer[HelloSize];
    const ssize_t n = ::recv(greeting.Connection.get(), buffer, HelloSize - greeting.Hello.size(), MSG_DONTWAIT);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    greeting.Hello.append(buffer, static_cast<size_t>(n));
    return true;
}

// The one bridge of this library, for every thread of the process: its state is the state
// of the library, and its lock makes the calls go to the DLL one at a time.
class TBridge {
public:
    // At unloading, also at the program's exit: the bridge ends, and with it every Wine
    // process of the prefix, the Wine server and the services it started included.
    ~TBridge()
    {
        try {
            const std::lock_guard<std::mutex> guard(lock);
            // A call of another program on the prefix ends first, as long as a call may take.
            std::optional<TPrefixLock> prefixLock;
            if (!usedPrefix.empty())
                prefixLock.emplace(usedPrefix, steady_clock::now() + ShutdownTime);
            Stop();
        } catch (const std::exception& error) {
            Complain(error.what());
        }
    }

    // Nothing is thrown across the C boundary: a failure of this side (no memory, a path
    // that cannot be made absolute) is one the bridge cannot be started with.
    int Call(int function, const std::vector<const char*>& args) noexcept
    {
        try {
            const std::lock_guard<std::mutex> guard(lock);
            return CallLocked(function, args);
        } catch (const std::exception& error) {
            Complain(error.what());
            return CARDWR_NOT_STARTED;
        }
    }

private:
    int CallLocked(int function, const std::vector<const char*>& args)
    {
        const std::string path = WineConfigPath();
        const std::optional<std::string> text = ReadWineConfigText(path);
        if (!text) {
            Complain("cannot read the configuration " + path);
            Stop();
            return CARDWR_NOT_STARTED;
        }
        const TWineConfig config = ParseWineConfig(*text);
        const TTimes times = TimesFor(config);
        std::error_code error;
        const fs::path directory = fs::current_path(error);
        if (error) {
            Complain("cannot find the current directory");
            return CARDWR_NOT_STARTED;
        }
        const fs::path prefix = directory / config.Prefix;
        // Wine creates a prefix whose folder is missing; one that cannot be made fails here
        // with a clear reason instead of inside Wine.
        fs::create_directories(prefix, error);
        if (error) {
            Complain("cannot create the Wine prefix " + prefix.string() + ": " + error.message());
            return CARDWR_NOT_STARTED;
        }
        // Waiting for another program's Wine on the prefix is part of the start's time.
        const auto startDeadline = steady_clock::now() + times.Start;
        const TPrefixLock prefixLock(prefix, startDeadline);
        if (!prefixLock.Held()) {
            Complain("the Wine prefix " + prefix.string() + " stayed locked by another program for " +
                     SecondsText(times.Start));
            return CARDWR_NOT_STARTED;
        }
        // A changed configuration takes effect at the next call.
        if (pid > 0 && (*text != configText || !Alive()))
            Stop();
        if (pid <= 0) {
            const int started = Start(config, directory, prefix, startDeadline);
            if (started != 1)
                return started;
            configText = *text;
        }
        if (!SendAll(channel.get(), EncodeCall(function, WindowsPath(directory.string()), args))) {
            Complain("the bridge has gone away");
            Stop();
            return CARDWR_BRIDGE_DIED;
        }
        int32_t result = 0;
        switch (ReceiveExactly(channel.get(), &result, sizeof result, steady_clock::now() + times.Call)) {
        case TWait::Done: return result;
        case TWait::TimedOut:
            Complain("the call ran past " + SecondsText(times.Call) + "; the bridge is killed");
            Stop();
            return CARDWR_TIMED_OUT;
        case TWait::Closed: break;
        }
        Complain("the bridge ended during the call");
        Stop();
        return CARDWR_BRIDGE_DIED;
    }

    // An idle bridge sends nothing, so a connection with something to read has been closed.
    bool Alive()
    {
        pollfd ready{channel.get(), POLLIN, 0};
        return Running() && ::poll(&ready, 1, 0) == 0;
    }

    // Whether the bridge's process runs; one that has ended is reaped here.
    bool Running()
    {
        if (pid <= 0)
            return false;
        if (::waitpid(pid, nullptr, WNOHANG) == 0)
            return true;
        pid = -1;
        return false;
    }

    // Ends the bridge and every Wine process of its prefix.
    void Stop()
    {
        channel.reset();
        const bool running = Running();
        if (!usedPrefix.empty())
            EndWine(running);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so the wait ends soon; a signal handler of the
            // program may still interrupt it once.
            if (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
                ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    // Ends the Wine server of the prefix the bridge ran in, and with it every Wine process of
    // the prefix (winedevice.exe and the other services), with `wineserver -k` while the
    // bridge still runs. Wine's server ends by itself when the last program on it has ended,
    // and a kill in the middle of that would leave its services behind, orphaned: so after a
    // bridge that has ended, the server is first given time to end by itself
    // (`wineserver -w`), and killed only when it does not.
    void EndWine(bool bridgeRunning)
    {
        const auto deadline = steady_clock::now() + ShutdownTime;
        std::string spawnError;
        if (!bridgeRunning) {
            const pid_t waiter = SpawnWine({"-w"}, usedEnvironment, spawnError, "wineserver");
            if (waiter > 0)
                WaitForExit(waiter, std::min(deadline, steady_clock::now() + ServerEndTime));
        }
        // Its exit code says only whether a server ran.
        const pid_t ender = SpawnWine({"-k"}, usedEnvironment, spawnError, "wineserver");
        if (ender < 0)
            Complain("cannot end the Wine server of the prefix " + usedPrefix.string() + ": " + spawnError);
        else
            WaitForExit(ender, deadline);
        usedPrefix.clear();
    }

    // From now on a Wine server may run for the prefix, which unloading ends.
    void StartedWineOn(const fs::path& prefix)
    {
        usedPrefix = prefix;
        usedEnvironment = BridgeEnvironment({"WINEPREFIX=" + prefix.string()});
    }

    // Maps COM1 ... COM6 to the configured devices in the prefix, both ways Wine knows: the
    // registry's port list, which Wine reads when it starts a prefix's services and then
    // rewrites the links from, and the links in dosdevices/, which a running Wine follows.
    // Without a configured port there is nothing to do and no time spent.
    bool MapPorts(const TWineConfig& config, const fs::path& prefix, const std::vector<std::string>& environment,
                  steady_clock::time_point deadline)
    {
        std::string ports;
        for (size_t i = 0; i < config.Com.size(); ++i)
            if (!config.Com[i].empty())
                ports += "\"COM" + std::to_string(i + 1) + "\"=\"" + config.Com[i] + "\"\r\n";
        if (ports.empty())
            return true;
        std::error_code error;
        const fs::path devices = prefix / "dosdevices";
        fs::create_directories(devices, error);
        const fs::path registry = prefix / "cardwr-ports.reg";
        const TOwnedFd file(::open(registry.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (error || !file ||
            !WriteAll(file.get(), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n" + ports)) {
            Complain("cannot write the ports into the Wine prefix " + prefix.string());
            return false;
        }
        std::string spawnError;
        const pid_t importer = SpawnWine({"reg", "import", WindowsPath(registry.string())}, environment, spawnError);
        if (importer > 0)
            StartedWineOn(prefix);
        if (importer < 0 || !WaitForExit(importer, deadline)) {
            Complain("cannot enter the COM ports into the Wine prefix " + prefix.string());
            return false;
        }
        for (size_t i = 0; i < config.Com.size(); ++i) {
            if (config.Com[i].empty())
                continue;
            const fs::path link = devices / ("com" + std::to_string(i + 1));
            fs::remove(link, error);
            fs::create_symlink(config.Com[i], link, error);
            if (error) {
                Complain("cannot map COM" + std::to_string(i + 1) + " to " + config.Com[i] + ": " + error.message());
                return false;
            }
        }
        return true;
    }

    int Start(const TWineConfig& config, const fs::path& directory, const fs::path& prefix,
              steady_clock::time_point deadline)
    {
        if (config.Library.empty()) {
            Complain("no Library= in " + WineConfigPath());
            return CARDWR_NOT_STARTED;
        }
        const fs::path library = fs::absolute(directory / config.Library);
        if (::access(library.c_str(), R_OK) != 0) {
            Complain("cannot read the DLL " + library.string() + ": " + std::strerror(errno));
            return CARDWR_NOT_STARTED;
        }
        const std::string bridge = LibraryDirectory() + "/cardwr-bridge.exe";
        if (::access(bridge.c_str(), R_OK) != 0) {
            Complain("cannot find " + bridge);
            return CARDWR_NOT_STARTED;
        }

        // The bridge connects to a port of the loopback interface that only this library
        // listens on, and proves with the token that it is the bridge started here.
        TOwnedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const std::string token = RandomToken();
        if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 16) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 || token.empty()) {
            Complain(std::string("cannot listen for the bridge: ") + std::strerror(errno));
            return CARDWR_NOT_STARTED;
        }

        const std::vector<std::string> environment = BridgeEnvironment(
            {"WINEPREFIX=" + prefix.string(), "CARDWR_BRIDGE_PORT=" + std::to_string(ntohs(address.sin_port)),
             "CARDWR_BRIDGE_TOKEN=" + token, "CARDWR_BRIDGE_LIBRARY=" + WindowsPath(library.string())});
        if (!MapPorts(config, prefix, environment, deadline))
            return CARDWR_NOT_STARTED;
        std::string spawnError;
        pid = SpawnWine({bridge}, environment, spawnError);
        if (pid < 0) {
            Complain("cannot start wine: " + spawnError);
            return CARDWR_NOT_STARTED;
        }
        StartedWineOn(prefix);

        int32_t status = 0;
        switch (AcceptBridge(listener.get(), token, deadline, status)) {
        case TWait::Done: break;
        case TWait::Closed:
            pid = -1;
            Complain("wine ended before the bridge was ready");
            Stop();
            return CARDWR_NOT_STARTED;
        case TWait::TimedOut:
            Complain("the bridge did not start within " + SecondsText(TimesFor(config).Start));
            Stop();
            return CARDWR_NOT_STARTED;
        }
        if (status != 1) {
            Complain("the bridge cannot load the DLL " + library.string());
            Stop();
            return CARDWR_NOT_STARTED;
        }
        // Each request is one small write that the bridge waits for: send it at once.
        const int noDelay = 1;
        ::setsockopt(channel.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        return 1;
    }

    // Takes connections on the listener until one says the bridge's hello (the token and its
    // status), which becomes the channel. Every connection gets HelloTime for its hello while
    // others are taken, and one that says something else, or nothing in time, is closed: a
    // stranger's connection costs the real bridge nothing. Closed when Wine ended first.
    TWait AcceptBridge(int listener, const std::string& token, steady_clock::time_point deadline, int32_t& status)
    {
        std::vector<TGreeting> greetings;
        while (steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                return TWait::Closed;
            std::vector<pollfd> ready{{listener, POLLIN, 0}};
            auto wake = std::min(deadline, steady_clock::now() + std::chrono::milliseconds(50));
            for (const TGreeting& greeting : greetings) {
                ready.push_back({greeting.Connection.get(), POLLIN, 0});
                wake = std::min(wake, greeting.Deadline);
            }
            const int polled = ::poll(ready.data(), ready.size(), MillisecondsUntil(wake));
            if (polled < 0 && errno != EINTR)
                return TWait::TimedOut;
            const auto now = steady_clock::now();
            // The greetings first: the one that completes its hello may be the bridge.
            for (size_t i = 0; polled > 0 && i < greetings.size(); ++i) {
                TGreeting& greeting = greetings[i];
                if (ready[i + 1].revents == 0)
                    continue;
                if (!ReadGreeting(greeting)) {
                    greeting.Connection.reset();
                    continue;
                }
                if (greeting.Hello.size() < HelloSize)
                    continue;
                if (token.compare(0, token.size(), greeting.Hello, 0, CARDWR_BRIDGE_TOKEN_LENGTH) != 0) {
                    greeting.Connection.reset(); // not our bridge
                    continue;
                }
                std::memcpy(&status, greeting.Hello.data() + CARDWR_BRIDGE_TOKEN_LENGTH, sizeof status);
                channel = std::move(greeting.Connection);
                return TWait::Done;
            }
            // Closed, wrong or silent past their time: gone.
            std::erase_if(greetings, [now](const TGreeting& greeting) {
                return !greeting.Connection || now >= greeting.Deadline;
            });
            if (polled > 0 && (ready[0].revents & POLLIN) != 0) {
                TOwnedFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                if (connection) {
                    if (greetings.size() >= MaxWaitingConnections)
                        greetings.erase(greetings.begin());
                    greetings.push_back({std::move(connection), now + HelloTime, {}});
                }
            }
        }
        return TWait::TimedOut;
    }

    std::mutex lock;
    pid_t pid = -1;
    TOwnedFd channel;
    std::string configText; // the configuration the running bridge was started with
    // The prefix of the last bridge and the environment for Wine's programs on it.
    fs::path usedPrefix;
    std::vector<std::string> usedEnvironment;
};

TBridge& Bridge()
{
    static TBridge bridge;
    return bridge;
}

} // namespace
} // namespace doorlock

using namespace doorlock; // the exported functions below are C entry points

CARDWR_EXPORT int W03_Card(const char* port, const char* counter, const char* roomNo, const char* start,
                           const char* end, const char* systemCode, const char* newCardFlag)
{
    return Bridge().Call(CARDWR_BRIDGE_W03, {port, counter, roomNo, start, end, systemCode, newCardFlag});
}

CARDWR_EXPORT int R03_Card(const char* port)
{
    return Bridge().Call(CARDWR_BRIDGE_R03, {port});
}

CARDWR_EXPORT int L03_Card(const char* port)
{
    return Bridge().Call(CARDWR_BRIDGE_L03, {port});
}

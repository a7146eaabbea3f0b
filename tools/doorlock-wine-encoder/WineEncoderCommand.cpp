// doorlock-wine-encoder: sets the lock maker's Windows encoder library up for the service
// (configuration, Wine prefix, the encoder library alternative, the unit's drop-in) and reads
// one card through it to check the whole chain: through the running service when there is
// one, so that no second Wine works on the service's prefix, else through the library here.
//
// Every path lies below $DOORLOCK_WINE_ROOT (default: the real root), so that it can be tried
// on a copy of the system; $CARDWR_WINE_CONF names the configuration file as it does for the
// library, and $DOORLOCK_WINE_USER the service user (default doorlock).
#include "encoder/CardWRUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/PosixUnit.h"
#include "config/SettingsValueUnit.h"
#include "platform/ProfileFileUnit.h"
#include "protocols/xml/DoorlockClientUnit.h"
#include "encoder/wine/BridgeProtocol.h"
#include "encoder/wine/WineConfigUnit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace doorlock {
namespace {

namespace fs = std::filesystem;

// The Timeout that setup writes, in seconds.
constexpr int SetupTimeoutSeconds = 10;

const char* const Usage = "usage: doorlock-wine-encoder setup DLL [--com N=DEVICE]...\n"
                          "       doorlock-wine-encoder check [--port N]\n";

std::string Env(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string Root()
{
    return Env("DOORLOCK_WINE_ROOT", "");
}

std::string ServiceUser()
{
    return Env("DOORLOCK_WINE_USER", "doorlock");
}

std::string ConfigPath()
{
    return Env("CARDWR_WINE_CONF", Root() + "/etc/vardane-kx3-doorlock/wine-encoder.conf");
}

std::string DataDir()
{
    return Root() + "/var/lib/vardane-kx3-doorlock";
}

std::string LibraryDir()
{
    return Root() + "/usr/lib/vardane-kx3-doorlock";
}

std::string CurrentUser()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "";
}

// Runs a command and waits for it; true when it exits with 0. This program has no signal
// handlers, so the wait is never interrupted. A quiet command's output goes to /dev/null: Wine
// leaves processes running beside a prefix that would hold this command's output open.
bool Run(const std::vector<std::string>& command, bool quiet = false)
{
    std::vector<char*> argv;
    for (const std::string& arg : command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::cerr << "doorlock-wine-encoder: cannot run " << command[0] << "\n";
        return false;
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The command as the service user: as it is when this is that user already.
std::vector<std::string> AsServiceUser(std::vector<std::string> command)
{
    if (CurrentUser() == ServiceUser())
        return command;
    command.insert(command.begin(), {"runuser", "-u", ServiceUser(), "--"});
    return command;
}

// Creates the missing folders of the path with mode 0755, whatever the umask.
bool MakeFolders(const fs::path& folder)
{
    if (folder.empty() || fs::is_directory(folder))
        return true;
    if (!MakeFolders(folder.parent_path()))
        return false;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    return ::chmod(folder.c_str(), 0755) == 0;
}

// Through a temporary file and a rename, so that a reader never sees half of it; the file
// gets the mode given, whatever the umask.
bool WriteFileAtomically(const fs::path& file, const std::string& text, mode_t mode)
{
    const fs::path temporary = file.string() + ".new";
    bool written = MakeFolders(file.parent_path());
    if (written) {
        const TOwnedFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
        written = out && ::fchmod(out.get(), mode) == 0 && WriteAll(out.get(), text) && ::fsync(out.get()) == 0;
    }
    if (!written) {
        std::cerr << "doorlock-wine-encoder: cannot write " << temporary.string() << ": " << std::strerror(errno)
                  << "\n";
        return false;
    }
    std::error_code error;
    fs::rename(temporary, file, error);
    if (error)
        std::cerr << "doorlock-wine-encoder: cannot write " << file.string() << ": " << error.message() << "\n";
    return !error;
}

// Why the service cannot see the DLL, or nothing when it can: the unit hides the home folders
// (ProtectHome=yes) and gives the service a /tmp and /var/tmp of its own (PrivateTmp=yes).
std::optional<std::string> HiddenFromService(const fs::path& dll)
{
    static const std::array<std::pair<const char*, const char*>, 5> hidden{{
        {"/home", "ProtectHome=yes"},
        {"/root", "ProtectHome=yes"},
        {"/run/user", "ProtectHome=yes"},
        {"/tmp", "PrivateTmp=yes"},
        {"/var/tmp", "PrivateTmp=yes"},
    }};
    std::error_code error;
    // Where a link leads counts, not where it stands.
    fs::path real = fs::weakly_canonical(dll, error);
    if (error)
        real = dll.lexically_normal();
    for (const fs::path& path : {dll.lexically_normal(), real})
        for (const auto& [folder, setting] : hidden) {
            const fs::path top(folder);
            const auto [end, _] = std::mismatch(top.begin(), top.end(), path.begin(), path.end());
            if (end == top.end())
                return "the service cannot see " + path.string() + ": its unit hides " + folder + " (" + setting +
                       "); put the DLL under /opt or /usr/local";
        }
    return std::nullopt;
}

// What the service's sandbox must allow for Wine, and nothing more: every other setting of the
// unit holds for Wine as it is (tests/service/ issues a card through the bridge under the
// packaged unit with this drop-in).
const char* const DropIn =
    "# Written by doorlock-wine-encoder setup: what Wine needs under the service's sandbox to run\n"
    "# the lock maker's 32-bit encoder DLL through cardwr-bridge.exe, and nothing more.\n"
    "[Service]\n"
    "# The bridge and the DLL are 32-bit code: Wine's 32-bit loader makes x86 system calls.\n"
    "SystemCallArchitectures=\n"
    "SystemCallArchitectures=native x86\n"
    "# Wine sets up the 32-bit code and data segments of Windows programs with modify_ldt, which\n"
    "# the service's system call filter leaves out.\n"
    "SystemCallFilter=modify_ldt\n"
    "# Wine loads Windows programs and DLLs itself: it maps their sections and then makes the code\n"
    "# executable with mprotect, which MemoryDenyWriteExecute=yes refuses (Wine cannot even start\n"
    "# its wineboot then).\n"
    "MemoryDenyWriteExecute=no\n";

// The Wine programs of setup as the service user, on the prefix, as the library runs them.
std::vector<std::string> WineCommand(const std::string& prefix, std::vector<std::string> command)
{
    command.insert(command.begin(), {"env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all",
                                     "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"});
    return AsServiceUser(command);
}

int Setup(const std::vector<std::string>& args)
{
    if (args.empty() || args[0].rfind("--", 0) == 0) {
        std::cerr << Usage;
        return 2;
    }
    // What setup makes (the prefix by Wine, as the service user) is never writable by others,
    // whatever root's umask; the files written here get their modes explicitly.
    ::umask(027);
    std::error_code error;
    const fs::path dll = fs::absolute(args[0], error);
    if (const std::optional<std::string> why = error ? std::nullopt : HiddenFromService(dll)) {
        std::cerr << "doorlock-wine-encoder: " << *why << "\n";
        return 1;
    }
    if (error || ::access(dll.c_str(), R_OK) != 0 || !fs::is_regular_file(dll, error)) {
        std::cerr << "doorlock-wine-encoder: cannot read the DLL " << args[0] << "\n";
        return 1;
    }
    std::string comLines;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& value = i + 1 < args.size() ? args[i + 1] : "";
        if (args[i] != "--com" || value.size() < 3 || value[0] < '1' || value[0] > '6' || value[1] != '=') {
            std::cerr << Usage;
            return 2;
        }
        comLines += "COM" + value.substr(0, 1) + "=" + value.substr(2) + "\n";
        ++i;
    }

    const std::string prefix = DataDir() + "/wine";
    // A call's time fits the service's watchdog (WatchdogSec=30s): a hung DLL ends with -1001
    // long before the watchdog would kill the service.
    const std::string config = "# The lock maker's encoder DLL, run through Wine by libCardWR-wine.so.\n"
                               "Library=" +
                               dll.string() +
                               "\n"
                               "Prefix=" +
                               prefix + "\n" + comLines + "Timeout=" + std::to_string(SetupTimeoutSeconds) + "\n";
    if (!WriteFileAtomically(ConfigPath(), config, 0644))
        return 1;
    std::cout << "wrote " << ConfigPath() << "\n";

    // Wine insists that the prefix belongs to the user who runs it: the service's, which
    // also owns the data directory. The prefix is brought up to this Wine's version here
    // (wineboot -u), so that the service never meets that long update at its first call; the
    // Wine server ends once the prefix is written out, and is ended when it does not.
    const bool prepared = Run(AsServiceUser({"mkdir", "-p", prefix})) &&
                          Run(WineCommand(prefix, {"wine", "wineboot", "-u"}), true) &&
                          Run(WineCommand(prefix, {"timeout", "120", "wineserver", "-w"}), true);
    Run(WineCommand(prefix, {"wineserver", "-k"}), true);
    if (!prepared) {
        std::cerr << "doorlock-wine-encoder: cannot prepare the Wine prefix " << prefix << " as " << ServiceUser()
                  << "\n";
        return 1;
    }
    std::cout << "prepared the Wine prefix " << prefix << " as " << ServiceUser() << "\n";

    std::vector<std::string> alternatives{"update-alternatives"};
    if (!Root().empty())
        alternatives.insert(alternatives.end(), {"--altdir", Root() + "/etc/alternatives", "--admindir",
                                                 Root() + "/var/lib/dpkg/alternatives"});
    alternatives.insert(alternatives.end(), {"--install", LibraryDir() + "/libCardWR.so", "vardane-kx3-doorlock-cardwr",
                                             LibraryDir() + "/libCardWR-wine.so", "50"});
    if (!Run(alternatives)) {
        std::cerr << "doorlock-wine-encoder: cannot register libCardWR-wine.so with update-alternatives\n";
        return 1;
    }
    std::cout << "registered " << LibraryDir() << "/libCardWR-wine.so as vardane-kx3-doorlock-cardwr\n";

    const std::string dropIn = Root() + "/etc/systemd/system/vardane-kx3-doorlock.service.d/wine-encoder.conf";
    if (!WriteFileAtomically(dropIn, DropIn, 0644))
        return 1;
    std::cout << "wrote " << dropIn << "\n";
    if (Root().empty() && fs::exists("/run/systemd/system"))
        Run({"systemctl", "daemon-reload"});
    std::cout << "now restart the service: systemctl restart vardane-kx3-doorlock\n";
    return 0;
}

// The bytes of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The door-lock port of the service on the data directory: [SysOption] DoorlockPortNo of its
// Option.ini, 8886 when absent, as the server reads it. Below a root of one's own, a data
// directory without Option.ini has no service.
std::optional<int> ServicePort()
{
    const std::string file = DataDir() + "/Option.ini";
    const std::optional<std::string> value = ReadSettingsValue(TProfileFile(file), SettingsKeys::DoorlockPortNo);
    if (!value)
        return Root().empty() || fs::exists(file) ? std::optional<int>(8886) : std::nullopt;
    const std::optional<int32_t> port = ParseSettingsInteger(*value);
    return port && *port > 0 && *port < 65536 ? *port : 8886;
}

// The service's log of today (yyyymmdd.LOG in the data directory).
std::string ServiceLogFile()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char name[16];
    std::strftime(name, sizeof name, "%Y%m%d", &local);
    return DataDir() + "/" + name + ".LOG";
}

// The result code of the encoder library in the service's log after offset: the number right
// after its last "read failed" (the driver's line; the desk's own line has none), or nothing.
std::optional<int> FailureCodeInLog(const std::string& file, size_t offset)
{
    static const std::string failed = Utf8ToCp936("读卡失败");
    const std::string log = ReadWholeFile(file);
    std::optional<int> code;
    for (size_t at = log.find(failed, offset); at != std::string::npos; at = log.find(failed, at + 1)) {
        const char* digits = log.c_str() + at + failed.size();
        if (*digits != '-' && (*digits < '0' || *digits > '9'))
            continue;
        char* end = nullptr;
        const long number = std::strtol(digits, &end, 10);
        if (end != digits)
            code = static_cast<int>(number);
    }
    return code;
}

// One ReadCard request to the service on this machine, which reads the card through its own
// bridge; nothing when no service listens there, so that the card is read here instead.
std::optional<int> CheckThroughService()
{
    const std::optional<int> servicePort = ServicePort();
    if (!servicePort)
        return std::nullopt;
    const int port = *servicePort;
    const std::string log = ServiceLogFile();
    const size_t logSize = ReadWholeFile(log).size();
    std::string bytes;
    try {
        // A start and a call of the bridge fit well inside a minute.
        bytes = Exchange("127.0.0.1", std::to_string(port), OperationRequest("ReadCard"), 60);
    } catch (const EConnectFailed&) {
        return std::nullopt;
    }
    std::cout << "through the service on port " << port << "\n";
    const TReply reply = ReadReply(bytes);
    if (!reply.Received) {
        std::cout << "result: no reply from the service" << (reply.Problem.empty() ? "" : ": " + reply.Problem) << "\n";
        return 1;
    }
    if (reply.ResultCode == "200") {
        // The card data that the DLL left in the service's current directory.
        std::string line = ReadWholeFile(DataDir() + "/R_card.txt");
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::cout << "result: 1\ncard: " << line << "\n";
        return 0;
    }
    if (const std::optional<int> code = FailureCodeInLog(log, logSize))
        std::cout << "result: " << *code << "\n";
    else
        std::cout << "result: unknown (the service answered " << reply.ResultCode << ")\n";
    return 1;
}

int Check(const std::vector<std::string>& args)
{
    std::string port = "1";
    if (args.size() == 2 && args[0] == "--port")
        port = args[1];
    else if (!args.empty()) {
        std::cerr << Usage;
        return 2;
    }
    // A second Wine beside the service's would work on its prefix: the service reads the
    // card instead, on its own encoder port.
    if (const std::optional<int> exitCode = CheckThroughService())
        return *exitCode;
    // The prefix belongs to the service user, so the bridge runs as that user.
    if (CurrentUser() != ServiceUser() && ::geteuid() == 0) {
        return Run(AsServiceUser({fs::read_symlink("/proc/self/exe").string(), "check", "--port", port})) ? 0 : 1;
    }
    // The library reads the configuration that this command writes.
    ::setenv("CARDWR_WINE_CONF", ConfigPath().c_str(), 1);
    // R_card.txt lands in the current directory: a private one, removed afterwards.
    std::string pattern = (fs::temp_directory_path() / "doorlock-wine-check-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::cerr << "doorlock-wine-encoder: cannot make a temporary folder\n";
        return 1;
    }
    const fs::path work = pattern;
    std::error_code error;
    const fs::path previous = fs::current_path(error);
    fs::current_path(work);
    const int result = R03_Card(port.c_str());
    std::ifstream card(work / "R_card.txt", std::ios::binary);
    std::ostringstream data;
    data << card.rdbuf();
    fs::current_path(previous);
    fs::remove_all(work, error);

    std::cout << "result: " << result << "\n";
    std::string line = data.str();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (result == 1)
        std::cout << "card: " << line << "\n";
    return result == 1 ? 0 : 1;
}

} // namespace
} // namespace doorlock

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "setup")
        return doorlock::Setup(args);
    if (command == "check")
        return doorlock::Check(args);
    std::cerr << doorlock::Usage;
    return 2;
}

// doorlock-wine-encoder: sets the lock maker's Windows encoder library up for the service
// (configuration, Wine prefix, the encoder library alternative, the unit's drop-in) and reads
// one card through it to check the whole chain.
//
// Every path lies below $DOORLOCK_WINE_ROOT (default: the real root), so that it can be tried
// on a copy of the system; $CARDWR_WINE_CONF names the configuration file as it does for the
// library, and $DOORLOCK_WINE_USER the service user (default doorlock).
#include "driver/CardWRUnit.h"
#include "platform/PosixUnit.h"
#include "wine/BridgeProtocol.h"
#include "wine/WineConfigUnit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace doorlock {
namespace {

namespace fs = std::filesystem;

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

// Through a temporary file and a rename, so that a reader never sees half of it.
bool WriteFileAtomically(const fs::path& file, const std::string& text)
{
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    const fs::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::cerr << "doorlock-wine-encoder: cannot write " << temporary.string() << "\n";
            return false;
        }
    }
    fs::rename(temporary, file, error);
    if (error)
        std::cerr << "doorlock-wine-encoder: cannot write " << file.string() << ": " << error.message() << "\n";
    return !error;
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

int Setup(const std::vector<std::string>& args)
{
    if (args.empty() || args[0].rfind("--", 0) == 0) {
        std::cerr << Usage;
        return 2;
    }
    std::error_code error;
    const fs::path dll = fs::absolute(args[0], error);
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
    const std::string config = "# The lock maker's encoder DLL, run through Wine by libCardWR-wine.so.\n"
                               "Library=" +
                               dll.string() +
                               "\n"
                               "Prefix=" +
                               prefix + "\n" + comLines + "Timeout=60\n";
    if (!WriteFileAtomically(ConfigPath(), config))
        return 1;
    std::cout << "wrote " << ConfigPath() << "\n";

    // Wine insists that the prefix belongs to the user who runs it: the service's, which
    // also owns the data directory.
    if (!Run(AsServiceUser({"mkdir", "-p", prefix})) ||
        !Run(AsServiceUser({"env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all",
                            "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d", "wine", "wineboot", "--init"}),
             true)) {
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
    if (!WriteFileAtomically(dropIn, DropIn))
        return 1;
    std::cout << "wrote " << dropIn << "\n";
    if (Root().empty() && fs::exists("/run/systemd/system"))
        Run({"systemctl", "daemon-reload"});
    std::cout << "now restart the service: systemctl restart vardane-kx3-doorlock\n";
    return 0;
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

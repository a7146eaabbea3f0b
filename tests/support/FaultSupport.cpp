#include "tests/support/FaultSupport.h"

#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace doorlock {

using Clock = std::chrono::steady_clock;

namespace {

// Option.ini of a program on the port: both database switches on, the given extra
// [SysOption] lines, loopback peers allowed.
std::string ProgramSettings(int port, const std::string& sysOptionLines)
{
    return "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
           "\r\nPassword=x\r\nAllowedClients=127.0.0.0/8\r\n" + sysOptionLines +
           "[DoorlockOption]\r\nLockSystemCode=AB12\r\n"
           "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n";
}

// Starts the program in the folder and returns once the port accepts; throws with the
// program's output otherwise.
void StartAndWaitUntilListening(const TProgramFolder& folder, TChildProcess& program, int port,
                                const std::vector<std::string>& argv, int delayMs)
{
    program.Start(argv, folder.Dir,
                  {"QT_QPA_PLATFORM=offscreen", "CARDWR_SIM_DIR=" + folder.EncoderState(),
                   "CARDWR_SIM_DELAY_MS=" + std::to_string(delayMs)},
                  folder.Output());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (!program.Running())
            throw std::runtime_error("the program ended at start-up:\n" + ReadFileBytes(folder.Output()));
        if (CanConnectLoopback(port))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the program does not listen on port " + std::to_string(port) + ":\n" +
                             ReadFileBytes(folder.Output()));
}

} // namespace

void StartProgram(const TProgramFolder& folder, TChildProcess& program, int port, const std::string& sysOptionLines,
                  int maxFiles, int delayMs)
{
    WriteFileBytes(folder.Dir + "Option.ini", ProgramSettings(port, sysOptionLines));
    const std::string exe = folder.Dir + "VardaneKX3Doorlock";
    std::vector<std::string> argv{exe};
    if (maxFiles > 0)
        // The shell sets the limit and makes way for the program under the same process id.
        argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(maxFiles) + " && exec \"$0\"", exe};
    StartAndWaitUntilListening(folder, program, port, argv, delayMs);
}

long ProcessCpuTicks(pid_t pid)
{
    const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks; the fields after it are counted from its ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            return utime + stime;
        }
    }
    return -1;
}

static int CountEntries(const std::string& dir)
{
    std::error_code ec;
    int count = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return ec ? -1 : count;
}

int OpenDescriptors(pid_t pid)
{
    return CountEntries("/proc/" + std::to_string(pid) + "/fd");
}
int ThreadCount(pid_t pid)
{
    return CountEntries("/proc/" + std::to_string(pid) + "/task");
}

std::string ExchangeWithin(int port, const std::string& request, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    const auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    TOwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        return "";
    pollfd out{fd.get(), POLLOUT, 0};
    if (::poll(&out, 1, left()) != 1)
        return "";
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return "";
    const std::string bytes = request + '\0';
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return "";
        pollfd wait{fd.get(), POLLOUT, 0};
        if (::poll(&wait, 1, left()) != 1)
            return "";
    }
    std::string reply;
    for (;;) {
        pollfd in{fd.get(), POLLIN, 0};
        if (::poll(&in, 1, left()) != 1)
            return "";
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n == 0)
            return reply;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return reply;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
}

long RaiseDescriptorLimit(long wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < static_cast<rlim_t>(wanted)) {
        limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<long>(limit.rlim_cur);
}

TSmallDisk::TSmallDisk(size_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", mountPoint.Dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
        refused = "mounting a tmpfs (" + options + ") was refused: " + std::strerror(errno);
    else
        mounted = true;
}

TSmallDisk::~TSmallDisk()
{
    // A file still open on the disk keeps it busy: then it is detached at once and goes away
    // with the last descriptor.
    if (mounted && ::umount(mountPoint.Dir().c_str()) != 0)
        ::umount2(mountPoint.Dir().c_str(), MNT_DETACH);
}

size_t TSmallDisk::Fill()
{
    const std::string filler = Dir() + "filler";
    const TOwnedFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd)
        throw std::runtime_error("cannot create " + filler + ": " + std::strerror(errno));
    const std::string chunk(64 * 1024, 'F');
    for (;;) {
        const ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOSPC)
            break;
        throw std::runtime_error("cannot fill " + filler + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw std::runtime_error("cannot look at " + filler + ": " + std::strerror(errno));
    return static_cast<size_t>(st.st_size);
}

void TSmallDisk::Free()
{
    std::filesystem::remove(Dir() + "filler");
}

long long TSmallDisk::FreeBytes() const
{
    struct statvfs fs {};
    if (::statvfs(mountPoint.Dir().c_str(), &fs) != 0)
        return -1;
    return static_cast<long long>(fs.f_bfree) * static_cast<long long>(fs.f_frsize);
}

void StartProgramOnDataDir(const TProgramFolder& folder, TChildProcess& program, int port, const std::string& dataDir)
{
    WriteFileBytes(dataDir + "Option.ini", ProgramSettings(port, ""));
    std::filesystem::copy_file(folder.Database(), dataDir + "Client.db");
    StartAndWaitUntilListening(folder, program, port, {folder.Dir + "VardaneKX3Doorlock", "--data-dir", dataDir}, 0);
}

} // namespace doorlock

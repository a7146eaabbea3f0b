#include "FaultSupport.h"

#include "LoopbackClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace doorlock {

using Clock = std::chrono::steady_clock;

void StartProgram(const TProgramFolder& folder, TChildProcess& program, int port, const std::string& sysOptionLines,
                  int maxFiles, int delayMs)
{
    WriteFileBytes(folder.Dir + "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                                  "\r\nPassword=x\r\nAllowedClients=127.0.0.0/8\r\n" + sysOptionLines +
                                                  "[DoorlockOption]\r\nLockSystemCode=AB12\r\n"
                                                  "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    const std::string exe = folder.Dir + "VardaneKX3Doorlock";
    std::vector<std::string> argv{exe};
    if (maxFiles > 0)
        // The shell sets the limit and makes way for the program under the same process id.
        argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(maxFiles) + " && exec \"$0\"", exe};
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

long ProcessCpuTicks(pid_t pid)
{
    const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks; the fields after it are counted from its ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Two characters, the bracket and the blank, are skipped, so the first field read is the
    // process state, which is field 3 of the line. Counting from there, user time is field 14 and
    // system time field 15.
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

// The iterator leaves out "." and "..", so each descriptor or thread counts once. An error on the
// way, such as the process ending, gives -1 and not a partial count.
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

// One deadline covers connecting, sending and receiving together, so a server that trickles its
// reply cannot stretch the wait. The socket is non-blocking, and all waiting happens in poll with
// the time that is left.
std::string ExchangeWithin(int port, const std::string& request, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // The value is held at zero or above because poll takes a negative timeout as waiting without
    // end.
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
    // A non-blocking connect reports its outcome late: the socket turns writable on success and on
    // failure alike, and only SO_ERROR tells them apart.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return "";
    const std::string bytes = request + '\0';
    for (size_t done = 0; done < bytes.size();) {
        // send may take just part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns
        // a connection closed by the server into an error code; otherwise SIGPIPE would end the
        // test process.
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
        // Running out of time discards what has arrived so far, whereas a receive error further
        // down returns the partial reply.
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

// The limit is only ever raised: a soft limit already above wanted stays. It is read again after
// the change, so the result is right even if the system refused; -1 means it could not be read at
// all.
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

} // namespace doorlock

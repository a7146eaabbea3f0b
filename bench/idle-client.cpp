// Holds many idle connections open to a server, then checks that a request is still
// answered promptly, and reports what the idle connections cost the server.
//   idle-client --port P [--connections 2000] [--pid PID] [--limit-ms 50]
//               [--request TEXT | --request-file F]
// With --pid, the server's resident memory (VmRSS) and thread count come from
// /proc/PID/status; the accept time lasts until the server has a thread for every connection.
// Exit status 3 when a target was missed.
#include "bench/BenchNet.h"
// Built without the platform library: the descriptor helpers are compiled in here.
#include "platform/PosixUnit.cpp"

#include <poll.h>

#include <cstdio>
#include <thread>

namespace doorlock {
namespace {

// A "Name:  value" field of /proc/PID/status as a number (kB for memory), -1 when missing.
long StatusField(long pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

} // namespace
} // namespace doorlock

int main(int argc, char** argv)
{
    using namespace doorlock;
    const bench::Options options(
        argc, argv, "--port P [--connections N] [--pid PID] [--limit-ms MS] [--request TEXT | --request-file F]");
    const int port = static_cast<int>(options.Number("port", 0));
    const long wanted = options.Number("connections", 2000);
    const long pid = options.Number("pid", 0);
    const double limitMs = static_cast<double>(options.Number("limit-ms", 50));
    const std::string request = options.Request();
    if (port <= 0) {
        std::cerr << "--port is required\n";
        return 2;
    }

    const long rssBefore = pid ? StatusField(pid, "VmRSS") : -1;
    const long threadsBefore = pid ? StatusField(pid, "Threads") : -1;

    const auto start = bench::Clock::now();
    std::vector<TOwnedFd> idle;
    idle.reserve(static_cast<size_t>(wanted));
    while (static_cast<long>(idle.size()) < wanted) {
        // The listen queue is short (15): a client that runs ahead of the accept thread has its
        // connection dropped and retried a second later. With the server's threads in sight the
        // client keeps at most a few connections waiting for their accept.
        const auto waitLimit = bench::Clock::now() + std::chrono::seconds(10);
        while (pid && static_cast<long>(idle.size()) - (StatusField(pid, "Threads") - threadsBefore) >= 8 &&
               bench::Clock::now() < waitLimit)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        TOwnedFd fd = bench::ConnectLoopback(port);
        if (!fd) {
            std::perror("connect");
            break;
        }
        idle.push_back(std::move(fd));
    }
    const long opened = static_cast<long>(idle.size());
    const double connectMs = bench::MillisecondsSince(start);

    // Accepted means: the server has started a thread for each connection.
    double acceptMs = -1;
    if (pid) {
        const auto deadline = bench::Clock::now() + std::chrono::seconds(60);
        while (StatusField(pid, "Threads") < threadsBefore + opened && bench::Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (StatusField(pid, "Threads") >= threadsBefore + opened)
            acceptMs = bench::MillisecondsSince(start);
        // Let the new threads reach their first read before memory is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const long rssAfter = pid ? StatusField(pid, "VmRSS") : -1;

    std::string reply;
    const auto sent = bench::Clock::now();
    const bool answered = bench::Exchange(port, request, reply);
    const double probeMs = bench::MillisecondsSince(sent);

    long stillOpen = 0;
    for (const TOwnedFd& fd : idle) {
        pollfd p{fd.get(), POLLIN, 0};
        stillOpen += ::poll(&p, 1, 0) == 0;
    }
    idle.clear();

    bool missed = opened < wanted || !answered || probeMs > limitMs || stillOpen < opened;
    std::printf("idle connections opened: %ld of %ld in %.1f ms; still open at the end: %ld\n", opened, wanted,
                connectMs, stillOpen);
    if (acceptMs >= 0)
        std::printf("time until the server had accepted all of them: %.1f ms\n", acceptMs);
    else if (pid)
        std::printf("time until the server had accepted all of them: not reached (threads %ld -> %ld)\n", threadsBefore,
                    StatusField(pid, "Threads"));
    if (pid && rssBefore >= 0 && rssAfter >= 0 && opened > 0) {
        const double perConnection = static_cast<double>(rssAfter - rssBefore) / static_cast<double>(opened);
        std::printf("server VmRSS: %ld kB before, %ld kB after: %.1f KiB per idle connection (target < 64)\n",
                    rssBefore, rssAfter, perConnection);
        missed = missed || perConnection >= 64 || acceptMs < 0;
    }
    std::printf("request with %ld idle connections: %s in %.2f ms (target < %.0f ms)\n", opened,
                answered ? "answered" : "NOT answered", probeMs, limitMs);
    if (answered)
        std::printf("reply: %s\n", reply.c_str());
    std::printf("%s\n", missed ? "RESULT: target missed" : "RESULT: targets met");
    return missed ? 3 : 0;
}

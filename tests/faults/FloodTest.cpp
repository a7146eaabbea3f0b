// The whole program with 256 descriptors, flooded by one allowed peer that opens thousands of
// connections and holds them: it must neither crash nor spin, keep what it accepted, serve
// again once the peer lets go (or, with an idle time-out, by itself), and then answer every
// one of a long run of short requests.
#include "tests/support/FaultSupport.h"
#include "platform/PosixUnit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace doorlock {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int ServerFiles = 256;
constexpr int FloodConnections = 5000;
const std::string ReadCard = "<Request type=\"ReadCard\"/>";

// Opens count connections to the port without waiting for any of them to be accepted.
std::vector<TOwnedFd> OpenConnections(int port, int count)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::vector<TOwnedFd> held;
    held.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        TOwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd)
            break;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS)
            break;
        held.push_back(std::move(fd));
    }
    return held;
}

// How many connections wait in the listen queue of the port on this machine, not yet accepted
// (for a listening socket, the kernel shows that number as its receive queue); -1 if no
// socket listens there.
int WaitingToBeAccepted(int port)
{
    std::istringstream lines(ReadFileBytes("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line); // the column names
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues) || state != "0A")
            continue;
        const size_t colon = local.rfind(':');
        const size_t queueColon = queues.find(':');
        if (colon != std::string::npos && queueColon != std::string::npos &&
            std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            return std::stoi(queues.substr(queueColon + 1), nullptr, 16);
    }
    return -1;
}

// Whether every one of the connections has been made (on this side).
bool AllConnected(const std::vector<TOwnedFd>& connections)
{
    std::vector<pollfd> polls;
    for (const auto& fd : connections)
        polls.push_back({fd.get(), POLLOUT, 0});
    if (::poll(polls.data(), polls.size(), 0) < 0)
        return false;
    for (const auto& p : polls)
        if (!(p.revents & POLLOUT))
            return false;
    return true;
}

// Opens count connections to the port and holds them: a few at a time until the program holds
// wanted descriptors (or has left some waiting for 10 s), then the rest at once. The listen
// queue is short, and a burst that overflows it is answered with SYN cookies: a connection
// whose last handshake packet met a full queue is made on this side but reaches the program
// only once this side sends something, which a held connection never does. Pacing the first
// ones makes the count the program reaches a fact about the program, not about that race.
// The pace follows the listen queue, not the program's descriptor count, which files it opens
// for a moment or a connection it is still closing would throw off.
std::vector<TOwnedFd> Flood(int port, pid_t pid, int wanted, int count)
{
    constexpr int Batch = 5;
    std::vector<TOwnedFd> held;
    // A program that closes idle connections may never hold them all: no more than wanted are paced.
    while (static_cast<int>(held.size()) + Batch <= std::min(count, wanted)) {
        const int descriptors = OpenDescriptors(pid);
        if (descriptors < 0 || descriptors >= wanted)
            break;
        std::vector<TOwnedFd> batch = OpenConnections(port, Batch);
        const auto until = Clock::now() + 10s;
        bool taken = false;
        while (!(taken = AllConnected(batch) && WaitingToBeAccepted(port) == 0) && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
        for (auto& fd : batch)
            held.push_back(std::move(fd));
        if (!taken) {
            std::printf("[ figures ] after %zu connections the program left some waiting for 10 s at %d descriptors\n",
                        held.size(), OpenDescriptors(pid));
            break;
        }
    }
    for (auto& fd : OpenConnections(port, count - static_cast<int>(held.size())))
        held.push_back(std::move(fd));
    return held;
}

// Held connections that the server has closed (end of stream or reset).
int ClosedByServer(const std::vector<TOwnedFd>& held)
{
    std::vector<pollfd> polls;
    for (const auto& fd : held)
        polls.push_back({fd.get(), POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 0) < 0)
        return -1;
    int closed = 0;
    for (const auto& p : polls)
        if (p.revents & (POLLIN | POLLHUP | POLLERR))
            ++closed;
    return closed;
}

bool Answered(const std::string& reply)
{
    return reply.size() > 1 && reply.back() == '\0' && reply.find("</DoorResponse>") != std::string::npos;
}

// Out of descriptors, the sanitizer build's dynamic-type check cannot read the memory it
// checks and reports sound objects, which these tests let the program survive. Any other
// report in the program's output (a real type mismatch shows the object's type) is a fault.
void ExpectOnlyUnreadableMemoryReports(const std::string& output)
{
    std::istringstream lines(output);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].find("runtime error:") != std::string::npos) {
            EXPECT_TRUE(i + 2 < all.size() && all[i + 1].find("object has invalid vptr") != std::string::npos &&
                        all[i + 2] == "<memory cannot be printed>")
                << all[i];
        }
}

class FloodTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const long limit = RaiseDescriptorLimit(FloodConnections + 500);
        if (limit < FloodConnections + 200)
            GTEST_SKIP() << "this process may open only " << limit << " descriptors, the flood needs "
                         << FloodConnections + 200;
    }

    // The program's CPU time over a wait, in seconds.
    double CpuSecondsWhileWaiting(std::chrono::milliseconds wait)
    {
        const long before = ProcessCpuTicks(program.Pid());
        std::this_thread::sleep_for(wait);
        const long after = ProcessCpuTicks(program.Pid());
        return static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    TProgramFolder folder;
    TChildProcess program;
    const int port = FreeLoopbackPort();
};

TEST_F(FloodTest, HeldConnectionsAtTheDescriptorLimitThenServedAgainAndALongRunAnswered)
{
    StartProgram(folder, program, port, "", ServerFiles);
    std::vector<TOwnedFd> held = Flood(port, program.Pid(), ServerFiles - 8, FloodConnections);
    ASSERT_EQ(held.size(), static_cast<size_t>(FloodConnections));

    // The program takes what its descriptors allow, then waits without spinning.
    int descriptors = 0;
    // A busy machine starts the connection threads slowly: the wait ends as soon as the limit is reached.
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(200ms))
        if ((descriptors = OpenDescriptors(program.Pid())) >= ServerFiles - 8)
            break;
    EXPECT_GE(descriptors, ServerFiles - 8) << "the program stopped accepting below its limit";
    const double cpu = CpuSecondsWhileWaiting(3s);
    EXPECT_LT(cpu, 0.5) << "CPU seconds used in 3 s while out of descriptors";
    ASSERT_TRUE(program.Running()) << ReadFileBytes(folder.Output());
    EXPECT_EQ(ClosedByServer(held), 0) << "the program dropped connections it had accepted";
    EXPECT_GE(OpenDescriptors(program.Pid()), ServerFiles - 8);
    std::printf("[ figures ] %d connections held, program at %d of %d descriptors, %.2f CPU s in 3 s\n",
                FloodConnections, OpenDescriptors(program.Pid()), ServerFiles, cpu);

    // Serves again as soon as the peer lets go.
    const auto released = Clock::now();
    held.clear();
    std::string reply;
    while (Clock::now() - released < 30s && !Answered(reply = ExchangeWithin(port, ReadCard, 2s)))
        std::this_thread::sleep_for(50ms);
    const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released);
    ASSERT_TRUE(Answered(reply)) << "no answer within 30 s of the connections closing";
    std::printf("[ figures ] served again %lld ms after the connections closed\n",
                static_cast<long long>(recovery.count()));

    // Then a long run of short requests: every one answered.
    constexpr int Clients = 16;
    constexpr int PerClient = 20000 / Clients;
    std::atomic<int> answered{0}, missing{0};
    std::vector<std::thread> clients;
    const auto runStart = Clock::now();
    for (int c = 0; c < Clients; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < PerClient; ++i)
                ++(Answered(ExchangeWithin(port, ReadCard, 20s)) ? answered : missing);
        });
    for (auto& client : clients)
        client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - runStart).count();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(answered, Clients * PerClient);
    EXPECT_TRUE(program.Running());
    ExpectOnlyUnreadableMemoryReports(ReadFileBytes(folder.Output()));
    std::printf("[ figures ] %d requests from %d clients answered in %.1f s\n", answered.load(), Clients, seconds);
}

TEST_F(FloodTest, WithAnIdleTimeOutTheProgramRecoversWhileTheFloodIsStillHeld)
{
    StartProgram(folder, program, port, "IdleTimeoutSeconds=2\r\n", ServerFiles);
    std::vector<TOwnedFd> held = Flood(port, program.Pid(), ServerFiles - 8, FloodConnections);
    ASSERT_EQ(held.size(), static_cast<size_t>(FloodConnections));
    // A busy machine starts the connection threads slowly: the wait ends as soon as the limit is reached.
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(200ms))
        if (OpenDescriptors(program.Pid()) >= ServerFiles - 8)
            break;

    // The peer never lets go; the program closes what it accepted and answers someone else.
    const auto start = Clock::now();
    std::string reply;
    while (Clock::now() - start < 90s && !Answered(reply = ExchangeWithin(port, ReadCard, 3s)))
        std::this_thread::sleep_for(50ms);
    const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(Answered(reply)) << "no answer within 90 s while the flood was held";
    EXPECT_GT(ClosedByServer(held), 0);
    EXPECT_TRUE(program.Running());
    ExpectOnlyUnreadableMemoryReports(ReadFileBytes(folder.Output()));
    std::printf("[ figures ] with IdleTimeoutSeconds=2 served again after %lld ms, %d held connections closed\n",
                static_cast<long long>(recovery.count()), ClosedByServer(held));
}

} // namespace

} // namespace doorlock

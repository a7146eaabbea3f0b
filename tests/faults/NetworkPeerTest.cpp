// AllowedClients over real network peers. The test makes a network namespace of its own, joined
// to this one by a veth pair: the program runs here and is reached at the address of the veth
// end on this side; the clients sit in the namespace, each connecting from one of several
// addresses of the other end. AllowedClients lists one single address and one CIDR block of
// that subnet; each row of the table connects from one address and is either served (a real
// reply to ReadCard) or refused (closed unanswered, with the program's log line naming it).
//
// Nothing leaves the machine: the subnet 10.213.N.0/24 exists only on the veth pair. N is
// claimed by adding the subnet's route, which the kernel refuses while another run holds it,
// so parallel runs never share a subnet. The namespace lives only as long as this process holds
// its descriptor: when the test ends, however it ends, the namespace, the veth pair and the
// route go with it.
#include "tests/support/FaultSupport.h"
#include "platform/PosixUnit.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace doorlock {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string ReadCard = "<Request type=\"ReadCard\"/>";
// The card lying on the simulated encoder: room, counter, start, end, flag, port, time of
// writing. A served ReadCard answers with its number, the start's minute followed by the room.
const std::string CardRoom = "0101";
const std::string CardStart = "202612161400";
const std::string CardOnEncoder = CardRoom + "+1+" + CardStart + "+202612181200+1+1+2026-12-16 14:00:00\n";

// The host end of the veth pair takes .1 of the claimed subnet.
constexpr int HostByte = 1;
// The settings: one single address and the block .64 - .95.
constexpr int ListedByte = 10;
constexpr int ListedBlockFirst = 64;
constexpr int ListedBlockPrefix = 27;

struct TPeerCase {
    const char* name;
    int peerByte; // last number of the client's address in the subnet
    bool served;
};

inline void PrintTo(const TPeerCase& c, std::ostream* os)
{
    *os << c.name << (c.served ? " (served)" : " (refused)");
}

const TPeerCase PeerCases[] = {
    {"ListedAddress", ListedByte, true},
    {"NextToListedAddress", ListedByte + 1, false},
    {"FirstOfBlock", ListedBlockFirst, true},
    {"InsideBlock", ListedBlockFirst + 13, true},
    {"LastOfBlock", ListedBlockFirst + 31, true},
    {"JustBelowBlock", ListedBlockFirst - 1, false},
    {"JustAboveBlock", ListedBlockFirst + 32, false},
    {"OutsideEverything", 200, false},
};

// The network cannot be made here (no ip command, no right to make namespaces, no veth): the
// test is skipped with this reason.
class ENetworkUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string FindIpCommand()
{
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH"))
        for (std::string rest = path; !rest.empty();) {
            const size_t colon = rest.find(':');
            dirs.push_back(rest.substr(0, colon));
            rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        }
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        dirs.emplace_back(dir);
    for (const std::string& dir : dirs)
        if (!dir.empty() && ::access((dir + "/ip").c_str(), X_OK) == 0)
            return dir + "/ip";
    return "";
}

// Runs f on a thread of its own that has first joined the network namespace namespaceFd;
// whatever f returns or throws comes back here. This thread stays where it is.
template <class F>
auto InsideNamespace(int namespaceFd, F f)
{
    return std::async(std::launch::async,
                      [namespaceFd, &f] {
                          if (::setns(namespaceFd, CLONE_NEWNET) != 0)
                              throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
                          return f();
                      })
        .get();
}

// A network namespace of this process's own with a veth pair to this one and a claimed
// subnet: the end here holds .1, the end in the namespace one address per peer byte.
class TPeerNetwork {
public:
    explicit TPeerNetwork(const std::vector<int>& peerBytes)
    {
        ip = FindIpCommand();
        if (ip.empty())
            throw ENetworkUnavailable("the ip command (iproute2) is not installed");
        static std::atomic<int> made{0};
        const std::string unique = std::to_string(::getpid()) + "x" + std::to_string(made++);
        peerLink = "dln" + unique; // at most 15 characters: a process id has at most 7 digits
        const std::string hostLink = "dlh" + unique;
        const std::string hostNamespace = std::to_string(::getpid()); // the main thread's namespace

        // The namespace is made by a thread that leaves this one for it; the descriptor then
        // keeps it alive, and the veth pair made from inside has its host end moved here.
        namespaceFd =
            std::async(std::launch::async, [&] {
                if (::unshare(CLONE_NEWNET) != 0)
                    throw ENetworkUnavailable(std::string("cannot make a network namespace: ") + std::strerror(errno));
                TOwnedFd fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
                if (!fd)
                    throw std::runtime_error(std::string("cannot open the new namespace: ") + std::strerror(errno));
                std::string output;
                if (Ip({"link", "add", peerLink, "type", "veth", "peer", "name", hostLink, "netns", hostNamespace},
                       output) != 0)
                    throw ENetworkUnavailable("cannot make a veth pair: " + output);
                return fd;
            }).get();
        ownedHostLink.Take(*this, hostLink);

        Must({"link", "set", hostLink, "up"});
        ClaimSubnet(hostLink);
        Must({"address", "add", Address(HostByte) + "/24", "dev", hostLink, "noprefixroute"});
        InsideNamespace(namespaceFd.get(), [&] {
            Must({"link", "set", "lo", "up"});
            for (const int byte : peerBytes)
                Must({"address", "add", Address(byte) + "/24", "dev", peerLink});
            Must({"link", "set", peerLink, "up"});
            return 0;
        });
    }
    ~TPeerNetwork() = default; // the host end is deleted first, then the namespace let go

    TPeerNetwork(const TPeerNetwork&) = delete;
    TPeerNetwork& operator=(const TPeerNetwork&) = delete;

    // The dotted address .byte of the claimed subnet.
    std::string Address(int byte) const { return "10.213." + std::to_string(subnet) + "." + std::to_string(byte); }

    // A TCP socket of the namespace; it keeps working from any thread.
    TOwnedFd Socket() const
    {
        return InsideNamespace(namespaceFd.get(),
                               [] { return TOwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); });
    }

private:
    // Deletes the host end of the pair (and with it the end in the namespace and the subnet's
    // route) as soon as the network is given up, not when the kernel gets round to it.
    class THostLink {
    public:
        void Take(const TPeerNetwork& network, const std::string& link)
        {
            owner = &network;
            name = link;
        }
        ~THostLink()
        {
            if (!owner)
                return;
            std::string output;
            owner->Ip({"link", "delete", name}, output);
        }

    private:
        const TPeerNetwork* owner = nullptr;
        std::string name;
    };

    // Runs ip with these arguments in the calling thread's namespace; its exit status (-1 when
    // it did not end normally), its output in output.
    int Ip(const std::vector<std::string>& arguments, std::string& output) const
    {
        std::vector<std::string> argv{ip};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const std::string outputFile = commandDir.File("ip." + std::to_string(++commands) + ".out");
        TChildProcess command;
        command.Start(argv, commandDir.Dir(), {"LC_ALL=C"}, outputFile);
        const int status = command.WaitForExit(30s);
        output = ReadFileBytes(outputFile);
        std::filesystem::remove(outputFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Must(const std::vector<std::string>& arguments) const
    {
        std::string output;
        if (Ip(arguments, output) != 0) {
            std::string command = "ip";
            for (const std::string& argument : arguments)
                command += " " + argument;
            throw std::runtime_error(command + ": " + output);
        }
    }

    // Takes the first 10.213.N.0/24 whose route nobody holds, starting from a number of this
    // process's own so that parallel runs rarely try the same one first.
    void ClaimSubnet(const std::string& hostLink)
    {
        std::string output;
        for (int tried = 0; tried < 256; ++tried) {
            const int candidate = (::getpid() + tried) % 256;
            if (Ip({"route", "add", "10.213." + std::to_string(candidate) + ".0/24", "dev", hostLink}, output) == 0) {
                subnet = candidate;
                return;
            }
        }
        throw std::runtime_error("no subnet 10.213.N.0/24 is free: " + output);
    }

    TempDir commandDir;
    mutable std::atomic<int> commands{0};
    std::string ip;
    std::string peerLink;
    int subnet = -1;
    TOwnedFd namespaceFd;
    THostLink ownedHostLink;
};

// A connection from source (an address of the namespace) to host:port; empty when connecting
// fails. Each later send and receive waits at most 20 s.
TOwnedFd ConnectFrom(const TPeerNetwork& network, const std::string& source, const std::string& host, int port)
{
    TOwnedFd fd = network.Socket();
    if (!fd)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const timeval timeout{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
        throw std::runtime_error("bad address " + source + " or " + host);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
        throw std::runtime_error("cannot bind " + source + ": " + std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        fd.reset();
    return fd;
}

// What a client got: whether it connected, the bytes until the server closed, and whether the
// server closed at all (rather than the wait running out).
struct TPeerExchange {
    bool connected = false;
    std::string reply;
    bool closedByServer = false;
};

// One request over a connection of its own from source. Sending may fail once the server has
// closed; the reply is read regardless.
TPeerExchange ExchangeFrom(const TPeerNetwork& network, const std::string& source, const std::string& host, int port,
                           const std::string& request)
{
    TPeerExchange result;
    const TOwnedFd fd = ConnectFrom(network, source, host, port);
    if (!fd)
        return result;
    result.connected = true;
    const std::string bytes = request + '\0';
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            result.reply.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        result.closedByServer = n == 0 || errno == ECONNRESET;
        return result;
    }
}

bool IsDoorResponse(const std::string& reply)
{
    const std::string end = "</DoorResponse>" + std::string(1, '\0');
    return reply.starts_with("<DoorResponse>") && reply.ends_with(end);
}

// The text of the reply's element named tag (empty when it has none).
std::string Field(const std::string& reply, const std::string& tag)
{
    const std::string open = "<" + tag + ">";
    const size_t start = reply.find(open);
    const size_t end = reply.find("</" + tag + ">");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return "";
    return reply.substr(start + open.size(), end - start - open.size());
}

// The addresses named by the program's refusal lines, over every log file of the folder.
std::vector<std::string> RefusedPeersLogged(const TProgramFolder& folder)
{
    static const std::string refused = Gbk("拒绝连接: ");
    std::vector<std::string> peers;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Dir)) {
        if (entry.path().extension() != ".LOG")
            continue;
        const std::string log = ReadFileBytes(entry.path().string());
        for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) {
            const size_t start = at + refused.size();
            peers.push_back(log.substr(start, log.find("\r\n", start) - start));
        }
    }
    return peers;
}

class NetworkPeerTest : public ::testing::TestWithParam<TPeerCase> {
protected:
    void SetUp() override
    {
        std::vector<int> peerBytes;
        for (const TPeerCase& row : PeerCases)
            peerBytes.push_back(row.peerByte);
        try {
            network = std::make_unique<TPeerNetwork>(peerBytes);
        } catch (const ENetworkUnavailable& e) {
            GTEST_SKIP() << e.what();
        }
        host = network->Address(HostByte);
        std::filesystem::create_directories(folder.EncoderState());
        WriteFileBytes(folder.EncoderState() + "/card", CardOnEncoder);
        StartListening(network->Address(ListedByte) + ", " + network->Address(ListedBlockFirst) + "/" +
                       std::to_string(ListedBlockPrefix));
    }

    // The program with AllowedClients set to allowed, on a port that it serves on every
    // address of this namespace. Returns once a listed peer connects.
    void StartListening(const std::string& allowed)
    {
        WriteFileBytes(folder.Dir + "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                                      "\r\nPassword=x\r\nAllowedClients=" + allowed +
                                                      "\r\n[DoorlockOption]\r\nLockSystemCode=AB12\r\n");
        program.Start({folder.Dir + "VardaneKX3Doorlock"}, folder.Dir,
                      {"QT_QPA_PLATFORM=offscreen", "CARDWR_SIM_DIR=" + folder.EncoderState()}, folder.Output());
        // A connection closed before any byte is sent leaves no trace in the program.
        const std::string probe = network->Address(ListedByte);
        for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            ASSERT_TRUE(program.Running()) << "the program ended at start-up:\n" << ReadFileBytes(folder.Output());
            if (ConnectFrom(*network, probe, host, port))
                return;
        }
        FAIL() << "the program cannot be reached at " << host << ":" << port << ":\n" << ReadFileBytes(folder.Output());
    }

    TProgramFolder folder;
    const int port = FreeLoopbackPort();
    std::unique_ptr<TPeerNetwork> network; // given up after the program has stopped
    TChildProcess program;
    std::string host;
};

TEST_P(NetworkPeerTest, PeerIsServedOrRefusedByItsAddress)
{
    const TPeerCase& row = GetParam();
    const std::string peer = network->Address(row.peerByte);
    SCOPED_TRACE("from " + peer + " to " + host);

    const TPeerExchange exchange = ExchangeFrom(*network, peer, host, port, ReadCard);
    ASSERT_TRUE(exchange.connected);
    EXPECT_TRUE(exchange.closedByServer) << "the server neither answered nor closed within 20 s";
    if (row.served) {
        EXPECT_TRUE(IsDoorResponse(exchange.reply)) << "reply: " << exchange.reply;
        EXPECT_EQ(Field(exchange.reply, "ResultCode"), "200");
        EXPECT_EQ(Field(exchange.reply, "CardNo"), CardStart + CardRoom);
        EXPECT_EQ(folder.ReceivedRequests(), 1u);
        EXPECT_EQ(RefusedPeersLogged(folder), std::vector<std::string>{});
    } else {
        EXPECT_EQ(exchange.reply, "");
        EXPECT_EQ(folder.ReceivedRequests(), 0u);
        EXPECT_EQ(RefusedPeersLogged(folder), std::vector<std::string>{peer});
    }
    EXPECT_TRUE(program.Running()) << ReadFileBytes(folder.Output());
}

INSTANTIATE_TEST_SUITE_P(Peers, NetworkPeerTest, ::testing::ValuesIn(PeerCases), RowName);

} // namespace

} // namespace doorlock

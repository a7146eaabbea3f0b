/*
 * Plays one end of a FIAS link over TCP, either accepting the other side or connecting to it.
 * Received bytes go through the framer, and finished records queue in pending; Receive hands them
 * out one by one, and ReceiveType, WaitForClose and Start are built on it. There is no thread of
 * its own, so bytes are read only while one of these calls runs. Accept and Connect first call
 * Disconnect, so that nothing from an earlier connection reaches the next.
 */
#include "tools/fias-peer/FiasPeerUnit.h"
#include "platform/PosixUnit.h"

#include "platform/ExceptionsUnit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace doorlock {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without end. A deadline already
// passed gives 0, which still picks up what has arrived.
int MillisecondsUntil(SteadyClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// Local time as two FIAS fields: 16 March 2025, 09:05:07 becomes "DA250316|TI090507|".
std::string Stamp()
{
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "DA%y%m%d|TI%H%M%S|", &local);
    return text;
}

} // namespace

std::string FiasRecordType(const std::string& record)
{
    return record.substr(0, 2);
}

TFiasPeer::TFiasPeer(const std::string& address, int listenPort)
{
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        throw Exception(std::string("socket: ") + std::strerror(errno));
    // Lets a restarted peer listen on the same port while connections of the last run are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listenPort));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw Exception("not an IPv4 address: " + address);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.get(), 4) != 0)
        throw Exception(std::string("cannot listen: ") + std::strerror(errno));
    // With port 0 the system chooses the port at bind, so the real number is read back for Port().
    socklen_t length = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
}

bool TFiasPeer::Accept(ms wait)
{
    Disconnect();
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    connection.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(connection);
}

bool TFiasPeer::Connect(const std::string& address, int toPort, ms wait, const std::string& source)
{
    Disconnect();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(toPort));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw Exception("not an IPv4 address: " + address);
    // The port stays 0: only the source address is fixed, and the system picks the port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (!source.empty() && ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1)
        throw Exception("not an IPv4 address: " + source);
    // A link that has not begun to listen yet refuses; it is tried again until the wait ends.
    const SteadyClock::time_point deadline = SteadyClock::now() + wait;
    for (;;) {
        // Each try needs a new socket, since the state of one whose connect failed is unspecified.
        // The failed one is closed as fd leaves the scope.
        TOwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const bool bound =
            source.empty() || (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
        if (fd && bound && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            connection = std::move(fd);
            return true;
        }
        // Checked after the try, so a wait of zero still makes one attempt.
        if (SteadyClock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 20);
    }
}

bool TFiasPeer::SendRaw(const std::string& bytes)
{
    return connection && SendAll(connection.get(), bytes);
}

bool TFiasPeer::Send(const std::string& record)
{
    return SendRaw(FrameFiasRecord(record));
}

std::optional<std::string> TFiasPeer::Receive(ms wait)
{
    const SteadyClock::time_point deadline = SteadyClock::now() + wait;
    // Queued records are handed out before the connection is looked at, so those that came ahead
    // of a close are not lost. One read may finish several records or none: of three, one is
    // returned now and two wait for later calls.
    while (pending.empty()) {
        if (!connection || closed)
            return std::nullopt;
        pollfd p{connection.get(), POLLIN, 0};
        const int ready = PollRetrying(&p, 1, MillisecondsUntil(deadline));
        if (ready <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ReceiveSome(connection.get(), buffer, sizeof buffer);
        // An orderly end (0) and an error (negative) both count as closed. The descriptor is kept
        // until Disconnect, so Connected() stays true meanwhile.
        if (n <= 0) {
            closed = true;
            return std::nullopt;
        }
        for (TFiasFrameEvent& event : framer.Feed(std::string_view(buffer, static_cast<size_t>(n))))
            if (event.Kind == TFiasFrameEvent::TKind::Record)
                pending.push_back(std::move(event.Bytes));
    }
    std::string record = std::move(pending.front());
    pending.pop_front();
    return record;
}

std::optional<std::string> TFiasPeer::ReceiveType(const std::vector<std::string>& types, ms wait)
{
    // One deadline covers the whole search, so skipped records do not lengthen the wait. They are
    // taken out of the queue and cannot be received later.
    const SteadyClock::time_point deadline = SteadyClock::now() + wait;
    for (;;) {
        std::optional<std::string> record = Receive(std::chrono::milliseconds(MillisecondsUntil(deadline)));
        if (!record)
            return std::nullopt;
        if (std::find(types.begin(), types.end(), FiasRecordType(*record)) != types.end())
            return record;
    }
}

bool TFiasPeer::WaitForClose(ms wait)
{
    const SteadyClock::time_point deadline = SteadyClock::now() + wait;
    // Receive is called for its side effect of setting closed; the records it returns here are
    // dropped.
    while (!closed && SteadyClock::now() < deadline)
        Receive(std::chrono::milliseconds(MillisecondsUntil(deadline)));
    return closed;
}

std::vector<std::string> TFiasPeer::Start(ms wait)
{
    std::vector<std::string> received;
    if (!Send("LS|" + Stamp()))
        return {};
    const SteadyClock::time_point deadline = SteadyClock::now() + wait;
    for (;;) {
        std::optional<std::string> record = Receive(std::chrono::milliseconds(MillisecondsUntil(deadline)));
        if (!record)
            return {};
        // Stored before the type is tested, so a successful start holds at least the LA and an
        // empty result can stand for failure.
        received.push_back(*record);
        if (FiasRecordType(*record) == "LA")
            break;
    }
    if (!Send("LA|" + Stamp()))
        return {};
    return received;
}

void TFiasPeer::Reset()
{
    if (connection) {
        // Linger on with a time of zero makes close drop unsent data and send RST. It has to be
        // set before Disconnect closes the descriptor.
        const linger hard{1, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    Disconnect();
}

// Drops unread records along with the connection. The listener stays open, so Accept can take the
// next one.
void TFiasPeer::Disconnect()
{
    connection.reset();
    framer.Reset();
    pending.clear();
    closed = false;
}

} // namespace doorlock

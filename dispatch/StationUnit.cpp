#include "dispatch/StationUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "platform/ExceptionsUnit.h"
#include "protocols/xml/DoorlockClientUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace doorlock {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A reply is a few hundred bytes; a peer that sends this much without a zero byte is not a
// door-lock listener.
constexpr size_t ReplyLimit = 1 << 20;

int MillisecondsLeft(SteadyClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    // Rounded up, so a wait never ends just before its deadline and spins.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60 * 60 * 1000));
}

enum class TWaitEnd { Ready, TimedOut, Cancelled, Failed };

// Waits until the socket is ready for the events, the deadline passes or the cancel is raised.
TWaitEnd WaitFor(int socket, short events, SteadyClock::time_point deadline, int cancel)
{
    for (;;) {
        pollfd fds[2] = {{socket, events, 0}, {cancel, POLLIN, 0}};
        const int ready = PollRetrying(fds, cancel >= 0 ? 2 : 1, MillisecondsLeft(deadline));
        if (ready < 0)
            return TWaitEnd::Failed;
        if (cancel >= 0 && fds[1].revents != 0)
            return TWaitEnd::Cancelled;
        if (fds[0].revents != 0)
            return TWaitEnd::Ready;
        if (SteadyClock::now() >= deadline)
            return TWaitEnd::TimedOut;
    }
}

TStationReply Ended(TStationReply::TKind kind, std::string message)
{
    TStationReply result;
    result.Kind = kind;
    result.Message = std::move(message);
    return result;
}

const char* const CancelledText = "given up at the stop";

// A socket connected to the first address of the station that takes the connection within
// the connect wait; nothing, with the reply that says why, when none does.
TOwnedFd Connect(const TFiasEncoder& station, const TStationWaits& waits, TStationReply& failure)
{
    const std::string where = station.Host + ":" + station.Port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(station.Host.c_str(), station.Port.c_str(), &hints, &list); rc != 0) {
        failure = Ended(TStationReply::TKind::Unreachable, "cannot connect to " + where + ": " + ::gai_strerror(rc));
        return {};
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> found(list, &::freeaddrinfo);
    // One wait for all addresses together: the job has a limited time in any case.
    const SteadyClock::time_point deadline = SteadyClock::now() + waits.Connect;
    std::string lastError = "no address";
    for (const addrinfo* a = found.get(); a; a = a->ai_next) {
        TOwnedFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd) {
            lastError = std::strerror(errno);
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0)
            return fd;
        if (errno != EINPROGRESS) {
            lastError = std::strerror(errno);
            continue;
        }
        const TWaitEnd end = WaitFor(fd.get(), POLLOUT, deadline, waits.Cancel);
        if (end == TWaitEnd::Cancelled) {
            failure = Ended(TStationReply::TKind::Cancelled, CancelledText);
            return {};
        }
        if (end == TWaitEnd::TimedOut) {
            lastError = "no connection within " + std::to_string(waits.Connect.count()) + " ms";
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (end == TWaitEnd::Failed)
            error = errno;
        else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error == 0)
            return fd;
        lastError = std::strerror(error);
    }
    failure = Ended(TStationReply::TKind::Unreachable, "cannot connect to " + where + ": " + lastError);
    return {};
}

TStationReply Send(const TFiasEncoder& station, const std::string& request, const TStationWaits& waits)
{
    TStationReply failure;
    const TOwnedFd connection = Connect(station, waits, failure);
    if (!connection)
        return failure;
    const SteadyClock::time_point deadline = SteadyClock::now() + waits.Reply;
    const std::string message = request + std::string(1, '\0');
    // A station that closes early makes the send fail; what it sent is still read below.
    for (size_t sent = 0; sent < message.size();) {
        const ssize_t n = ::send(connection.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const TWaitEnd end = WaitFor(connection.get(), POLLOUT, deadline, waits.Cancel);
            if (end == TWaitEnd::Ready)
                continue;
            if (end == TWaitEnd::Cancelled)
                return Ended(TStationReply::TKind::Cancelled, CancelledText);
            if (end == TWaitEnd::TimedOut)
                return Ended(TStationReply::TKind::NoReply, "the request could not be sent in time");
        }
        break;
    }
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const TWaitEnd end = WaitFor(connection.get(), POLLIN, deadline, waits.Cancel);
        if (end == TWaitEnd::Cancelled)
            return Ended(TStationReply::TKind::Cancelled, CancelledText);
        if (end == TWaitEnd::TimedOut)
            return Ended(TStationReply::TKind::NoReply,
                         "no reply within " + std::to_string(waits.Reply.count()) + " ms");
        if (end == TWaitEnd::Failed)
            break;
        const ssize_t n = ReceiveSome(connection.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            break; // closed or reset: what arrived is all there is
        bytes.append(buffer, static_cast<size_t>(n));
        if (const size_t zero = bytes.find('\0'); zero != std::string::npos) {
            bytes.resize(zero + 1);
            break;
        }
        if (bytes.size() > ReplyLimit)
            break;
    }
    const TReply reply = ReadReply(bytes);
    if (!reply.Received)
        return Ended(TStationReply::TKind::NoReply, reply.Problem.empty() ? "no reply" : reply.Problem);
    TStationReply result;
    result.Kind = reply.ResultCode == "200" ? TStationReply::TKind::Done : TStationReply::TKind::Failed;
    result.CardNo = reply.CardNo;
    result.Message = Utf8ToCp936(reply.ResultMessage);
    return result;
}

} // namespace

TStationCancel::TStationCancel()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Exception(std::string("station cancel pipe: ") + std::strerror(errno));
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

void TStationCancel::Raise() noexcept
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(writeEnd.get(), &byte, 1);
}

void TStationCancel::Lower() noexcept
{
    char drain[64];
    while (::read(readEnd.get(), drain, sizeof drain) > 0) {
    }
}

TStationReply StationIssueCard(const TFiasEncoder& station, const TCardIssue& issue, const TStationWaits& waits)
{
    TIssueArguments args;
    args.RegisterId = Cp936ToUtf8(issue.RegisterId);
    args.BuildingCode = Cp936ToUtf8(issue.BuildingCode);
    args.FloorCode = Cp936ToUtf8(issue.FloorCode);
    args.RoomNo = Cp936ToUtf8(issue.RoomNo);
    args.GuestName = Cp936ToUtf8(issue.GuestName);
    // The station shifts the times by its own DelayMinutes, as for any XML request.
    args.CheckIn = FormatDateTime("yyyy-mm-dd hh:nn:ss", issue.CheckInTime);
    args.CheckOut = FormatDateTime("yyyy-mm-dd hh:nn:ss", issue.CheckOutTime);
    args.IsCopy = issue.IsCopy;
    return Send(station, IssueCardRequest(args), waits);
}

TStationReply StationReadCard(const TFiasEncoder& station, const TStationWaits& waits)
{
    return Send(station, OperationRequest("ReadCard"), waits);
}

TStationReply StationEraseCard(const TFiasEncoder& station, const TStationWaits& waits)
{
    return Send(station, OperationRequest("EraseCard"), waits);
}

} // namespace doorlock

#include "fias/FiasLinkUnit.h"

#include "cards/CardDeskUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "platform/ExceptionsUnit.h"
#include "fias/FiasCodePageUnit.h"
#include "fias/FiasFramerUnit.h"
#include "fias/FiasKeyServiceUnit.h"
#include "fias/FiasRecordUnit.h"
#include "storage/LogFileUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace doorlock {

namespace {

using SteadyClock = std::chrono::steady_clock; // waits, unlike the date-time clock, never jump
using std::chrono::milliseconds;

constexpr size_t MaxRecordCharacters = 2000;
// The framer keeps whole frames in bytes; four bytes a character covers every code page.
constexpr size_t MaxRecordBytes = 4 * MaxRecordCharacters;

// The record types and fields this lock system uses, as its link description lists them.
const std::pair<const char*, const char*> LinkRecordTypes[] = {
    {"KR", "KCKTRNWSDATIG#GNGAGDDTK#KOSI"},
    {"KD", "KCRNWSDATIG#"},
    {"KA", "ASCTKCWSDATIG#"},
    {"KZ", "ASCTKCRNWSDATIG#GNGDDT"},
};

int PollMilliseconds(std::optional<SteadyClock::time_point> deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - SteadyClock::now()).count();
    // Round up, so a wait never ends just before its deadline and spins.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60 * 60 * 1000));
}

std::string Errno(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

const char* FiasLinkStateText(TFiasLinkState state)
{
    switch (state) {
    case TFiasLinkState::Connecting: return "connecting";
    case TFiasLinkState::Up: return "up";
    case TFiasLinkState::Down: return "down";
    }
    return "unknown";
}

// One connection, from connect to drop: the link start, the probe, the key records.
class TFiasLink::TSession {
public:
    TSession(TFiasLink& link, int fd, TFiasCodePage& codePage, TFiasKeyService& keys)
        : Link(link), Timings(link.Settings.Timings), Socket(fd), CodePage(codePage), Keys(keys), Framer(MaxRecordBytes)
    {
    }

    bool CameUp = false; // the peer's LA was seen on this connection

    // Runs until the connection ends; the reason it ended.
    std::string Run()
    {
        const SteadyClock::time_point connected = SteadyClock::now();
        lsDeadline = connected + Timings.LsWait;
        lastHeard = connected;
        char buffer[4096];
        for (;;) {
            if (Link.stopping)
                return "stopped";
            if (const std::optional<std::string> why = OnTimers())
                return *why;
            pollfd fds[2] = {{Socket, POLLIN, 0}, {Link.wakeRead.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, PollMilliseconds(NextDeadline()));
            if (ready < 0 && errno != EINTR)
                return Errno("poll", errno);
            if (ready <= 0)
                continue;
            if (fds[1].revents != 0)
                return "stopped";
            if (fds[0].revents == 0)
                continue;
            const ssize_t n = ::recv(Socket, buffer, sizeof buffer, 0);
            if (n == 0)
                return LeftOver("closed by peer");
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return LeftOver(Errno("receive", errno));
            }
            for (TFiasFrameEvent& event : Framer.Feed(std::string_view(buffer, static_cast<size_t>(n)))) {
                if (const std::optional<std::string> why = OnFrameEvent(event))
                    return *why;
            }
        }
    }

private:
    TFiasLink& Link;
    const TFiasTimings& Timings;
    const int Socket;
    TFiasCodePage& CodePage;
    TFiasKeyService& Keys;
    TFiasFramer Framer;

    bool heardLs = false;   // the peer's LS, or our own, started the link
    bool described = false; // our LD, LRs and LA went out on this connection
    SteadyClock::time_point lsDeadline;
    SteadyClock::time_point lastHeard;
    std::optional<SteadyClock::time_point> answerDeadline; // an LS or description awaiting its answer

    void Log(const std::string& text) { WriteLog(Link.Desk.LogFile, "FIAS " + text); }

    std::string LeftOver(const std::string& reason)
    {
        if (const size_t unfinished = Framer.Reset())
            Log("unfinished record of " + std::to_string(unfinished) + " bytes dropped");
        return reason;
    }

    std::optional<SteadyClock::time_point> NextDeadline() const
    {
        std::optional<SteadyClock::time_point> next = answerDeadline;
        const auto earliest = [&next](SteadyClock::time_point t) { next = next ? std::min(*next, t) : t; };
        if (!heardLs)
            earliest(lsDeadline);
        if (CameUp && !answerDeadline)
            earliest(lastHeard + Timings.ProbeInterval);
        return next;
    }

    // What the clock asks for: our own LS, a probe, or the end of a wait for an answer.
    std::optional<std::string> OnTimers()
    {
        const SteadyClock::time_point now = SteadyClock::now();
        if (answerDeadline && now >= *answerDeadline)
            return std::string("no answer from peer within ") + std::to_string(Timings.AnswerWait.count()) + " ms";
        if (!heardLs && now >= lsDeadline) {
            heardLs = true;
            Log("no LS from peer; sending LS");
            if (!SendLinkStart())
                return Errno("send", errno);
        }
        if (CameUp && !answerDeadline && now >= lastHeard + Timings.ProbeInterval) {
            if (!SendLinkStart())
                return Errno("send", errno);
        }
        return std::nullopt;
    }

    bool Send(const TFiasRecord& record)
    {
        const std::string text = BuildFiasRecord(record);
        Log("-> " + text);
        return SendAll(Socket, FrameFiasRecord(CodePage.Encode(text)));
    }

    static TFiasRecord Stamped(const char* type)
    {
        const TDateTime now = Now();
        TFiasRecord record;
        record.Type = type;
        record.Add("DA", FormatDateTime("yyyymmdd", now).substr(2)).Add("TI", FormatDateTime("hhnnss", now));
        return record;
    }

    bool SendLinkStart()
    {
        answerDeadline = SteadyClock::now() + Timings.AnswerWait;
        return Send(Stamped("LS"));
    }

    bool SendDescription()
    {
        TFiasRecord ld = Stamped("LD");
        ld.Add("V#", Link.Settings.Version.substr(0, 10)).Add("IF", "DL");
        if (!Send(ld))
            return false;
        for (const auto& [type, fields] : LinkRecordTypes) {
            TFiasRecord lr;
            lr.Type = "LR";
            lr.Add("RI", type).Add("FL", fields);
            if (!Send(lr))
                return false;
        }
        described = true;
        answerDeadline = SteadyClock::now() + Timings.AnswerWait;
        return Send(Stamped("LA"));
    }

    std::optional<std::string> OnFrameEvent(const TFiasFrameEvent& event)
    {
        switch (event.Kind) {
        case TFiasFrameEvent::TKind::Junk:
            Log(std::to_string(event.Count) + " bytes outside a frame discarded");
            return std::nullopt;
        case TFiasFrameEvent::TKind::TooLong:
            Log("record of " + std::to_string(event.Count) + " bytes dropped: too long");
            return std::nullopt;
        case TFiasFrameEvent::TKind::Abandoned:
            Log("record without ETX (" + std::to_string(event.Count) + " bytes) dropped");
            return std::nullopt;
        case TFiasFrameEvent::TKind::Record: break;
        }
        const TFiasCodePage::TDecoded decoded = CodePage.Decode(event.Bytes);
        if (decoded.Characters > MaxRecordCharacters) {
            Log("record of " + std::to_string(decoded.Characters) + " characters dropped: too long");
            return std::nullopt;
        }
        const TFiasParse parse = ParseFiasRecord(decoded.Text);
        if (parse.Status != TFiasParseStatus::Ok) {
            Log("<- " + decoded.Text + " dropped: " + FiasParseStatusText(parse.Status) + " at " +
                std::to_string(parse.Offset));
            return std::nullopt;
        }
        Log("<- " + decoded.Text);
        return OnRecord(parse.Record);
    }

    std::optional<std::string> OnRecord(const TFiasRecord& record)
    {
        lastHeard = SteadyClock::now();
        const std::string& type = record.Type;
        if (type == "LS") {
            // Every LS, also on a link that is up, asks for the whole description again.
            heardLs = true;
            if (CameUp)
                Link.Report(TFiasLinkState::Connecting, "link start from peer");
            CameUp = false;
            if (!SendDescription())
                return Errno("send", errno);
        } else if (type == "LA") {
            answerDeadline.reset();
            heardLs = true;
            if (!described) {
                // The peer's LA to our own LS: it has not had our description yet.
                if (!SendDescription())
                    return Errno("send", errno);
            } else if (!CameUp) {
                CameUp = true;
                Link.Report(TFiasLinkState::Up, {});
            }
        } else if (type == "LE") {
            Send(Stamped("LE"));
            return std::string("link end from peer");
        } else if (!TFiasKeyService::IsKeyRecord(type)) {
            Log("record type " + type + " ignored");
        } else if (!CameUp) {
            Log(type + " ignored: the link is not up");
        } else {
            // The answer goes out on this connection only, the one the request came on.
            const std::optional<TFiasRecord> answer = Keys.Handle(record);
            if (answer && !Send(*answer))
                return Errno("send", errno);
        }
        return std::nullopt;
    }
};

TFiasLink::TFiasLink(const TFiasSettings& settings, TCardDesk& desk, TFiasLinkEvents events)
    : Settings(settings), Desk(desk), Events(std::move(events))
{
    // Fails here, at start-up, rather than on the link's thread.
    TFiasCodePage check(Settings.CodePage);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Exception(Errno("FIAS link pipe", errno));
    wakeRead.reset(fds[0]);
    wakeWrite.reset(fds[1]);
}

TFiasLink::~TFiasLink()
{
    Stop();
}

void TFiasLink::Start()
{
    if (thread.joinable())
        return;
    stopping = false;
    thread = std::thread([this] { Run(); });
}

void TFiasLink::Stop() noexcept
{
    stopping = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite.get(), &byte, 1);
    {
        // A send blocked on a peer that reads nothing ends here.
        std::lock_guard<std::mutex> guard(socketMutex);
        if (currentSocket >= 0)
            ::shutdown(currentSocket, SHUT_RDWR);
    }
    if (thread.joinable())
        thread.join();
    char drain[16];
    while (::read(wakeRead.get(), drain, sizeof drain) > 0) {
    }
}

void TFiasLink::Report(TFiasLinkState state, const std::string& reason)
{
    std::string text = std::string("FIAS link ") + FiasLinkStateText(state);
    if (state == TFiasLinkState::Connecting)
        text += " to " + Settings.Host + ":" + std::to_string(Settings.Port);
    if (!reason.empty())
        text += ": " + reason;
    WriteLog(Desk.LogFile, text);
    if (Events.OnState)
        Events.OnState(state, reason);
}

void TFiasLink::SetCurrentSocket(int fd)
{
    std::lock_guard<std::mutex> guard(socketMutex);
    currentSocket = fd;
    if (fd >= 0 && stopping)
        ::shutdown(fd, SHUT_RDWR);
}

bool TFiasLink::Pause(milliseconds pause)
{
    if (Events.OnPause)
        Events.OnPause(pause);
    const SteadyClock::time_point until = SteadyClock::now() + pause;
    while (!stopping) {
        pollfd wake = {wakeRead.get(), POLLIN, 0};
        const int ready = ::poll(&wake, 1, PollMilliseconds(until));
        if (ready == 0 && SteadyClock::now() >= until)
            return true;
        if (ready > 0)
            break;
    }
    return false;
}

int TFiasLink::Connect(std::string& reason)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(Settings.Port);
    if (const int rc = ::getaddrinfo(Settings.Host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        reason = std::string("cannot resolve ") + Settings.Host + ": " + ::gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    reason = "no address";
    for (const addrinfo* a = found; a && !stopping; a = a->ai_next) {
        TOwnedFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd) {
            reason = Errno("socket", errno);
            continue;
        }
        // Connect without blocking, so that Stop and the connection wait can end the attempt.
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                reason = Errno("connect", errno);
                continue;
            }
            pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wakeRead.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(Settings.Timings.ConnectWait.count()));
            if (ready <= 0) {
                reason = ready == 0 ? "connection attempt timed out" : Errno("poll", errno);
                continue;
            }
            if (fds[1].revents != 0) {
                reason = "stopped";
                return -1;
            }
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                reason = Errno("connect", error);
                continue;
            }
        }
        // Blocking from here on; a send that the peer never takes ends after a while.
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        timeval sendWait{5, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd.release();
    }
    return -1;
}

void TFiasLink::Run()
{
    TFiasCodePage codePage(Settings.CodePage);
    TFiasKeyService keys(Settings, Desk);
    milliseconds pause = Settings.Timings.ReconnectFirst;
    while (!stopping) {
        Report(TFiasLinkState::Connecting, {});
        std::string reason;
        TOwnedFd fd(Connect(reason));
        if (fd) {
            SetCurrentSocket(fd.get());
            TSession session(*this, fd.get(), codePage, keys);
            reason = session.Run();
            SetCurrentSocket(-1);
            ::shutdown(fd.get(), SHUT_RDWR);
            if (session.CameUp)
                pause = Settings.Timings.ReconnectFirst;
        }
        Report(TFiasLinkState::Down, reason);
        if (stopping || !Pause(pause))
            break;
        pause = std::min(pause * 2, Settings.Timings.ReconnectMax);
    }
}

} // namespace doorlock

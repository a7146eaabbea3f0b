#include "fias/FiasLinkUnit.h"
#include "platform/PosixUnit.h"

#include "cards/CardDeskUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "platform/ExceptionsUnit.h"
#include "fias/FiasCodePageUnit.h"
#include "fias/FiasFramerUnit.h"
#include "fias/FiasKeyServiceUnit.h"
#include "fias/FiasRecordUnit.h"
#include "listener/PeerFilterUnit.h"
#include "storage/LogFileUnit.h"

#include <algorithm>
#include <arpa/inet.h>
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
    // No K#, KO or SI: the interface sends only the fields listed here, and this lock system
    // writes one card for one room without extra areas.
    {"KR", "KCKTRNWSDATIG#GNGAGDDT"},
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

void Drain(int fd)
{
    char drain[64];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
}

// A pipe whose ends neither block nor pass to child processes.
void MakePipe(TOwnedFd& readEnd, TOwnedFd& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Exception(Errno("FIAS link pipe", errno));
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

// The socket options of a link connection: blocking, a send that the peer never takes ends
// after a while, keep-alives, no delay for the small records.
void PrepareLinkSocket(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval sendWait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
    TSession(TFiasLink& link, int fd, uint64_t number, TFiasCodePage& codePage, int listener)
        : Link(link), Timings(link.Settings.Timings), Socket(fd), Number(number), CodePage(codePage),
          Listener(listener), Framer(MaxRecordBytes)
    {
    }

    bool CameUp = false;  // the peer's LA was seen on this connection
    TOwnedFd Replacement; // listen mode: the admitted connection that ends this one

    // Runs until the connection ends; the reason it ended.
    std::string Run()
    {
        const SteadyClock::time_point connected = SteadyClock::now();
        lsDeadline = connected + Timings.LsWait;
        lastHeard = connected;
        char buffer[4096];
        for (;;) {
            if (Link.stopping)
                return Stopped();
            if (const std::optional<std::string> why = OnTimers())
                return *why;
            pollfd fds[4] = {{Socket, POLLIN, 0},
                             {Link.wakeRead.get(), POLLIN, 0},
                             {Link.answersRead.get(), POLLIN, 0},
                             {Listener, POLLIN, 0}};
            const int ready = PollRetrying(fds, Listener >= 0 ? 4 : 3, PollMilliseconds(NextDeadline()));
            if (ready < 0)
                return Errno("poll", errno);
            if (ready <= 0)
                continue;
            if (fds[1].revents != 0)
                return Stopped();
            if (fds[2].revents != 0) {
                Drain(Link.answersRead.get());
                if (!SendAnswers(Link.TakeAnswers()))
                    return Errno("send", errno);
            }
            if (Listener >= 0 && fds[3].revents != 0) {
                std::string reason;
                Replacement.reset(Link.AcceptNext(Listener, reason));
                if (Replacement)
                    return "replaced by a new connection";
            }
            if (fds[0].revents == 0)
                continue;
            const ssize_t n = ReceiveSome(Socket, buffer, sizeof buffer);
            if (n == 0)
                return LeftOver("closed by peer");
            if (n < 0) {
                if (errno == EAGAIN)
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
    const uint64_t Number;
    TFiasCodePage& CodePage;
    const int Listener;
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

    // The orderly end: the records under way finish and are answered, then LE.
    std::string Stopped()
    {
        Link.Dispatch.WaitIdle(SteadyClock::now() + Timings.StopWait);
        if (SendAnswers(Link.TakeAnswers()))
            Send(Stamped("LE"));
        return "stopped";
    }

    // Sends the answers of this connection; those of an earlier one could only be taken for
    // a later request, so they are dropped with a line each.
    bool SendAnswers(const std::deque<std::pair<uint64_t, TFiasRecord>>& answers)
    {
        for (const auto& [connection, answer] : answers) {
            if (connection != Number)
                Log("answer of an earlier connection dropped: " + BuildFiasRecord(answer));
            else if (!Send(answer))
                return false;
        }
        return true;
    }

    std::optional<SteadyClock::time_point> NextDeadline() const
    {
        std::optional<SteadyClock::time_point> next = answerDeadline;
        const auto earliest = [&next](SteadyClock::time_point t) { next = next ? std::min(*next, t) : t; };
        if (!heardLs)
            earliest(lsDeadline);
        if (CameUp && !answerDeadline)
            earliest(lastHeard + Timings.ProbeInterval);
        if (const auto busy = Link.Dispatch.NextExpiry())
            earliest(*busy);
        return next;
    }

    // What the clock asks for: our own LS, a probe, BY for records that waited too long, or
    // the end of a wait for an answer.
    std::optional<std::string> OnTimers()
    {
        const SteadyClock::time_point now = SteadyClock::now();
        std::deque<std::pair<uint64_t, TFiasRecord>> busy;
        for (auto& answer : Link.Dispatch.ExpireWaiting(now))
            busy.push_back(std::move(answer));
        if (!SendAnswers(busy))
            return Errno("send", errno);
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

    TFiasRecord Stamped(const char* type) const
    {
        const TDateTime now = Link.Desk.Clock();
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
        const TFiasCodePage::TDecodedRecord decoded = CodePage.DecodeRecord(event.Bytes);
        if (decoded.Characters > MaxRecordCharacters) {
            Log("record of " + std::to_string(decoded.Characters) + " characters dropped: too long");
            return std::nullopt;
        }
        if (decoded.Parse.Status != TFiasParseStatus::Ok) {
            Log("<- " + decoded.Text + " dropped: " + FiasParseStatusText(decoded.Parse.Status) + " at " +
                std::to_string(decoded.Parse.Offset));
            const std::optional<TFiasRecord> salvaged = SalvageFiasKeyFields(decoded.Text);
            return Unreadable(salvaged, "Unreadable record");
        }
        if (!decoded.Clean) {
            Log("<- " + decoded.Text + " dropped: not text of code page " + Link.Settings.CodePage);
            return Unreadable(decoded.Parse.Record, "Unreadable characters in record");
        }
        Log("<- " + decoded.Text);
        return OnRecord(decoded.Parse.Record);
    }

    // A key record that could not be read still gets its UR when its type, KC and WS are
    // known, so that the clerk is not left waiting.
    std::optional<std::string> Unreadable(const std::optional<TFiasRecord>& salvaged, const std::string& why)
    {
        if (!salvaged || !CameUp)
            return std::nullopt;
        if (const std::optional<TFiasRecord> answer = TFiasKeyService::Unreadable(*salvaged, why)) {
            if (!Send(*answer))
                return Errno("send", errno);
        }
        return std::nullopt;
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
            // Checked here at once; the encoder's work waits in its queue, off this thread.
            // The answer goes out on this connection only, the one the request came on.
            TFiasKeyService::TPrepared prepared = Link.Keys.Prepare(record);
            if (prepared.Job)
                Link.Dispatch.Submit(Number, std::move(*prepared.Job));
            else if (prepared.Answer && !Send(*prepared.Answer))
                return Errno("send", errno);
        }
        return std::nullopt;
    }
};

TFiasLink::TFiasLink(const TFiasSettings& settings, TCardDesk& desk, TFiasLinkEvents events)
    : Settings(settings), Desk(desk), Events(std::move(events)), Keys(Settings, Desk),
      Dispatch(Keys, Settings.BusyWait,
               [this](uint64_t connection, TFiasRecord answer) { AddAnswer(connection, std::move(answer)); })
{
    // Fails here, at start-up, rather than on the link's thread.
    TFiasCodePage check(Settings.CodePage);
    MakePipe(wakeRead, wakeWrite);
    MakePipe(answersRead, answersWrite);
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
    {
        std::lock_guard<std::mutex> guard(socketMutex);
        runEnded = false;
    }
    thread = std::thread([this] {
        Run();
        std::lock_guard<std::mutex> guard(socketMutex);
        runEnded = true;
        runEndedChanged.notify_all();
    });
}

void TFiasLink::Stop() noexcept
{
    stopping = true;
    // Records not yet started never reach an encoder from now on.
    Dispatch.BeginStop();
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite.get(), &byte, 1);
    {
        // The thread sends LE and ends by itself; a send blocked on a peer that reads nothing
        // ends when the socket is shut down after the wait.
        std::unique_lock<std::mutex> guard(socketMutex);
        if (thread.joinable() &&
            !runEndedChanged.wait_for(guard, Settings.Timings.StopWait + std::chrono::seconds(1),
                                      [this] { return runEnded; }) &&
            currentSocket >= 0)
            ::shutdown(currentSocket, SHUT_RDWR);
    }
    if (thread.joinable())
        thread.join();
    Dispatch.Join();
    Drain(wakeRead.get());
    Drain(answersRead.get());
    TakeAnswers();
}

void TFiasLink::AddAnswer(uint64_t connection, TFiasRecord answer)
{
    {
        std::lock_guard<std::mutex> guard(outboxMutex);
        outbox.emplace_back(connection, std::move(answer));
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(answersWrite.get(), &byte, 1);
}

std::deque<std::pair<uint64_t, TFiasRecord>> TFiasLink::TakeAnswers()
{
    std::lock_guard<std::mutex> guard(outboxMutex);
    return std::exchange(outbox, {});
}

void TFiasLink::Report(TFiasLinkState state, const std::string& reason)
{
    std::string text = std::string("FIAS link ") + FiasLinkStateText(state);
    if (state == TFiasLinkState::Connecting && Settings.Mode == TFiasMode::Connect)
        text += " to " + Settings.Host + ":" + std::to_string(Settings.Port);
    else if (state == TFiasLinkState::Connecting)
        text += ": listening on " + Settings.ListenAddress + ":" + std::to_string(Settings.Port);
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
        const int ready = PollRetrying(&wake, 1, PollMilliseconds(until));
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
            const int ready = PollRetrying(fds, 2, static_cast<int>(Settings.Timings.ConnectWait.count()));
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
        PrepareLinkSocket(fd.get());
        return fd.release();
    }
    return -1;
}

int TFiasLink::Listen(std::string& reason)
{
    uint32_t address = 0;
    if (!ParseIPv4(Settings.ListenAddress, address)) {
        reason = "FiasListenAddress " + Settings.ListenAddress + " is not an IPv4 address";
        return -1;
    }
    TOwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        reason = Errno("socket", errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Settings.Port));
    a.sin_addr.s_addr = htonl(address);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0) {
        reason = Errno("listen", errno);
        return -1;
    }
    return fd.release();
}

int TFiasLink::AcceptNext(int listener, std::string& reason)
{
    const TPeerFilter filter(Settings.AllowedClients);
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        TOwnedFd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                reason = Errno("accept", errno);
            return -1;
        }
        const uint32_t address = ntohl(peer.sin_addr.s_addr);
        if (!filter.Allows(address)) {
            // Closed before anything is read, as the door-lock listener does.
            WriteLog(Desk.LogFile, "FIAS connection from " + DottedIPv4(address) + " refused: not in AllowedClients");
            continue;
        }
        WriteLog(Desk.LogFile, "FIAS connection from " + DottedIPv4(address));
        PrepareLinkSocket(fd.get());
        return fd.release();
    }
}

void TFiasLink::Run()
{
    TFiasCodePage codePage(Settings.CodePage);
    milliseconds pause = Settings.Timings.ReconnectFirst;
    TOwnedFd listener;
    TOwnedFd next; // listen mode: the connection that replaced the last one
    while (!stopping) {
        std::string reason;
        TOwnedFd fd;
        if (Settings.Mode == TFiasMode::Listen) {
            if (!listener)
                listener.reset(Listen(reason));
            if (listener && !next) {
                Report(TFiasLinkState::Connecting, {});
                // Wait for a peer that AllowedClients admits, or for Stop.
                while (!stopping && !next && reason.empty()) {
                    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
                    if (PollRetrying(fds, 2, -1) > 0 && fds[0].revents != 0)
                        next.reset(AcceptNext(listener.get(), reason));
                }
                if (!reason.empty())
                    listener.reset(); // listened again after the pause
            }
            fd = std::move(next);
            if (!fd && !stopping && reason.empty())
                continue;
        } else {
            Report(TFiasLinkState::Connecting, {});
            fd.reset(Connect(reason));
        }
        if (fd) {
            SetCurrentSocket(fd.get());
            const uint64_t number = ++connectionCount;
            TSession session(*this, fd.get(), number, codePage, listener.get());
            reason = session.Run();
            next = std::move(session.Replacement);
            SetCurrentSocket(-1);
            ::shutdown(fd.get(), SHUT_RDWR);
            // Records of this connection still waiting could only be answered on a later one.
            Dispatch.DropWaiting(number);
            if (session.CameUp)
                pause = Settings.Timings.ReconnectFirst;
        }
        Report(TFiasLinkState::Down, reason);
        if (stopping)
            break;
        // A replacing connection starts at once, and a listener waits for the next peer at
        // once; any other new attempt after the pause.
        if (next || listener)
            continue;
        if (!Pause(pause))
            break;
        pause = std::min(pause * 2, Settings.Timings.ReconnectMax);
    }
}

} // namespace doorlock

#include "protocols/fias/FiasLinkUnit.h"
#include "platform/PosixUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "platform/ExceptionsUnit.h"
#include "protocols/fias/FiasCodePageUnit.h"
#include "protocols/fias/FiasFramerUnit.h"
#include "protocols/fias/FiasKeyServiceUnit.h"
#include "protocols/fias/FiasRecordUnit.h"
#include "listener/PeerFilterUnit.h"
#include "platform/LogFileUnit.h"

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

// Listen mode: connections admitted while a link is up wait for their LS. At most this many
// wait at a time (the oldest goes first), each with at most this many bytes before its LS.
constexpr size_t MaxCandidates = 4;
constexpr size_t MaxBytesBeforeLs = 2 * MaxRecordBytes;
// Connections taken in one go before the link is read again, so that a stream of them cannot
// hold the link's records up.
constexpr int AcceptBatch = 8;
// Out of descriptors or memory on accept: accepting pauses this long, the link goes on.
constexpr milliseconds AcceptBackOff{100};
// At the stop, how long records given up at a station have to deliver their RY answers.
constexpr milliseconds StationGiveUpWait{1000};
// After the link's thread has ended, how long the stop waits for the encoders' workers.
constexpr milliseconds WorkerJoinWait{2000};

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

// Listen mode: the listening socket; the connections admitted while a link is up, which
// become the link only with their LS; and replaced links, kept open until the answers of their
// records under way have gone out to them.
class TFiasLink::TListenSide {
public:
    // A connection that is to be the link, with the bytes it sent before.
    struct TNewLink {
        TOwnedFd Fd;
        std::string Bytes;
    };

    TListenSide(TFiasLink& link, TFiasCodePage& codePage)
        : Link(link), CodePage(codePage), Filter(FiasLinkClients(link.Settings)),
          FilterName(link.Settings.LinkClients ? "FiasAllowedClients" : "AllowedClients")
    {
    }
    TListenSide(const TListenSide&) = delete;
    TListenSide& operator=(const TListenSide&) = delete;

    bool Listening() const { return static_cast<bool>(listener); }
    bool HasRetiring() const { return !retiring.empty(); }

    // Listens on FiasListenAddress:FiasPort; false with the reason when it cannot.
    bool Open(std::string& reason)
    {
        uint32_t address = 0;
        if (!ParseIPv4(Link.Settings.ListenAddress, address)) {
            reason = "FiasListenAddress " + Link.Settings.ListenAddress + " is not an IPv4 address";
            return false;
        }
        TOwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            reason = Errno("socket", errno);
            return false;
        }
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(Link.Settings.Port));
        a.sin_addr.s_addr = htonl(address);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0) {
            reason = Errno("listen", errno);
            return false;
        }
        listener = std::move(fd);
        return true;
    }

    // The descriptors to wait on, appended in the order Service reads them back.
    void AddPollFds(std::vector<pollfd>& fds)
    {
        polledListener = listener && SteadyClock::now() >= acceptPausedUntil;
        if (polledListener)
            fds.push_back({listener.get(), POLLIN, 0});
        for (const auto& candidate : candidates)
            fds.push_back({candidate->Fd.get(), POLLIN, 0});
        for (const TRetiring& old : retiring)
            fds.push_back({old.Fd.get(), POLLIN, 0});
    }

    // When accepting resumes, or a candidate's time for its LS is up.
    std::optional<SteadyClock::time_point> NextDeadline() const
    {
        std::optional<SteadyClock::time_point> next;
        if (listener && !polledListener)
            next = acceptPausedUntil;
        for (const auto& candidate : candidates)
            next = next ? std::min(*next, candidate->LsDeadline) : candidate->LsDeadline;
        return next;
    }

    // Closes the candidates whose time for LS is up.
    void OnTimers()
    {
        const SteadyClock::time_point now = SteadyClock::now();
        std::erase_if(candidates, [&](const std::unique_ptr<TCandidate>& candidate) {
            if (now < candidate->LsDeadline)
                return false;
            Log("connection from " + candidate->Peer + " closed: no LS");
            return true;
        });
    }

    // Handles what poll reported for the descriptors AddPollFds added from fds[first] on.
    // An admitted connection becomes the new link when it sends LS, or at once when there is
    // no link; then NewLink holds it.
    void Service(const std::vector<pollfd>& fds, size_t first, bool haveLink)
    {
        size_t at = first;
        const bool listenerReady = polledListener && fds.at(at++).revents != 0;
        // Read back in AddPollFds' order, before anything is added or removed.
        std::vector<bool> candidateReady, retiringReady;
        for (size_t i = 0; i < candidates.size(); ++i)
            candidateReady.push_back(fds.at(at++).revents != 0);
        for (size_t i = 0; i < retiring.size(); ++i)
            retiringReady.push_back(fds.at(at++).revents != 0);

        std::vector<TRetiring> kept;
        for (size_t i = 0; i < retiring.size(); ++i)
            if (!retiringReady[i] || StillOpen(retiring[i]))
                kept.push_back(std::move(retiring[i]));
        retiring = std::move(kept);

        std::vector<std::unique_ptr<TCandidate>> waiting;
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (candidateReady[i] && !NewLink && !ReadCandidate(*candidates[i]))
                continue;
            if (candidates[i]->Fd)
                waiting.push_back(std::move(candidates[i]));
        }
        candidates = std::move(waiting);

        if (listenerReady)
            Accept(haveLink);
    }

    std::optional<TNewLink> NewLink;

    // When the link has ended by itself: the newest connection still waiting for its LS
    // becomes the link.
    std::optional<TNewLink> Promote()
    {
        if (candidates.empty())
            return std::nullopt;
        const std::unique_ptr<TCandidate> newest = std::move(candidates.back());
        candidates.pop_back();
        return TNewLink{std::move(newest->Fd), std::move(newest->Bytes)};
    }

    // Keeps a replaced link open for the answers of its records under way; those still
    // waiting for their encoder are answered BY at once and never reach it.
    void Retire(TOwnedFd fd, uint64_t number)
    {
        retiring.push_back(TRetiring{std::move(fd), number});
        for (const auto& [connection, answer] : Link.Dispatch.WithdrawWaiting(number))
            Deliver(connection, answer);
    }

    // The replaced links that have no record under way any more: closed by Close once the
    // answers taken after this call went out.
    std::vector<uint64_t> Finished() const
    {
        std::vector<uint64_t> finished;
        for (const TRetiring& old : retiring)
            if (!Link.Dispatch.Running(old.Number))
                finished.push_back(old.Number);
        return finished;
    }
    void Close(const std::vector<uint64_t>& numbers)
    {
        std::erase_if(retiring, [&](const TRetiring& old) {
            return std::find(numbers.begin(), numbers.end(), old.Number) != numbers.end();
        });
    }

    // Sends an answer to the replaced link it belongs to; false when there is none.
    bool Deliver(uint64_t connection, const TFiasRecord& answer)
    {
        for (auto old = retiring.begin(); old != retiring.end(); ++old) {
            if (old->Number != connection)
                continue;
            const std::string text = BuildFiasRecord(answer);
            const std::string frame = FrameFiasRecord(CodePage.Encode(text));
            // Never blocks: the new link must not wait on the old peer.
            const ssize_t n = ::send(old->Fd.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(frame.size())) {
                Log("-> " + text + " (on the replaced connection)");
            } else {
                Log("answer for the replaced connection dropped (" +
                    (n < 0 ? Errno("send", errno) : std::string("its peer takes nothing")) + "): " + text);
                retiring.erase(old);
            }
            return true;
        }
        return false;
    }

    // With no link: waits for a connection to be the link; nothing when Link.stopping.
    std::optional<TNewLink> WaitForPeer()
    {
        std::vector<pollfd> fds;
        while (!Link.stopping) {
            OnTimers();
            fds = {{Link.wakeRead.get(), POLLIN, 0}, {Link.answersRead.get(), POLLIN, 0}};
            AddPollFds(fds);
            const int ready = PollRetrying(fds.data(), fds.size(), PollMilliseconds(NextDeadline()));
            if (ready < 0 && errno != EINTR)
                std::this_thread::sleep_for(AcceptBackOff);
            if (ready <= 0)
                continue;
            if (fds[0].revents != 0)
                break;
            if (fds[1].revents != 0 || HasRetiring()) {
                // Only replaced links can take answers now; the others are gone.
                const std::vector<uint64_t> finished = Finished();
                Drain(Link.answersRead.get());
                for (const auto& [connection, answer] : Link.TakeAnswers())
                    if (!Deliver(connection, answer))
                        Log("answer of an earlier connection dropped: " + BuildFiasRecord(answer));
                Close(finished);
            }
            Service(fds, 2, false);
            if (NewLink) {
                std::optional<TNewLink> found = std::move(NewLink);
                NewLink.reset();
                return found;
            }
        }
        return std::nullopt;
    }

private:
    struct TCandidate {
        TOwnedFd Fd;
        std::string Peer;
        std::string Bytes; // everything it sent so far
        TFiasFramer Framer{MaxRecordBytes};
        SteadyClock::time_point LsDeadline;
    };
    struct TRetiring {
        TOwnedFd Fd;
        uint64_t Number = 0;
    };

    TFiasLink& Link;
    TFiasCodePage& CodePage;
    const TPeerFilter Filter;
    const char* const FilterName;
    TOwnedFd listener;
    bool polledListener = false;
    SteadyClock::time_point acceptPausedUntil{};
    std::optional<SteadyClock::time_point> lastAcceptProblemLogged;
    std::vector<std::unique_ptr<TCandidate>> candidates; // oldest first
    std::vector<TRetiring> retiring;

    void Log(const std::string& text) { WriteLog(Link.LogFile, "FIAS " + text); }

    // A replaced link's peer sent something: nothing is taken from it any more. False when
    // it closed the connection.
    bool StillOpen(TRetiring& old)
    {
        char buffer[4096];
        const ssize_t n = ReceiveSome(old.Fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            Log(std::to_string(n) + " bytes from the replaced connection ignored");
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Reads what a candidate sent; on its LS it becomes NewLink. False when it is closed.
    bool ReadCandidate(TCandidate& candidate)
    {
        char buffer[4096];
        const ssize_t n = ReceiveSome(candidate.Fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0) {
            Log("connection from " + candidate.Peer + " ended before its LS");
            return false;
        }
        candidate.Bytes.append(buffer, static_cast<size_t>(n));
        for (const TFiasFrameEvent& event : candidate.Framer.Feed(std::string_view(buffer, static_cast<size_t>(n)))) {
            if (event.Kind != TFiasFrameEvent::TKind::Record)
                continue;
            const TFiasCodePage::TDecodedRecord decoded = CodePage.DecodeRecord(event.Bytes);
            if (decoded.Parse.Status == TFiasParseStatus::Ok && decoded.Parse.Record.Type == "LS") {
                Log("LS from " + candidate.Peer + ": it takes over the link");
                NewLink = TNewLink{std::move(candidate.Fd), std::move(candidate.Bytes)};
                return true;
            }
        }
        if (candidate.Bytes.size() > MaxBytesBeforeLs) {
            Log("connection from " + candidate.Peer + " closed: " + std::to_string(candidate.Bytes.size()) +
                " bytes without LS");
            return false;
        }
        return true;
    }

    void Accept(bool haveLink)
    {
        for (int i = 0; i < AcceptBatch && !NewLink; ++i) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            TOwnedFd fd(
                ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) {
                const int error = errno;
                if (error == EINTR || error == ECONNABORTED)
                    continue;
                if (error == EAGAIN || error == EWOULDBLOCK)
                    return;
                // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or worse:
                // waiting lets descriptors come back instead of spinning on the same error.
                const SteadyClock::time_point now = SteadyClock::now();
                acceptPausedUntil = now + AcceptBackOff;
                if (!lastAcceptProblemLogged || now - *lastAcceptProblemLogged >= std::chrono::minutes(1)) {
                    lastAcceptProblemLogged = now;
                    Log(Errno("accept", error) + "; accepting pauses");
                }
                return;
            }
            const uint32_t address = ntohl(peer.sin_addr.s_addr);
            if (!Filter.Allows(address)) {
                // Closed before anything is read, as the door-lock listener does.
                Log("connection from " + DottedIPv4(address) + " refused: not in " + FilterName);
                continue;
            }
            Log("connection from " + DottedIPv4(address));
            if (!haveLink) {
                NewLink = TNewLink{std::move(fd), {}};
                return;
            }
            // It becomes the link only with its LS: a connection alone evicts nobody.
            if (candidates.size() >= MaxCandidates) {
                Log("connection from " + candidates.front()->Peer + " closed: newer connections wait for their LS");
                candidates.erase(candidates.begin());
            }
            auto candidate = std::make_unique<TCandidate>();
            candidate->Fd = std::move(fd);
            candidate->Peer = DottedIPv4(address);
            candidate->LsDeadline = SteadyClock::now() + Link.Settings.Timings.AnswerWait;
            candidates.push_back(std::move(candidate));
        }
    }
};

// One connection, from connect to drop: the link start, the probe, the key records.
class TFiasLink::TSession {
public:
    // listen: listen mode's other connections, which this one's loop serves too; initial:
    // what the peer sent before its connection became the link.
    TSession(TFiasLink& link, int fd, uint64_t number, TFiasCodePage& codePage, TListenSide* listen,
             std::string initial)
        : Link(link), Timings(link.Settings.Timings), Socket(fd), Number(number), CodePage(codePage), Listen(listen),
          Initial(std::move(initial)), Framer(MaxRecordBytes)
    {
    }

    bool CameUp = false; // the peer's LA was seen on this connection

    // Runs until the connection ends; the reason it ended. A connection that replaces this
    // one is then in the listen side's NewLink.
    std::string Run()
    {
        const SteadyClock::time_point connected = SteadyClock::now();
        lsDeadline = connected + Timings.LsWait;
        lastHeard = connected;
        if (const std::optional<std::string> why = OnBytes(Initial))
            return *why;
        char buffer[4096];
        std::vector<pollfd> fds;
        for (;;) {
            if (Link.stopping)
                return Stopped();
            if (const std::optional<std::string> why = OnTimers())
                return *why;
            fds = {{Socket, POLLIN, 0}, {Link.wakeRead.get(), POLLIN, 0}, {Link.answersRead.get(), POLLIN, 0}};
            if (Listen)
                Listen->AddPollFds(fds);
            const int ready = PollRetrying(fds.data(), fds.size(), PollMilliseconds(NextDeadline()));
            if (ready < 0)
                return Errno("poll", errno);
            if (fds[1].revents != 0)
                return Stopped();
            if (!PassAnswers(fds[2].revents != 0))
                return Errno("send", errno);
            // The link's own records first; then whoever else knocked, a bounded number.
            if (fds[0].revents != 0) {
                const ssize_t n = ReceiveSome(Socket, buffer, sizeof buffer);
                if (n == 0)
                    return LeftOver("closed by peer");
                if (n < 0 && errno != EAGAIN)
                    return LeftOver(Errno("receive", errno));
                if (n > 0) {
                    if (const std::optional<std::string> why =
                            OnBytes(std::string_view(buffer, static_cast<size_t>(n))))
                        return *why;
                }
            }
            if (Listen && ready > 0) {
                Listen->Service(fds, 3, true);
                if (Listen->NewLink)
                    return "replaced by a new connection";
            }
        }
    }

private:
    TFiasLink& Link;
    const TFiasTimings& Timings;
    const int Socket;
    const uint64_t Number;
    TFiasCodePage& CodePage;
    TListenSide* const Listen;
    const std::string Initial;
    TFiasFramer Framer;

    bool heardLs = false;   // the peer's LS, or our own, started the link
    bool described = false; // our LD, LRs and LA went out on this connection
    SteadyClock::time_point lsDeadline;
    SteadyClock::time_point lastHeard;
    std::optional<SteadyClock::time_point> answerDeadline; // an LS or description awaiting its answer

    void Log(const std::string& text) { WriteLog(Link.LogFile, "FIAS " + text); }

    std::optional<std::string> OnBytes(std::string_view bytes)
    {
        if (bytes.empty())
            return std::nullopt;
        for (TFiasFrameEvent& event : Framer.Feed(bytes)) {
            if (const std::optional<std::string> why = OnFrameEvent(event))
                return why;
        }
        return std::nullopt;
    }

    // The answers the workers added; with replaced links waiting for theirs, looked for on
    // every turn, so that none is closed before its last answer went out.
    bool PassAnswers(bool signalled)
    {
        if (!signalled && !(Listen && Listen->HasRetiring()))
            return true;
        const std::vector<uint64_t> finished = Listen ? Listen->Finished() : std::vector<uint64_t>();
        Drain(Link.answersRead.get());
        const bool sent = SendAnswers(Link.TakeAnswers());
        if (Listen)
            Listen->Close(finished);
        return sent;
    }

    std::string LeftOver(const std::string& reason)
    {
        if (const size_t unfinished = Framer.Reset())
            Log("unfinished record of " + std::to_string(unfinished) + " bytes dropped");
        return reason;
    }

    // The orderly end: the records under way finish and are answered, then LE. A record
    // still at another station then is given up, and answered RY.
    std::string Stopped()
    {
        if (!Link.Dispatch.WaitIdle(SteadyClock::now() + Timings.StopWait)) {
            Link.Dispatch.CancelStations();
            Link.Dispatch.WaitIdle(SteadyClock::now() + StationGiveUpWait);
        }
        Drain(Link.answersRead.get());
        if (SendAnswers(Link.TakeAnswers()))
            Send(Stamped("LE"));
        return "stopped";
    }

    // Sends the answers of this connection, and those of a replaced link that waits for them;
    // those of a connection that has ended could only be taken for a later request, so they
    // are dropped with a line each.
    bool SendAnswers(const std::deque<std::pair<uint64_t, TFiasRecord>>& answers)
    {
        for (const auto& [connection, answer] : answers) {
            if (connection != Number && Listen && Listen->Deliver(connection, answer))
                continue;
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
        if (Listen)
            if (const auto listen = Listen->NextDeadline())
                earliest(*listen);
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
        if (Listen)
            Listen->OnTimers();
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
        const TDateTime now = Link.Clock();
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
            TFiasKeyService::TPrepared prepared = Link.Keys->Prepare(record);
            if (prepared.Job)
                Link.Dispatch.Submit(Number, std::move(*prepared.Job));
            else if (prepared.Answer && !Send(*prepared.Answer))
                return Errno("send", errno);
        }
        return std::nullopt;
    }
};

TFiasLink::TFiasLink(const TFiasSettings& settings, TCardDesk& desk, const TCardNumberLayout& layout,
                     TEncoderDispatch& dispatch, TLogFile* log, TClock clock, TFiasLinkEvents events)
    : Settings(settings), LogFile(log), Clock(std::move(clock)), Events(std::move(events)),
      Keys(std::make_shared<TFiasKeyService>(Settings, desk, layout, LogFile, Clock)),
      Dispatch(dispatch, Keys, Settings.BusyWait,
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
            !runEndedChanged.wait_for(guard, Settings.Timings.StopWait + StationGiveUpWait + std::chrono::seconds(1),
                                      [this] { return runEnded; }) &&
            currentSocket >= 0)
            ::shutdown(currentSocket, SHUT_RDWR);
    }
    if (thread.joinable())
        thread.join();
    // With no link, records still at a station are given up now; a call into the local
    // encoder that does not return in time is left behind rather than holding the stop.
    Dispatch.CancelStations();
    const bool joined = Dispatch.Join(SteadyClock::now() + WorkerJoinWait);
    Drain(wakeRead.get());
    Drain(answersRead.get());
    try {
        if (!joined)
            WriteLog(LogFile, "FIAS a record still at its encoder was left behind at the stop");
        for (const auto& [connection, answer] : TakeAnswers())
            WriteLog(LogFile, "FIAS answer dropped at the stop, no link: " + BuildFiasRecord(answer));
    } catch (...) {
        // A lost log line must not end the stop.
    }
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
    WriteLog(LogFile, text);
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

void TFiasLink::Run()
{
    TFiasCodePage codePage(Settings.CodePage);
    milliseconds pause = Settings.Timings.ReconnectFirst;
    std::unique_ptr<TListenSide> listen;
    if (Settings.Mode == TFiasMode::Listen)
        listen = std::make_unique<TListenSide>(*this, codePage);
    std::optional<TListenSide::TNewLink> next; // listen mode: the connection to be the link
    while (!stopping) {
        std::string reason;
        TOwnedFd fd;
        std::string initial;
        if (listen) {
            if (!listen->Listening() && !listen->Open(reason)) {
                Report(TFiasLinkState::Down, reason);
                if (!Pause(pause))
                    break;
                pause = std::min(pause * 2, Settings.Timings.ReconnectMax);
                continue;
            }
            pause = Settings.Timings.ReconnectFirst;
            if (!next)
                next = listen->Promote();
            if (!next) {
                Report(TFiasLinkState::Connecting, {});
                next = listen->WaitForPeer();
            }
            if (!next) {
                Report(TFiasLinkState::Down, "stopped");
                break;
            }
            fd = std::move(next->Fd);
            initial = std::move(next->Bytes);
            next.reset();
            PrepareLinkSocket(fd.get());
        } else {
            Report(TFiasLinkState::Connecting, {});
            fd.reset(Connect(reason));
        }
        if (fd) {
            SetCurrentSocket(fd.get());
            const uint64_t number = ++connectionCount;
            TSession session(*this, fd.get(), number, codePage, listen.get(), std::move(initial));
            reason = session.Run();
            SetCurrentSocket(-1);
            if (listen && listen->NewLink && !stopping) {
                // Replaced: the old peer still gets the answers of its records under way.
                next = std::move(listen->NewLink);
                listen->NewLink.reset();
                listen->Retire(std::move(fd), number);
            } else {
                ::shutdown(fd.get(), SHUT_RDWR);
                // Records of this connection still waiting could only be answered on a later one.
                Dispatch.DropWaiting(number);
            }
            if (session.CameUp)
                pause = Settings.Timings.ReconnectFirst;
        }
        Report(TFiasLinkState::Down, reason);
        if (stopping)
            break;
        // A listener goes on at once; a connection out is tried again after the pause.
        if (listen)
            continue;
        if (!Pause(pause))
            break;
        pause = std::min(pause * 2, Settings.Timings.ReconnectMax);
    }
}

} // namespace doorlock

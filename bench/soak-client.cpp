// The load of the soak run (bench/soak.sh): a mix of IssueCard (new cards and copies),
// ReadCard and EraseCard requests, one per connection, from several concurrent clients, with
// some connections given up half-way through their request. Checks every reply and writes,
// for every IssueCard reply, the record the server must have kept.
//   soak-client --port P --replies FILE [--clients 8] [--requests N] [--first I]
//               [--time-limit SECONDS]
// --requests counts connections (the abandoned ones too), numbered from --first, so that two
// runs against the same server use different register ids. No new connection is opened once
// --time-limit seconds have passed. FILE gets one line per IssueCard reply, appended:
// RegisterId, room key, IsCopy (0 or 1) and CardNo, separated by tabs, as T_IssueCardRecord
// holds them. Last line: "connections N replies N missing N bad N refused N aborted N seconds S".
// Exit status 0 when every expected reply arrived and was well formed, 1 otherwise.
#include "bench/BenchNet.h"
// Built without the platform library: the descriptor helpers are compiled in here.
#include "platform/PosixUnit.cpp"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

namespace doorlock {
namespace {

enum class TKind { NewCard, CopyCard, Read, Erase, AbortClose, AbortReset };
constexpr int KindCount = 6;

const char* const KindNames[KindCount] = {"IssueCard new", "IssueCard copy", "ReadCard",
                                          "EraseCard",     "aborted, FIN",   "aborted, RST"};

// One cycle of connections: 8 new cards, 4 copies, 4 reads, 2 erasures, and 2 connections
// closed half-way through their request, one with an orderly close and one with a reset.
constexpr TKind Mix[] = {
    TKind::NewCard, TKind::CopyCard, TKind::Read, TKind::NewCard, TKind::AbortClose,
    TKind::NewCard, TKind::CopyCard, TKind::Read, TKind::Erase,   TKind::NewCard,
    TKind::NewCard, TKind::CopyCard, TKind::Read, TKind::NewCard, TKind::AbortReset,
    TKind::NewCard, TKind::CopyCard, TKind::Read, TKind::Erase,   TKind::NewCard,
};
constexpr long MixSize = sizeof Mix / sizeof Mix[0];

// What waits for a reply gives up after this long; a server serving one request at a time
// to eight clients answers within milliseconds.
constexpr int ReplyTimeoutSeconds = 60;

struct TRoom {
    std::string Building, Floor, Number;
    std::string Key() const { return Building + Floor + Number; }
};

// 64 rooms on 8 floors in a scattered order: the first copies find rooms without a stored
// check-in time, the later ones rooms with one.
TRoom RoomFor(long slot)
{
    const long index = (slot * 37) % 64;
    const long floor = 1 + index / 8;
    char floorCode[8], number[8];
    std::snprintf(floorCode, sizeof floorCode, "%02ld", floor);
    std::snprintf(number, sizeof number, "%04ld", floor * 100 + index % 8 + 1);
    return {"01", floorCode, number};
}

std::string LocalTime(std::time_t t, const char* format)
{
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// The time of day from the same clock as the server's (CLOCK_REALTIME). Not time(): it reads
// a coarse clock that may lag by a tick, and a reply received just after a minute began would
// then seem to come from the minute before the card it carries.
std::time_t TimeNow()
{
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// The minute as the server stamps card numbers: yyyymmddhhnn, local time.
long long MinuteStamp(std::time_t t)
{
    return std::stoll(LocalTime(t, "%Y%m%d%H%M"));
}

std::string IssueRequest(const std::string& registerId, const TRoom& room, bool copy)
{
    const std::time_t now = TimeNow();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Request type=\"IssueCard\"><RequestID></RequestID>"
           "<RegisterId>" +
           registerId + "</RegisterId><BuildingCode>" + room.Building + "</BuildingCode><FloorCode>" + room.Floor +
           "</FloorCode><RoomNo>" + room.Number + "</RoomNo><GuestName>\xE5\xBC\xA0\xE4\xB8\x89</GuestName>" +
           "<CheckInDate>" + LocalTime(now, "%Y-%m-%d") + "</CheckInDate><CheckInTime>14:00</CheckInTime>" +
           "<CheckOutDate>" + LocalTime(now + 86400, "%Y-%m-%d") + "</CheckOutDate><CheckOutTime>12:00" +
           "</CheckOutTime><IsCopy>" + (copy ? "true" : "false") + "</IsCopy></Request>";
}

// The text between <tag> and </tag>, or nothing when the reply lacks them.
std::optional<std::string> ReplyField(const std::string& reply, const std::string& tag)
{
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const size_t from = reply.find(open);
    if (from == std::string::npos)
        return std::nullopt;
    const size_t to = reply.find(close, from + open.size());
    if (to == std::string::npos)
        return std::nullopt;
    return reply.substr(from + open.size(), to - from - open.size());
}

bool AllDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void SetTimeouts(int fd)
{
    const timeval limit{ReplyTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// What the clients found, merged from all of them at the end.
struct TTally {
    long Replies = 0, Missing = 0, Bad = 0, Refused = 0, Aborted = 0, ConnectRetries = 0;
    long Succeeded[KindCount] = {}, Failed[KindCount] = {};
    std::vector<std::string> Records; // one line per IssueCard reply
    std::vector<std::string> Notes;   // what went wrong, the first few cases

    void Note(const std::string& text)
    {
        if (Notes.size() < 10)
            Notes.push_back(text);
    }
    void Add(const TTally& other)
    {
        Replies += other.Replies;
        Missing += other.Missing;
        Bad += other.Bad;
        Refused += other.Refused;
        Aborted += other.Aborted;
        ConnectRetries += other.ConnectRetries;
        for (int k = 0; k < KindCount; ++k) {
            Succeeded[k] += other.Succeeded[k];
            Failed[k] += other.Failed[k];
        }
        Records.insert(Records.end(), other.Records.begin(), other.Records.end());
        for (const auto& note : other.Notes)
            Note(note);
    }
};

// A connection to the server; a client that runs through the loopback ports faster than
// their TIME_WAIT ends waits briefly and tries again.
TOwnedFd Connect(int port, TTally& tally)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        TOwnedFd fd = bench::ConnectLoopback(port);
        if (fd || errno != EADDRNOTAVAIL)
            return fd;
        ++tally.ConnectRetries;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return TOwnedFd();
}

// Sends half of a card request and goes away: with an orderly close, or with a reset
// (SO_LINGER with a zero time-out).
void Abandon(int port, long slot, bool reset, TTally& tally)
{
    const std::string request = IssueRequest("S" + std::to_string(slot), RoomFor(slot), false);
    TOwnedFd fd = Connect(port, tally);
    if (!fd) {
        ++tally.Missing;
        tally.Note("slot " + std::to_string(slot) + ": cannot connect: " + std::strerror(errno));
        return;
    }
    SetTimeouts(fd.get());
    if (!SendAll(fd.get(), request.data(), request.size() / 2)) {
        ++tally.Missing;
        tally.Note("slot " + std::to_string(slot) + ": half a request not sent: " + std::strerror(errno));
        return;
    }
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    fd.reset();
    ++tally.Aborted;
}

// One request with a reply expected; checks the reply and keeps the record an IssueCard left.
void Exchange(int port, long slot, TKind kind, TTally& tally)
{
    const bool issue = kind == TKind::NewCard || kind == TKind::CopyCard;
    const std::string registerId = "S" + std::to_string(slot);
    const TRoom room = RoomFor(slot);
    const std::string request = issue                 ? IssueRequest(registerId, room, kind == TKind::CopyCard)
                                : kind == TKind::Read ? bench::ReadCardRequest
                                                      : "<DoorRequest type=\"EraseCard\"/>";
    const std::string what = "slot " + std::to_string(slot) + " (" + KindNames[static_cast<int>(kind)] + ")";

    const long long sentMinute = MinuteStamp(TimeNow());
    TOwnedFd fd = Connect(port, tally);
    if (!fd) {
        ++tally.Missing;
        tally.Note(what + ": cannot connect: " + std::strerror(errno));
        return;
    }
    SetTimeouts(fd.get());
    if (!SendAll(fd.get(), request.c_str(), request.size() + 1)) {
        ++tally.Missing;
        tally.Note(what + ": request not sent: " + std::strerror(errno));
        return;
    }
    const TReceived received = ReceiveUntilZero(fd.get(), bench::MessageLimit);
    fd.reset();
    const long long repliedMinute = MinuteStamp(TimeNow());
    if (received.End != TReceiveEnd::ZeroByte) {
        ++tally.Missing;
        tally.Note(
            what + ": no reply (" +
            (received.End == TReceiveEnd::Closed ? std::string("closed") : std::string(std::strerror(received.Error))) +
            ")");
        return;
    }

    ++tally.Replies;
    const std::string& reply = received.Bytes;
    const auto code = ReplyField(reply, "ResultCode");
    const auto cardNo = ReplyField(reply, "CardNo");
    const bool framed = reply.rfind("<DoorResponse><RequestID></RequestID><ResultCode>", 0) == 0 &&
                        reply.size() >= 15 && reply.compare(reply.size() - 15, 15, "</DoorResponse>") == 0;
    if (!framed || !code || !cardNo || (*code != "200" && *code != "500") || !AllDigits(*cardNo)) {
        ++tally.Bad;
        tally.Note(what + ": malformed reply: " + reply);
        return;
    }
    const bool ok = *code == "200";
    ++(ok ? tally.Succeeded : tally.Failed)[static_cast<int>(kind)];

    // A failed operation and an erasure answer card number 0. A written card's number is the
    // minute of its writing followed by the room number; a read card's has the same form.
    const std::string& number = *cardNo;
    bool consistent = (!ok || kind == TKind::Erase) ? number == "0" : number.size() == 16;
    if (ok && issue) {
        consistent =
            number.size() == 12 + room.Number.size() && number.compare(12, std::string::npos, room.Number) == 0;
        if (consistent) {
            const long long minute = std::stoll(number.substr(0, 12));
            consistent = minute >= sentMinute && minute <= repliedMinute;
        }
    }
    if (!consistent) {
        ++tally.Bad;
        tally.Note(what + ": card number " + number + " does not fit the reply: " + reply);
    }
    if (issue) {
        if (!ok) {
            ++tally.Refused;
            tally.Note(what + ": card refused: " + reply);
        }
        tally.Records.push_back(registerId + '\t' + room.Key() + '\t' + (kind == TKind::CopyCard ? "1" : "0") + '\t' +
                                number);
    }
}

} // namespace
} // namespace doorlock

int main(int argc, char** argv)
{
    using namespace doorlock;
    const bench::Options options(
        argc, argv, "--port P --replies FILE [--clients N] [--requests N] [--first I] [--time-limit SECONDS]");
    const int port = static_cast<int>(options.Number("port", 0));
    const long clients = std::max(1L, options.Number("clients", 8));
    const long requests = std::max(0L, options.Number("requests", 2000));
    const long first = std::max(0L, options.Number("first", 0));
    const long timeLimit = options.Number("time-limit", 3600);
    const std::string repliesPath = options.Text("replies");
    if (port <= 0 || repliesPath.empty()) {
        std::cerr << "--port and --replies are required\n";
        return 2;
    }
    std::ofstream replies(repliesPath, std::ios::app);
    if (!replies) {
        std::cerr << "cannot write " << repliesPath << '\n';
        return 2;
    }

    const auto start = bench::Clock::now();
    const auto deadline = start + std::chrono::seconds(std::max(0L, timeLimit));
    std::atomic<long> next{0};
    std::mutex mutex;
    TTally total;
    std::vector<std::thread> threads;
    for (long c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            TTally mine;
            for (long index; bench::Clock::now() < deadline && (index = next.fetch_add(1)) < requests;) {
                const long slot = first + index;
                const TKind kind = Mix[slot % MixSize];
                if (kind == TKind::AbortClose || kind == TKind::AbortReset)
                    Abandon(port, slot, kind == TKind::AbortReset, mine);
                else
                    Exchange(port, slot, kind, mine);
            }
            std::lock_guard<std::mutex> lock(mutex);
            total.Add(mine);
        });
    for (auto& t : threads)
        t.join();
    const double seconds = bench::MillisecondsSince(start) / 1000;

    for (const auto& line : total.Records)
        replies << line << '\n';
    replies.flush();
    if (!replies) {
        std::cerr << "cannot write " << repliesPath << '\n';
        return 2;
    }

    // Every connection ends as a reply, a missing reply or an abandoned request.
    const long connections = total.Replies + total.Missing + total.Aborted;
    std::printf("%ld connections (from slot %ld) by %ld clients in %.3f s: %.1f connections/s%s\n", connections, first,
                clients, seconds, seconds > 0 ? static_cast<double>(connections) / seconds : 0.0,
                connections < requests ? ", stopped by the time limit" : "");
    for (const TKind kind : {TKind::NewCard, TKind::CopyCard, TKind::Read, TKind::Erase}) {
        const int k = static_cast<int>(kind);
        std::printf("  %-15s 200: %ld, 500: %ld\n", KindNames[k], total.Succeeded[k], total.Failed[k]);
    }
    std::printf("  %-15s %ld (half a request, then a close or a reset)\n", "abandoned", total.Aborted);
    if (total.ConnectRetries > 0)
        std::printf("  connects retried for want of a free local port: %ld\n", total.ConnectRetries);
    for (const auto& note : total.Notes)
        std::printf("  ! %s\n", note.c_str());
    std::printf("connections %ld replies %ld missing %ld bad %ld refused %ld aborted %ld seconds %.3f\n", connections,
                total.Replies, total.Missing, total.Bad, total.Refused, total.Aborted, seconds);
    return total.Missing == 0 && total.Bad == 0 && total.Refused == 0 ? 0 : 1;
}

// The whole program with an encoder that takes 8 s for every card and a shared PostgreSQL card
// database whose server stops answering (each of its processes stopped with SIGSTOP) while
// requests queue on the request lock. The requests are served one at a time in the order in
// which they obtained the lock, every client gets its reply or reaches its own time-out, and
// once they have ended the program holds no more threads or descriptors than before. A SIGTERM
// in the middle of all this stops the program in its order: the listener stops accepting
// first, the open connections are closed, the request being handled gets the grace period to
// finish its card, and no record that was committed is lost.
#include "protocols/xml/DoorlockClientUnit.h"
#include "tests/support/FaultSupport.h"
#include "tests/support/PgTestCluster.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace doorlock {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr int EncoderDelayMs = 8000;
// The program's own stop: at most 5 s for the connection threads, then a grace period of 30 s
// for a request still inside the encoder or the database.
constexpr auto ProgramStopBound = 5s + 30s;

// Milliseconds since the epoch: the clock of the simulated encoder's calls.log.
long long WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One card write of the simulated encoder, from its calls.log.
struct TCardWrite {
    long long Start = 0, End = 0;
    std::string Room;
    std::string Result;
};

// The encoder's card writes in the order they began.
std::vector<TCardWrite> CardWrites(const std::string& stateDir)
{
    std::vector<TCardWrite> writes;
    std::istringstream log(ReadFileBytes(stateDir + "/calls.log"));
    for (std::string line; std::getline(log, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        // start, end, name, the seven arguments, "=result"
        if (fields.size() != 11 || fields[2] != "W03_Card")
            continue;
        writes.push_back({std::stoll(fields[0]), std::stoll(fields[1]), fields[5], fields[10]});
    }
    std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.Start < b.Start; });
    return writes;
}

// A station whose card database is the shared one: a copy of the program's folder, started
// with the encoder taking delayMs per call.
class TSlowStation {
public:
    explicit TSlowStation(const std::string& conninfo) : Conninfo(conninfo) {}

    void Start(int delayMs)
    {
        WriteFileBytes(Folder.Dir + "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(Port) +
                                                      "\r\nPassword=x\r\nAllowedClients=127.0.0.1\r\n"
                                                      "[DoorlockOption]\r\nLockSystemCode=AB12\r\n"
                                                      "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nDatabaseUrl=" +
                                                      Conninfo + "\r\n");
        Program.Start({Folder.Dir + "VardaneKX3Doorlock"}, Folder.Dir,
                      {"QT_QPA_PLATFORM=offscreen", "CARDWR_SIM_DIR=" + Folder.EncoderState(),
                       "CARDWR_SIM_DELAY_MS=" + std::to_string(delayMs)},
                      Folder.Output());
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            if (!Program.Running())
                throw std::runtime_error("the program ended at start-up:\n" + ReadFileBytes(Folder.Output()));
            if (CanConnectLoopback(Port))
                return;
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error("the program does not listen:\n" + ReadFileBytes(Folder.Output()));
    }

    std::string Log() const
    {
        std::string log;
        for (const auto& entry : std::filesystem::directory_iterator(Folder.Dir))
            if (entry.path().extension() == ".LOG")
                log += ReadFileBytes(entry.path().string());
        return log;
    }

    std::vector<TCardWrite> Writes() const { return CardWrites(Folder.EncoderState()); }

    const std::string Conninfo;
    const TProgramFolder Folder;
    const int Port = FreeLoopbackPort();
    TChildProcess Program;
};

// One IssueCard request on a thread of its own, for a room of its own, from a client that
// waits at most Limit for the reply.
struct TQueuedRequest {
    std::string RegisterId;
    std::string Room;
    std::chrono::milliseconds Limit{0};
    bool Copy = false;
    long long Sent = 0, Ended = 0;
    std::string Bytes;
    TReply Reply;
    // Set once the fields above are complete.
    std::atomic<bool> Finished{false};

    bool Answered() const { return Reply.Received && Reply.ResultCode == "200" && Reply.CardNo != "0"; }
    long long Waited() const { return Ended - Sent; }
    // Ended without a reply before its own time-out: the program closed the connection.
    bool ClosedUnanswered() const { return Bytes.empty() && Waited() < Limit.count(); }
};

// The clients of a test: each sends once; the threads are joined before the requests go.
class TClients {
public:
    ~TClients() { Join(); }

    TQueuedRequest& Send(int port, const std::string& registerId, const std::string& room,
                         std::chrono::milliseconds limit, bool copy = false)
    {
        auto owned = std::make_unique<TQueuedRequest>();
        owned->RegisterId = registerId;
        owned->Room = room;
        owned->Limit = limit;
        owned->Copy = copy;
        TQueuedRequest& r = *owned;
        requests.push_back(std::move(owned));
        threads.emplace_back([&r, port] {
            TIssueArguments args;
            args.RegisterId = r.RegisterId;
            args.BuildingCode = "1";
            args.FloorCode = "02";
            args.RoomNo = r.Room;
            args.GuestName = "测试";
            args.CheckIn = "2024-03-05 14:30";
            args.CheckOut = "2099-03-07 12:00";
            args.IsCopy = r.Copy;
            const std::string bytes = IssueCardRequest(args);
            r.Sent = WallMs();
            r.Bytes = ExchangeWithin(port, bytes, r.Limit);
            r.Ended = WallMs();
            r.Reply = ReadReply(r.Bytes);
            r.Finished = true;
        });
        return r;
    }

    void Join()
    {
        for (auto& thread : threads)
            if (thread.joinable())
                thread.join();
    }

    const std::vector<std::unique_ptr<TQueuedRequest>>& All() const { return requests; }

private:
    std::vector<std::unique_ptr<TQueuedRequest>> requests;
    std::vector<std::thread> threads;
};

// Every process of the database server stopped for the guard's life.
class TFrozenServer {
public:
    explicit TFrozenServer(TPgTestCluster& server) : cluster(server) { cluster.Freeze(); }
    ~TFrozenServer() { cluster.Thaw(); }
    TFrozenServer(const TFrozenServer&) = delete;
    TFrozenServer& operator=(const TFrozenServer&) = delete;

private:
    TPgTestCluster& cluster;
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// How the requests went, one line each, for the test's output.
std::string Timeline(const std::vector<std::unique_ptr<TQueuedRequest>>& requests,
                     const std::vector<TCardWrite>& writes, long long origin)
{
    std::ostringstream out;
    for (const auto& r : requests)
        out << r->RegisterId << ": sent " << r->Sent - origin << " ms, ended " << r->Ended - origin << " ms, "
            << (r->Answered()      ? "answered card " + r->Reply.CardNo
                : r->Bytes.empty() ? "no reply"
                                   : "bad reply")
            << "\n";
    for (const auto& w : writes)
        out << "card for room " << w.Room << ": " << w.Start - origin << " to " << w.End - origin << " ms " << w.Result
            << "\n";
    return out.str();
}

class SlowEncoderTest : public ::testing::Test {
protected:
    TPgTestCluster& cluster = SharedCluster();
    const std::string conninfo = cluster.CreateDatabase();

    Lines RecordsOf(const std::string& registerId)
    {
        return TPgSide(conninfo).Rows("select CardNo from T_IssueCardRecord where RegisterId = $1", {registerId});
    }
};

// Four clients at once, one of them impatient, while the database server hangs during the
// first card: the lock serialises the requests, the one handled during the hang is still
// answered, and afterwards the program is back to its threads and descriptors.
TEST_F(SlowEncoderTest, QueuedRequestsAreServedInLockOrderAndLeaveNothingBehind)
{
    TClients clients;
    TSlowStation station(conninfo);
    station.Start(EncoderDelayMs);
    const pid_t pid = station.Program.Pid();
    // The figures of the program at rest, its database connection open.
    std::this_thread::sleep_for(500ms);
    const int threadsBefore = ThreadCount(pid);
    const int descriptorsBefore = OpenDescriptors(pid);
    ASSERT_GT(threadsBefore, 0);
    ASSERT_GT(descriptorsBefore, 0);

    const long long origin = WallMs();
    TQueuedRequest& first = clients.Send(station.Port, "first", "0101", 90s);
    std::this_thread::sleep_for(300ms); // the first one holds the lock, the rest queue behind it
    clients.Send(station.Port, "second", "0102", 90s);
    clients.Send(station.Port, "third", "0103", 90s);
    TQueuedRequest& impatient = clients.Send(station.Port, "impatient", "0104", 10s);
    {
        std::this_thread::sleep_for(2s); // the first card is inside the encoder
        const TFrozenServer frozen(cluster);
        // The first request meets the hung server after its card; the others meet it thawed.
        ASSERT_TRUE(WaitFor([&] { return first.Finished.load(); }, 90s));
    }
    clients.Join();

    // Every card written, then the program back to its figures (the impatient client's
    // connection thread may still be writing its card when the last reply arrives).
    EXPECT_TRUE(WaitFor([&] { return station.Writes().size() == 4; }, 60s));
    const bool settled =
        WaitFor([&] { return ThreadCount(pid) == threadsBefore && OpenDescriptors(pid) == descriptorsBefore; }, 30s);
    EXPECT_TRUE(settled) << "threads " << ThreadCount(pid) << " (before " << threadsBefore << "), descriptors "
                         << OpenDescriptors(pid) << " (before " << descriptorsBefore << ")";

    const std::vector<TCardWrite> writes = station.Writes();
    const auto& requests = clients.All();
    const std::string timeline = Timeline(requests, writes, origin);
    std::printf("%s", timeline.c_str());
    SCOPED_TRACE(timeline);
    ASSERT_EQ(writes.size(), 4u);

    // Each client got its reply, or reached its own time-out; none was closed on unanswered.
    long long longestWait = 0;
    for (const auto& r : requests) {
        EXPECT_TRUE(r->Answered() || r->Waited() >= r->Limit.count()) << r->RegisterId;
        EXPECT_FALSE(r->ClosedUnanswered()) << r->RegisterId;
        if (r->Answered())
            longestWait = std::max(longestWait, r->Waited());
    }
    // The impatient client queued behind a card that took longer than its patience.
    EXPECT_FALSE(impatient.Answered());
    std::printf("slow-encoder queue's longest wait: %lld ms\n", longestWait);
    RecordProperty("LongestWaitMs", std::to_string(longestWait));

    // One card at a time, in the order of the lock: each card starts only after the previous
    // request's reply was written, and the replies come in the order of the cards.
    const auto requestFor = [&](const std::string& room) -> const TQueuedRequest* {
        for (const auto& r : requests)
            if (r->Room == room)
                return r.get();
        return nullptr;
    };
    std::vector<long long> replyTimes;
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].Result, "=1");
        const TQueuedRequest* r = requestFor(writes[i].Room);
        ASSERT_NE(r, nullptr) << writes[i].Room;
        EXPECT_GE(writes[i].End - writes[i].Start, EncoderDelayMs);
        if (i + 1 < writes.size()) {
            EXPECT_GE(writes[i + 1].Start, writes[i].End) << "cards overlap";
        }
        if (!r->Answered())
            continue;
        EXPECT_GE(r->Ended, writes[i].End) << r->RegisterId << " answered before its card was written";
        if (i + 1 < writes.size()) {
            // The reply is written under the lock; the next card follows at once.
            EXPECT_LE(r->Ended, writes[i + 1].Start + 2000) << r->RegisterId << " answered after the next card began";
        }
        EXPECT_TRUE(replyTimes.empty() || r->Ended >= replyTimes.back()) << r->RegisterId;
        replyTimes.push_back(r->Ended);
    }
    EXPECT_EQ(requestFor(writes[0].Room), &first);

    // The hung server cost the first request log lines, not its card; every card written
    // while the server answered has its record, the impatient client's too.
    EXPECT_TRUE(first.Answered());
    EXPECT_GE(Occurrences(station.Log(), "no answer from the database server"), 1u);
    for (const auto& r : requests) {
        if (r.get() == &first)
            continue;
        const Lines cards = RecordsOf(r->RegisterId);
        ASSERT_EQ(cards.size(), 1u) << r->RegisterId;
        if (r->Answered()) {
            EXPECT_EQ(cards[0], r->Reply.CardNo) << r->RegisterId;
        } else {
            EXPECT_NE(cards[0], "0") << r->RegisterId;
        }
    }
}

// SIGTERM while a card is inside the encoder, three requests wait for the lock and the
// database server hangs.
TEST_F(SlowEncoderTest, SigtermDuringTheQueueStopsInOrderAndKeepsCommittedRecords)
{
    TClients clients;
    TSlowStation station(conninfo);
    station.Start(EncoderDelayMs);

    const long long origin = WallMs();
    TQueuedRequest& first = clients.Send(station.Port, "first", "0101", 90s);
    std::this_thread::sleep_for(300ms);
    TQueuedRequest& second = clients.Send(station.Port, "second", "0102", 90s);
    std::this_thread::sleep_for(300ms);
    clients.Send(station.Port, "third", "0103", 90s);
    clients.Send(station.Port, "fourth", "0104", 90s);

    // The first card and its record go through; then the server hangs under the second.
    ASSERT_TRUE(WaitFor([&] { return first.Finished.load(); }, 30s));
    ASSERT_TRUE(first.Answered()) << first.Bytes;
    long long stopAt = 0, refusedAt = 0, endedAt = 0;
    int status = -1;
    {
        const TFrozenServer frozen(cluster);
        std::this_thread::sleep_for(500ms); // the second card is inside the encoder
        stopAt = WallMs();
        ::kill(station.Program.Pid(), SIGTERM);
        // The listener stops accepting first, while the program goes on with the card.
        if (WaitFor([&] { return !CanConnectLoopback(station.Port); }, 3s))
            refusedAt = WallMs();
        EXPECT_TRUE(station.Program.Running());
        const auto limit = ProgramStopBound + 15s;
        WaitFor([&] { return !station.Program.Running(); }, limit);
        endedAt = WallMs();
        status = station.Program.WaitForExit(0ms);
    }
    clients.Join();

    const std::vector<TCardWrite> writes = station.Writes();
    const auto& requests = clients.All();
    std::ostringstream stop;
    stop << "SIGTERM at " << stopAt - origin << " ms, refused from " << refusedAt - origin << " ms, ended at "
         << endedAt - origin << " ms\n";
    const std::string timeline = Timeline(requests, writes, origin) + stop.str();
    std::printf("%s", timeline.c_str());
    SCOPED_TRACE(timeline);

    EXPECT_NE(refusedAt, 0) << "still accepting after SIGTERM";
    EXPECT_LE(refusedAt - stopAt, 2000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_LE(endedAt - stopAt, std::chrono::duration_cast<std::chrono::milliseconds>(ProgramStopBound + 5s).count());
    const std::string output = ReadFileBytes(station.Folder.Output());
    EXPECT_NE(output.find("Terminate Thread Timeout."), std::string::npos) << output;

    // The open connections were closed at once: the waiting clients learnt it then.
    for (const auto& r : requests) {
        if (r.get() == &first)
            continue;
        EXPECT_TRUE(r->ClosedUnanswered()) << r->RegisterId;
        EXPECT_LE(r->Ended - stopAt, 2000) << r->RegisterId;
    }
    // No request was cut off in the middle: each one begun was finished before the end.
    const std::string log = station.Log();
    EXPECT_EQ(Occurrences(log, Gbk("执行操作->")), Occurrences(log, Gbk("完成一次操作")));
    // The card inside the encoder when the stop came outlasted the stop's 5 s wait and was
    // finished in the grace period, after the listener had stopped accepting.
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0].Room, first.Room);
    EXPECT_EQ(writes[1].Room, second.Room);
    EXPECT_EQ(writes[1].Result, "=1");
    EXPECT_GT(writes[1].End, stopAt + 5000);
    EXPECT_LT(refusedAt, writes[1].End);
    EXPECT_LT(writes[1].End, endedAt);

    // The record committed before the stop is there once the server runs again, and after an
    // immediate restart of the server. The program, started again, makes a copy of the first
    // card, which starts where the first card started: its room's row is there too.
    EXPECT_EQ(RecordsOf(first.RegisterId), Lines{first.Reply.CardNo});
    cluster.Stop();
    cluster.Start();
    EXPECT_EQ(RecordsOf(first.RegisterId), Lines{first.Reply.CardNo});
    station.Start(0);
    TClients after;
    TQueuedRequest& copy = after.Send(station.Port, "copy", first.Room, 30s, true);
    after.Join();
    EXPECT_TRUE(copy.Answered()) << copy.Bytes;
    EXPECT_EQ(RecordsOf(copy.RegisterId), Lines{copy.Reply.CardNo});
    const std::string startOf = "select LastCheckInTime from T_IssueCardRecord where RegisterId = $1";
    TPgSide side(conninfo);
    EXPECT_EQ(side.Rows(startOf, {copy.RegisterId}), side.Rows(startOf, {first.RegisterId}));
    EXPECT_EQ(RecordsOf(first.RegisterId), Lines{first.Reply.CardNo});
}

} // namespace

} // namespace doorlock

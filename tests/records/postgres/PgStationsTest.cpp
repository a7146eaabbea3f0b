// Two front-desk stations end to end: two programs, each with its own simulated encoder,
// folder, log and settings, sharing one PostgreSQL card database through DatabaseUrl.
#include "platform/CodePageUnit.h"
#include "protocols/xml/DoorlockClientUnit.h"
#include "tests/support/PgTestCluster.h"
#include "tests/support/SystemTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

namespace doorlock {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// One station: a copy of the program's folder whose Option.ini names the shared database.
class TStation {
public:
    // Both stations of a test get the same settings apart from the port, so they share one lock
    // system and one database. The constructor returns only after Start has seen the port answer,
    // so a test may call Issue at once.
    TStation(const std::string& conninfo, int delayMs = 0) : Port(FreeLoopbackPort())
    {
        namespace fs = std::filesystem;
        for (const char* file : {"VardaneKX3Doorlock", "libCardWR.so"})
            fs::copy_file(TestBinaryDirectory() + file, Dir + file);
        fs::permissions(Dir + "VardaneKX3Doorlock", fs::perms::owner_all);
        WriteFileBytes(Dir + "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(Port) +
                                               "\r\nPassword=x\r\n[DoorlockOption]\r\nLockSystemCode=AB12\r\n"
                                               "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nDatabaseUrl=" +
                                               conninfo + "\r\n");
        Start(delayMs);
    }

    void Start(int delayMs)
    {
        Program.Start({Dir + "VardaneKX3Doorlock"}, Dir,
                      {"QT_QPA_PLATFORM=offscreen", "CARDWR_SIM_DIR=" + Dir + "cardwr-sim",
                       "CARDWR_SIM_DELAY_MS=" + std::to_string(delayMs)},
                      Dir + "program.out");
        // Polls the port for up to 60 s. Only EConnectFailed leads to another try; a reply, or any
        // other exception, counts as the port being open and ends the wait.
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            // Looked at before each try, so a program that dies at start-up fails the test at once
            // with its own output instead of after the full minute.
            if (!Program.Running())
                throw std::runtime_error("the program ended at start-up:\n" + ReadFileBytes(Dir + "program.out"));
            try {
                Exchange("127.0.0.1", std::to_string(Port), "", 1);
            } catch (const EConnectFailed&) {
                std::this_thread::sleep_for(20ms);
                continue;
            } catch (...) {
            }
            return;
        }
        throw std::runtime_error("the program does not listen:\n" + ReadFileBytes(Dir + "program.out"));
    }

    // Uses only its arguments and the constant Port, so several client threads may call it on one
    // station. EConnectFailed passes through to the caller, which the kill test relies on to end
    // its clients.
    TReply Issue(const std::string& registerId, const std::string& room, bool isCopy = false)
    {
        TIssueArguments args;
        args.RegisterId = registerId;
        args.BuildingCode = "1";
        args.FloorCode = "02";
        args.RoomNo = room;
        args.GuestName = "测试";
        args.CheckIn = "2024-03-05 14:30";
        args.CheckOut = "2099-03-07 12:00";
        args.IsCopy = isCopy;
        return ReadReply(Exchange("127.0.0.1", std::to_string(Port), IssueCardRequest(args), 30));
    }

    // Every log file of the station, joined.
    std::string Log() const
    {
        // The files come in no fixed order and their bytes are joined undecoded, so callers count
        // occurrences only, and either encode the text they look for or convert the result first.
        std::string log;
        for (const auto& entry : std::filesystem::directory_iterator(Dir))
            if (entry.path().extension() == ".LOG")
                log += ReadFileBytes(entry.path().string());
        return log;
    }

private:
    // Must stay above Dir, which is initialised from it in declaration order. Program, declared
    // last, is destroyed first, while its folder still exists.
    TempDir Temp;

public:
    const std::string Dir = Temp.Dir();
    const int Port;
    TChildProcess Program;
};

class PgStationsTest : public ::testing::Test {
protected:
    // The cluster serves every test here, but each test creates its own database on it, so the row
    // counts and lists below can be exact.
    TPgTestCluster& cluster = SharedCluster();
    const std::string conninfo = cluster.CreateDatabase();
};

TEST_F(PgStationsTest, ACopyAtTheOtherStationCarriesTheFirstCardsStart)
{
    TStation a(conninfo), b(conninfo);
    const TReply first = a.Issue("R1", "0101");
    ASSERT_EQ(first.ResultCode, "200") << first.Problem;
    std::this_thread::sleep_for(50ms); // a start chosen now would differ
    const TReply copy = b.Issue("R1", "0101", true);
    ASSERT_EQ(copy.ResultCode, "200") << copy.Problem;

    TPgSide side(conninfo);
    const auto starts = side.Rows("select IsCopy, LastCheckInTime from T_IssueCardRecord order by Id");
    ASSERT_EQ(starts.size(), 2u);
    // A row's columns are joined by "|", so the first card reads "0|" and its start; substr(2)
    // drops the flag and leaves the start for the comparisons below.
    EXPECT_EQ(starts[0].substr(0, 2), "0|");
    EXPECT_EQ(starts[1], "1|" + starts[0].substr(2));
    // The room number is building "1", floor "02" and room "0101" put together.
    EXPECT_EQ(side.Rows("select RoomNo, LastCheckInTime from T_Room"), Lines{"1020101|" + starts[0].substr(2)});
    EXPECT_EQ(Occurrences(b.Log(), Gbk("新建房间")), 0u); // B found the room A added
    EXPECT_FALSE(std::filesystem::exists(a.Dir + "Client.db"));
}

// Four clients at each station issuing new cards for the same few rooms at once.
TEST_F(PgStationsTest, OverlappingRoomsLoseNoRecordAndKeepOneRowPerRoom)
{
    TStation a(conninfo), b(conninfo);
    // Each client takes i = 0 to 7 modulo 3, so rooms 0100 and 0101 get three cards each and 0102
    // gets two. Two stations with four clients each make 64 cards in all.
    constexpr int PerClient = 8, Rooms = 3;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (TStation* station : {&a, &b})
        for (int client = 0; client < 4; ++client)
            clients.emplace_back([&, station, client] {
                for (int i = 0; i < PerClient; ++i) {
                    // The port keeps the ids of the two stations apart, which the count of
                    // distinct RegisterId values below depends on.
                    const std::string id =
                        std::to_string(station->Port) + "-" + std::to_string(client) + "-" + std::to_string(i);
                    if (station->Issue(id, "010" + std::to_string(i % Rooms)).ResultCode == "200")
                        ++answered;
                }
            });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(answered, 2 * 4 * PerClient);
    TPgSide side(conninfo);
    EXPECT_EQ(side.Count("select count(*) from T_IssueCardRecord"), 2 * 4 * PerClient);
    EXPECT_EQ(side.Count("select count(distinct RegisterId) from T_IssueCardRecord"), 2 * 4 * PerClient);
    EXPECT_EQ(side.Rows("select RoomNo, count(*) from T_Room group by RoomNo order by RoomNo"),
              (Lines{"1020100|1", "1020101|1", "1020102|1"}));
    // Each room's time is the start of one of its cards.
    EXPECT_EQ(side.Count("select count(*) from T_Room r where not exists (select 1 from T_IssueCardRecord c "
                         "where c.RoomNo = r.RoomNo and c.LastCheckInTime = r.LastCheckInTime)"),
              0);
}

// The cards issued while the database is away wait in Spool.db and reach it, in their order,
// once it is back; only the first of them tries the server.
TEST_F(PgStationsTest, ADatabaseThatStopsCostsNoCardAndNoRecordAndIsUsedAgainAfterARestart)
{
    TStation a(conninfo);
    // A card issued before the stop makes sure the station has already worked with the database
    // when it goes away.
    ASSERT_EQ(a.Issue("before", "0101").ResultCode, "200");

    // The cluster is shared, so it has to be started again before this test ends. Up to that point
    // the checks are EXPECT, not ASSERT, because an early return would leave it stopped for later
    // tests.
    cluster.Stop();
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        const TReply reply = a.Issue("during" + std::to_string(i), "0102");
        EXPECT_EQ(reply.ResultCode, "200") << reply.Problem; // the card is still written
        EXPECT_LE(Clock::now() - start, 10s);
    }
    EXPECT_EQ(Occurrences(a.Log(), "Connection refused"), 1u); // the reason, once
    EXPECT_EQ(Occurrences(Cp936ToUtf8(a.Log()), "共享数据库无法连接, 数据暂存于 Spool.db"), 1u);

    cluster.Start();
    ASSERT_EQ(a.Issue("after", "0103").ResultCode, "200");
    TPgSide side(conninfo);
    const Lines all = {"before", "during0", "during1", "during2", "after"};
    // The reply to "after" may come before the waiting records are in the table, so this polls up
    // to 300 times, 50 ms apart. Comparing the whole list ordered by Id checks the order as well
    // as the number.
    for (int i = 0; i < 300 && side.Rows("select RegisterId from T_IssueCardRecord order by Id") != all; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(side.Rows("select RegisterId from T_IssueCardRecord order by Id"), all);
    EXPECT_EQ(side.Rows("select RoomNo from T_Room order by RoomNo"), (Lines{"1020101", "1020102", "1020103"}));
}

// A station killed while it issues cards: every card whose "200" reply arrived is recorded.
TEST_F(PgStationsTest, AKilledStationLosesNoRecordWhoseReplyArrived)
{
    TStation a(conninfo);
    std::mutex mutex;
    std::vector<std::string> confirmed;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client)
        clients.emplace_back([&, client] {
            for (int i = 0; !stop; ++i) {
                const std::string id = std::to_string(client) + "-" + std::to_string(i);
                try {
                    // An id is noted only once its reply is in hand. A card cut off by the kill
                    // may or may not have a row, so nothing is claimed about it.
                    if (a.Issue(id, "0101").ResultCode == "200") {
                        std::lock_guard<std::mutex> lock(mutex);
                        confirmed.push_back(id);
                    }
                } catch (const EConnectFailed&) {
                    return;
                }
            }
        });
    std::this_thread::sleep_for(1500ms);
    // SIGKILL leaves the program no chance to finish or flush anything. The flag is set only
    // afterwards, so the clients are still issuing when it strikes.
    a.Program.Stop(SIGKILL);
    stop = true;
    for (auto& client : clients)
        client.join();
    // With no confirmed card the loop below would pass without checking anything.
    ASSERT_FALSE(confirmed.empty());
    TPgSide side(conninfo);
    // Exactly one row is expected, so a record stored twice fails as well as a lost one.
    for (const std::string& id : confirmed)
        EXPECT_EQ(side.Count("select count(*) from T_IssueCardRecord where RegisterId = $1", {id}), 1) << id;
}

} // namespace

} // namespace doorlock

// The spool under what a real PostgreSQL and its network do to a session: ended by the
// network or the server at every step of a replay, by an administrator's pg_terminate_backend,
// by idle_in_transaction_session_timeout, a failover to a server that was behind, and two
// stations replaying at once. Each case checks the rows on the server: every one there
// exactly once, and room times never moved back.
#include "cards/CardIssueUnit.h"
#include "platform/CodePageUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "platform/LogFileUnit.h"
#include "records/postgres/PgRecordStoreUnit.h"
#include "records/postgres/SpoolingRecordStoreUnit.h"
#include "tests/support/PgFaultProxy.h"
#include "tests/support/PgTestCluster.h"
#include "tests/support/RecordQueryCases.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace doorlock {

namespace {

using Lines = std::vector<std::string>;
using TFault = TPgFaultProxy::TFault;

constexpr int WaitMs = 1000;
// A short back-off keeps the replays quick; its length is not what these tests are about.
constexpr std::chrono::milliseconds BackOff{300};

// Waits up to 30 s for the condition.
template <class Condition>
bool Eventually(Condition condition)
{
    for (int i = 0; i < 3000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class PgFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        direct = cluster.CreateDatabase();
        database = direct.substr(direct.rfind('=') + 1);
        proxied = proxy.ConnInfo(database);
    }

    std::unique_ptr<TDoorlockRecordManager> Station(const std::string& spoolName = "Spool.db")
    {
        return std::make_unique<TDoorlockRecordManager>(
            std::make_unique<TSpoolingRecordStore>(proxied, WaitMs, dir.File(spoolName), &log, BackOff), &log);
    }
    static void AddRecord(TDoorlockRecordManager& station, const std::string& registerId)
    {
        station.AddIssueCardRecord(registerId, "12345678", "0101", 1, At(2024, 3, 5), At(2024, 3, 5),
                                   At(2024, 3, 7, 12), false, Gbk("张三"), At(2024, 3, 5, 14));
    }
    static bool Drained(TDoorlockRecordManager& station)
    {
        return Eventually([&] { return station.SpoolState().Waiting == 0 && !station.SpoolState().Spooling; });
    }
    // Spools the writes with the server out of reach, then lets the proxy pass.
    void SpoolWithServerAway(const std::function<void()>& writes, int64_t expected)
    {
        proxy.Arm(TFault::Refuse);
        writes();
        ASSERT_EQ(Waiting(), expected);
    }
    int64_t Waiting() const { return stations.empty() ? 0 : stations.front()->SpoolState().Waiting; }
    Lines RegisterIds() { return TPgSide(direct).Rows("select RegisterId from T_IssueCardRecord order by RegisterId"); }
    Lines RoomTime(const std::string& room)
    {
        return TPgSide(direct).Rows("select LastCheckInTime from T_Room where RoomNo=$1", {room});
    }
    std::string LogText() { return Cp936ToUtf8(ReadFileBytes(dir.File("log.txt"))); }

    TPgTestCluster& cluster = SharedCluster();
    TPgFaultProxy proxy{cluster.Port()};
    TempDir dir;
    TLogFile log{dir.File("log.txt")};
    std::string direct, database, proxied;
    std::vector<std::unique_ptr<TDoorlockRecordManager>> stations;
};

// A replay is: begin, the room's time, two records, commit. The session ends before the
// client hears the answer of each of them (the server has done it), or right after it.
struct TReplayFault {
    TFault Fault;
    int Statement;
};

class PgReplayFaultTest : public PgFaultTest, public ::testing::WithParamInterface<TReplayFault> {};

TEST_P(PgReplayFaultTest, ASessionEndedAnywhereInAReplayLosesAndDoublesNothing)
{
    stations.push_back(Station());
    TDoorlockRecordManager& station = *stations.front();
    SpoolWithServerAway(
        [&] {
            station.UpdateLastCheckInTime("0101", At(2024, 3, 5, 14));
            AddRecord(station, "R1");
            AddRecord(station, "R2");
        },
        3);
    proxy.Arm(GetParam().Fault, GetParam().Statement);
    ASSERT_TRUE(Eventually([&] { return proxy.Fired(); }));
    proxy.Release();
    ASSERT_TRUE(Drained(station));
    EXPECT_EQ(RegisterIds(), (Lines{"R1", "R2"}));
    EXPECT_EQ(RoomTime("0101"), Lines{"2024-03-05 14:00:00"});
    // A session lost before the commit took nothing with it: the rows were all sent again.
    EXPECT_EQ(Occurrences(LogText(), "暂存数据已写入共享数据库: 3"), 1u) << LogText();
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, PgReplayFaultTest,
    ::testing::Values(TReplayFault{TFault::KillBeforeAnswer, 1}, TReplayFault{TFault::KillBeforeAnswer, 2},
                      TReplayFault{TFault::KillBeforeAnswer, 3}, TReplayFault{TFault::KillBeforeAnswer, 4},
                      TReplayFault{TFault::KillBeforeAnswer, 5}, TReplayFault{TFault::KillAfterAnswer, 1},
                      TReplayFault{TFault::KillAfterAnswer, 2}, TReplayFault{TFault::KillAfterAnswer, 3},
                      TReplayFault{TFault::KillAfterAnswer, 4}));

// A card operation's own write whose answer is lost after the server stored it: the spooled
// copy arrives as nothing new.
TEST_F(PgFaultTest, ADirectWriteWhoseAnswerWasLostIsNotDoubled)
{
    stations.push_back(Station());
    TDoorlockRecordManager& station = *stations.front();
    AddRecord(station, "R0");
    proxy.Arm(TFault::KillBeforeAnswer, 1);
    AddRecord(station, "R1");
    EXPECT_TRUE(proxy.Fired());
    EXPECT_EQ(station.SpoolState().Waiting, 1);
    proxy.Release();
    ASSERT_TRUE(Drained(station));
    EXPECT_EQ(RegisterIds(), (Lines{"R0", "R1"}));
}

// The session is held inside the replay's transaction while the server ends it: an
// administrator's pg_terminate_backend, or the server's idle_in_transaction_session_timeout.
class PgServerEndsSessionTest : public PgFaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PgServerEndsSessionTest, RowsOfAReplayWhoseSessionTheServerEndedArriveOnce)
{
    const bool byTimeout = GetParam();
    if (byTimeout)
        TPgSide(direct).Exec("alter database " + database + " set idle_in_transaction_session_timeout = '200ms'");
    stations.push_back(Station());
    TDoorlockRecordManager& station = *stations.front();
    SpoolWithServerAway(
        [&] {
            AddRecord(station, "T1");
            AddRecord(station, "T2");
        },
        2);
    proxy.Arm(TFault::HoldAfterAnswer, 2); // after the first record, inside the transaction
    ASSERT_TRUE(Eventually([&] { return proxy.Fired(); }));
    const std::string inTransaction =
        "select count(*) from pg_stat_activity where datname='" + database + "' and state like 'idle in transaction%'";
    TPgSide admin(cluster.ConnInfo("postgres"));
    ASSERT_TRUE(Eventually([&] { return admin.Count(inTransaction) == 1; }));
    if (!byTimeout)
        admin.Exec("select pg_terminate_backend(pid) from pg_stat_activity where datname='" + database +
                   "' and state like 'idle in transaction%'");
    ASSERT_TRUE(Eventually([&] { return admin.Count(inTransaction) == 0; }));
    proxy.Release();
    ASSERT_TRUE(Drained(station));
    EXPECT_EQ(RegisterIds(), (Lines{"T1", "T2"}));
}

INSTANTIATE_TEST_SUITE_P(TerminatedOrTimedOut, PgServerEndsSessionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "IdleInTransactionTimeout" : "TerminateBackend";
                         });

// The replay's commit reached the server but not its answer; then the server is replaced by a
// copy taken before the replay (a failover to a standby that was behind, or a restore) or
// after it. Either way the rows are there once: whether they arrived is read from the data.
class PgFailoverTest : public PgFaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PgFailoverTest, AReplayAfterAFailoverSendsWhatTheNewServerLacksOnce)
{
    const bool copyHasTheRows = GetParam();
    stations.push_back(Station());
    TDoorlockRecordManager& station = *stations.front();
    AddRecord(station, "F0");
    if (!copyHasTheRows)
        cluster.Backup("copy");
    SpoolWithServerAway(
        [&] {
            AddRecord(station, "F1");
            AddRecord(station, "F2");
        },
        2);
    proxy.Arm(TFault::KillBeforeAnswer, 4); // the commit
    ASSERT_TRUE(Eventually([&] { return proxy.Fired(); }));
    proxy.Arm(TFault::Refuse);
    EXPECT_EQ(RegisterIds(), (Lines{"F0", "F1", "F2"}));
    EXPECT_EQ(station.SpoolState().Waiting, 2);
    if (copyHasTheRows)
        cluster.Backup("copy");
    cluster.Restore("copy");
    proxy.Release();
    ASSERT_TRUE(Drained(station));
    EXPECT_EQ(RegisterIds(), (Lines{"F0", "F1", "F2"}));
}

INSTANTIATE_TEST_SUITE_P(CopyBeforeOrAfter, PgFailoverTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "CopyHasTheRows" : "CopyIsBehind";
                         });

// Two stations send their spools at the same moment: every row once, and the room keeps the
// later time whichever station's replay came last.
TEST_F(PgFaultTest, TwoStationsReplayingAtOnceKeepEveryRowAndTheLaterRoomTime)
{
    stations.push_back(Station("A.db"));
    stations.push_back(Station("B.db"));
    proxy.Arm(TFault::Refuse);
    Lines expected;
    for (int i = 0; i < 40; ++i) {
        for (const char* name : {"A", "B"}) {
            AddRecord(*stations[name[0] == 'A' ? 0 : 1], name + std::to_string(i));
            expected.push_back(name + std::to_string(i));
        }
    }
    stations[1]->UpdateLastCheckInTime("0101", At(2024, 3, 6, 9));
    stations[0]->UpdateLastCheckInTime("0101", At(2024, 3, 5, 14)); // older, spooled later
    proxy.Release();
    for (auto& station : stations)
        ASSERT_TRUE(Drained(*station));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(RegisterIds(), expected);
    EXPECT_EQ(RoomTime("0101"), Lines{"2024-03-06 09:00:00"});
    // Nor does a direct write with an older time move it back.
    stations[0]->UpdateLastCheckInTime("0101", At(2024, 3, 6, 8));
    EXPECT_EQ(RoomTime("0101"), Lines{"2024-03-06 09:00:00"});
}

// A copy card starts where the stay's first card started. With the database away, a room the
// spool knows still gets its time; for any other the copy is refused, and no card is written.
TEST_F(PgFaultTest, ACopyCardWhoseRoomTimeCannotBeReadIsNotWritten)
{
    stations.push_back(Station());
    TDoorlockRecordManager& station = *stations.front();
    proxy.Arm(TFault::Refuse);
    station.UpdateLastCheckInTime("010101", At(2024, 3, 5, 14));
    EXPECT_EQ(station.LastCheckInTimeForCopy("010101"), At(2024, 3, 5, 14));

    TRecordingDoorlock driver;
    TCardIssueSettings settings;
    settings.UseNativeDoorlockDb = true;
    TCardIssue issue;
    issue.BuildingCode = "01";
    issue.FloorCode = "02";
    issue.RoomNo = "0909";
    issue.IsCopy = true;
    issue.CheckOutTime = At(2024, 3, 7, 12);
    int64_t cardNo = 0;
    const TClock clock = [] { return At(2024, 3, 6, 10); };
    EXPECT_FALSE(IssueCard(&driver, &station, issue, settings, clock, cardNo));
    EXPECT_TRUE(driver.Calls.empty());
    EXPECT_EQ(cardNo, 0);
    EXPECT_EQ(Occurrences(LogText(), "房间的入住时间未知, 不制作复制卡: 01020909"), 1u) << LogText();

    // The room the spool knows: its copy is written with the stay's start.
    issue.FloorCode = "01";
    issue.RoomNo = "01";
    EXPECT_TRUE(IssueCard(&driver, &station, issue, settings, clock, cardNo));
    ASSERT_EQ(driver.Calls.size(), 1u);
    EXPECT_NE(driver.Calls[0].find("2024-03-05 14:00"), std::string::npos) << driver.Calls[0];
}

// Tables of an earlier version lack the keys: each spooled row is refused, kept and said
// once in the log, the card operations' reads still go to the server, and the rows arrive
// once the tables are brought up to date.
TEST_F(PgFaultTest, RowsRefusedByOlderTablesAreKeptSaidOnceAndSentAfterTheUpgrade)
{
    TPgSide side(direct);
    side.Exec("alter table T_IssueCardRecord drop column SpoolKey; alter table T_Room drop column SpoolKey");
    stations.push_back(Station());
    TDoorlockRecordManager& station = *stations.front();
    station.UpdateLastCheckInTime("0101", At(2024, 3, 5, 14)); // needs no key
    for (int i = 1; i <= 3; ++i)
        AddRecord(station, "K" + std::to_string(i));
    EXPECT_EQ(station.SpoolState().Waiting, 3);
    std::this_thread::sleep_for(BackOff * 4); // several tries of the sender
    EXPECT_EQ(station.SpoolState().Waiting, 3);
    EXPECT_EQ(station.GetLastCheckInTime("0101"), At(2024, 3, 5, 14));
    EXPECT_EQ(Occurrences(LogText(), "doorlock-db-import --upgrade"), 1u) << LogText();
    EXPECT_EQ(Occurrences(LogText(), "共享数据库无法连接"), 0u) << LogText();

    side.Exec(PgSchemaUpgradeSql);
    side.Exec(PgSchemaUpgradeSql); // a second run changes nothing
    ASSERT_TRUE(Drained(station));
    EXPECT_EQ(RegisterIds(), (Lines{"K1", "K2", "K3"}));
}

// A host name with two addresses: at the first (127.0.0.1) nothing listens on the port, at
// the second (127.0.0.2) a proxy to the cluster does. The name is given by a hosts file of
// the test's own, bound over /etc/hosts in a mount namespace where this test runs again.
TEST_F(PgFaultTest, EveryAddressOfTheDatabaseHostIsTried)
{
    const char* const name = "doorlock-shared-db.test";
    if (!std::getenv("DOORLOCK_TEST_OWN_HOSTS")) {
        const std::string hosts = dir.File("hosts");
        WriteFileBytes(hosts, std::string("127.0.0.2 ") + name + "\n127.0.0.1 " + name + "\n");
        const std::string command = "DOORLOCK_TEST_OWN_HOSTS=1 unshare --mount sh -c 'mount --bind " + hosts +
                                    " /etc/hosts && exec /proc/" + std::to_string(::getpid()) +
                                    "/exe --gtest_filter=PgFaultTest.EveryAddressOfTheDatabaseHostIsTried' >" +
                                    dir.File("run.out") + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << ReadFileBytes(dir.File("run.out"));
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    ASSERT_EQ(::getaddrinfo(name, nullptr, &hints, &found), 0);
    const bool twoAddresses = found->ai_next != nullptr;
    const auto first = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    ASSERT_TRUE(twoAddresses);
    ASSERT_EQ(first, htonl(INADDR_LOOPBACK));
    TPgFaultProxy second(cluster.Port(), "127.0.0.2");
    stations.push_back(std::make_unique<TDoorlockRecordManager>(
        std::make_unique<TSpoolingRecordStore>(std::string("host=") + name + " port=" + std::to_string(second.Port()) +
                                                   " user=postgres sslmode=disable gssencmode=disable dbname=" +
                                                   database,
                                               WaitMs, dir.File("Spool.db"), &log, BackOff),
        &log));
    TDoorlockRecordManager& station = *stations.front();
    AddRecord(station, "H");
    ASSERT_TRUE(Drained(station));
    EXPECT_EQ(RegisterIds(), Lines{"H"});
    stations.clear(); // before the proxy goes
}

} // namespace

} // namespace doorlock

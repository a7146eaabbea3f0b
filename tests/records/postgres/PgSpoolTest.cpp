// The shared database away (frozen with SIGSTOP, or stopped): card operations do not wait on
// it after the first failure, their writes wait in Spool.db and reach the server in their
// order once it answers, each exactly once, also when the program ends with rows waiting or
// between the server's commit and the spool's delete (the rows' keys tell).
#include "platform/CodePageUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "platform/LogFileUnit.h"
#include "records/postgres/SpoolingRecordStoreUnit.h"
#include "tests/support/PgTestCluster.h"
#include "tests/support/RecordQueryCases.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <thread>

namespace doorlock {

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// Short waits keep the tests quick; the back-off is the real one.
constexpr int WaitMs = 1000;
// A write that does not wait for the server: well under the wait, on a loaded machine too.
constexpr int NoWaitMs = WaitMs / 2;

class PgSpoolTest : public ::testing::Test {
protected:
    void SetUp() override { conninfo = cluster.CreateDatabase(); }
    // Every test leaves the server up for the next, also when it fails.
    void TearDown() override
    {
        cluster.Thaw();
        if (stopped)
            cluster.Start();
    }
    void StopServer()
    {
        cluster.Stop();
        stopped = true;
    }
    void StartServer()
    {
        cluster.Start();
        stopped = false;
    }

    std::unique_ptr<TDoorlockRecordManager> NewManager(const std::string& connection = {})
    {
        return std::make_unique<TDoorlockRecordManager>(
            std::make_unique<TSpoolingRecordStore>(connection.empty() ? conninfo : connection, WaitMs, spool, &log),
            &log);
    }
    static void AddRecord(TDoorlockRecordManager& manager, const std::string& registerId)
    {
        manager.AddIssueCardRecord(registerId, "12345678", "0101", 1, At(2024, 3, 5), At(2024, 3, 5),
                                   At(2024, 3, 7, 12), false, Gbk("张三"), At(2024, 3, 5, 14));
    }
    // Waits up to 20 s for the spool to be empty.
    static bool Drained(TDoorlockRecordManager& manager)
    {
        for (int i = 0; i < 2000 && manager.SpoolState().Waiting > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return manager.SpoolState().Waiting == 0 && !manager.SpoolState().Spooling;
    }
    Lines RegisterIds() { return TPgSide(conninfo).Rows("select RegisterId from T_IssueCardRecord order by Id"); }
    std::string LogText() { return Cp936ToUtf8(ReadFileBytes(dir.File("log.txt"))); }
    static int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

    TPgTestCluster& cluster = SharedCluster();
    TempDir dir;
    TLogFile log{dir.File("log.txt")};
    const std::string spool = dir.File("Spool.db");
    std::string conninfo;
    bool stopped = false;
};

Lines Numbered(const std::string& prefix, int from, int to)
{
    Lines lines;
    for (int i = from; i <= to; ++i)
        lines.push_back(prefix + std::to_string(i));
    return lines;
}

TEST_F(PgSpoolTest, AFrozenServerCostsOneWaitThenWritesSpoolAtOnceAndArriveInOrder)
{
    auto manager = NewManager();
    AddRecord(*manager, "R0");
    manager->UpdateLastCheckInTime("0101", At(2024, 3, 1));
    ASSERT_EQ(RegisterIds(), Lines{"R0"});

    cluster.Freeze();
    const auto failed = Clock::now();
    AddRecord(*manager, "R1"); // the one wait
    const auto backOffBegan = Clock::now();
    EXPECT_GE(Ms(backOffBegan - failed), WaitMs);
    int64_t slowest = 0;
    for (int i = 2; i <= 20; ++i) {
        const auto start = Clock::now();
        AddRecord(*manager, "R" + std::to_string(i));
        if (i == 10)
            manager->UpdateLastCheckInTime("0101", At(2024, 3, 5, 14));
        slowest = std::max(slowest, Ms(Clock::now() - start));
    }
    EXPECT_LT(slowest, NoWaitMs);
    // A copy card's start: the spooled time, at once.
    auto start = Clock::now();
    EXPECT_EQ(manager->GetLastCheckInTime("0101"), At(2024, 3, 5, 14));
    // A room the spool does not know: no answer, and no wait, within the back-off.
    EXPECT_EQ(manager->GetLastCheckInTime("0999"), 0);
    EXPECT_LT(Ms(Clock::now() - start), NoWaitMs);
    EXPECT_TRUE(manager->SpoolState().Spooling);
    EXPECT_EQ(manager->SpoolState().Waiting, 21);

    // After the back-off the server is tried again (and still does not answer).
    std::this_thread::sleep_until(backOffBegan + SpoolBackOff + std::chrono::milliseconds(300));
    start = Clock::now();
    EXPECT_EQ(manager->GetLastCheckInTime("0999"), 0);
    EXPECT_GE(Ms(Clock::now() - start), WaitMs);

    cluster.Thaw();
    ASSERT_TRUE(Drained(*manager));
    EXPECT_EQ(RegisterIds(), Numbered("R", 0, 20));
    EXPECT_EQ(TPgSide(conninfo).Rows("select LastCheckInTime from T_Room where RoomNo='0101'"),
              Lines{"2024-03-05 14:00:00"});
    const std::string text = LogText();
    EXPECT_EQ(Occurrences(text, "共享数据库无法连接, 数据暂存于 Spool.db"), 1u) << text;
    EXPECT_EQ(Occurrences(text, "暂存数据已写入共享数据库: 21"), 1u) << text;
}

TEST_F(PgSpoolTest, RowsLeftWaitingByAStoppedProgramAreSentOnceByTheNext)
{
    StopServer();
    {
        auto manager = NewManager();
        for (int i = 1; i <= 10; ++i)
            AddRecord(*manager, "S" + std::to_string(i));
        EXPECT_EQ(manager->SpoolState().Waiting, 10);
    } // the program ends with the server still away
    StartServer();
    auto manager = NewManager();
    ASSERT_TRUE(Drained(*manager));
    AddRecord(*manager, "S11"); // straight to the server again
    EXPECT_EQ(RegisterIds(), Numbered("S", 1, 11));
}

// A spool left by an earlier version, whose rows carry no key: rows it had marked with the
// transaction that carried them may be on the server already, and are sent only when no
// identical record is there; unmarked rows are sent as they are.
TEST_F(PgSpoolTest, ASpoolOfAnEarlierVersionIsSentWithoutDoubling)
{
    {
        auto manager = NewManager();
        for (int i = 1; i <= 3; ++i)
            AddRecord(*manager, "C" + std::to_string(i));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(spool.c_str(), &db), SQLITE_OK);
    const std::string old =
        "drop table Spool; create table Spool(Id integer primary key autoincrement, IsRecord integer not null, "
        "RoomNo text, LastCheckInTime text, RegisterId text, CardNo text, CardType integer, CheckInTime text, "
        "CheckOutTime text, IsCopy integer, GuestName text, OpratingTime text, Xact text);";
    std::string rows;
    for (const char* id : {"C1", "C2", "C3", "Lost", "New"})
        rows += std::string("insert into Spool(IsRecord, RoomNo, LastCheckInTime, RegisterId, CardNo, CardType, "
                            "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, Xact) values(1, '0101', "
                            "'2024-03-05 00:00:00.000', '") +
                id +
                "', '12345678', 1, '2024-03-05 00:00:00.000', '2024-03-07 12:00:00.000', 0, '张三', "
                "'2024-03-05 14:00:00.000', '" +
                (std::string(id) == "New" ? "" : "7731") + "');";
    EXPECT_EQ(sqlite3_exec(db, (old + rows).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto manager = NewManager();
    EXPECT_EQ(manager->SpoolState().Waiting, 5);
    ASSERT_TRUE(Drained(*manager));
    EXPECT_EQ(RegisterIds(), (Lines{"C1", "C2", "C3", "Lost", "New"}));
}

// A host name is looked up beside the card operations: a name that does not resolve sends
// the first write to the spool without a wait, and a name that does is used.
TEST_F(PgSpoolTest, HostNamesAreLookedUpOffTheCardPath)
{
    const std::string database = conninfo.substr(conninfo.rfind('=') + 1);
    const std::string byName =
        "host=localhost port=" + std::to_string(cluster.Port()) + " user=postgres dbname=" + database;
    {
        auto unknown = NewManager("host=doorlock-no-such-host.invalid user=postgres dbname=" + database);
        const auto start = Clock::now();
        AddRecord(*unknown, "U1");
        EXPECT_LT(Ms(Clock::now() - start), NoWaitMs);
        EXPECT_EQ(unknown->SpoolState().Waiting, 1);
    }
    std::filesystem::remove(spool); // not this database's rows
    auto manager = NewManager(byName);
    for (int i = 0; i < 200 && RegisterIds().empty(); ++i) {
        AddRecord(*manager, "N" + std::to_string(i));
        ASSERT_TRUE(Drained(*manager));
    }
    EXPECT_FALSE(RegisterIds().empty());
}

} // namespace

} // namespace doorlock

#include "tests/support/CallLog.h"
#include "storage/LogFileUnit.h"
#include "storage/RecordRetentionUnit.h"
#include "tests/records/RecordsTestDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace doorlock {
namespace {

class RecordRetention : public ::testing::Test {
protected:
    void TearDown() override { Clock::Reset(); }
};

TEST_F(RecordRetention, DeletesOnlyRecordsOlderThanTheDaysInBatchesAndLogsTheCount)
{
    TempDir logDir;
    TLogFile log(logDir.File("log.txt"));
    TRecordsDatabase db(&log);
    const TDateTime now = At(2024, 3, 31, 12, 0, 0, 0);
    Clock::SetFixed(now);
    const TDateTime boundary = At(2024, 3, 1, 12, 0, 0, 0); // exactly 30 days old
    db.Add({"Older", "0101", "", boundary - 1.0 / 86400000});
    db.Add({"Boundary", "0101", "", boundary});
    db.Add({"Newer", "0101", "", boundary + 1.0 / 86400000});
    for (int i = 0; i < 7; ++i)
        db.Add({"Old" + std::to_string(i), "0102", "", At(2023, 1, 1 + i)});
    db.Manager->AddRoom(Gbk("0101"), At(2020, 1, 1));
    db.Manager->AddRoom(Gbk("0102"), At(2020, 1, 1));

    std::mutex lock;
    EXPECT_EQ(DeleteExpiredIssueCardRecords(*db.Manager, lock, 30, &log, 3), 8);

    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_IssueCardRecord"), 2);
    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_IssueCardRecord where RegisterId in ('Boundary','Newer')"),
              2);
    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_Room"), 2);
    const std::string logText = Cp936ToUtf8(ReadFileBytes(logDir.File("log.txt")));
    EXPECT_NE(logText.find("删除过期发卡记录: 8"), std::string::npos) << logText;
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST_F(RecordRetention, ZeroDaysKeepsEverythingAndLogsNothing)
{
    TempDir logDir;
    TLogFile log(logDir.File("log.txt"));
    TRecordsDatabase db(&log);
    Clock::SetFixed(At(2024, 3, 31));
    db.Add({"Old", "0101", "", At(2000, 1, 1)});
    std::mutex lock;
    EXPECT_EQ(DeleteExpiredIssueCardRecords(*db.Manager, lock, 0, &log), 0);
    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_IssueCardRecord"), 1);
    EXPECT_EQ(ReadFileBytes(logDir.File("log.txt")), "");
}

// Sees, from another thread, whether the lock is held while each batch runs.
class TLockProbe : public TDoorlockRecordManager {
public:
    TLockProbe(const std::string& file, std::mutex& lock) : TDoorlockRecordManager(file, nullptr), Lock(lock) {}
    int64_t DeleteIssueCardRecordsBefore(TDateTime time, int limit) override
    {
        if (!LockHeld(Lock))
            HeldEveryTime = false;
        Limits.push_back(limit);
        return TDoorlockRecordManager::DeleteIssueCardRecordsBefore(time, limit);
    }
    std::mutex& Lock;
    bool HeldEveryTime = true;
    std::vector<int> Limits;
};

TEST_F(RecordRetention, EachBatchRunsUnderTheLockWhichIsFreeAfterwards)
{
    TRecordsDatabase db;
    Clock::SetFixed(At(2024, 3, 31));
    for (int i = 0; i < 10; ++i)
        db.Add({"Old" + std::to_string(i), "0101", "", At(2023, 1, 1 + i)});
    std::mutex lock;
    TLockProbe probe(db.File, lock);
    EXPECT_EQ(DeleteExpiredIssueCardRecords(probe, lock, 30, nullptr, 4), 10);
    EXPECT_TRUE(probe.HeldEveryTime);
    EXPECT_EQ(probe.Limits, (std::vector<int>{4, 4, 4}));
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST_F(RecordRetention, DatabaseFailureStopsAndIsLogged)
{
    TempDir dir;
    const std::string file = dir.File("Client.db");
    SqliteExec(file, "create table T_Room(RoomNo text, LastCheckInTime text);");
    TLogFile log(dir.File("log.txt"));
    TDoorlockRecordManager manager(file, &log);
    Clock::SetFixed(At(2024, 3, 31));
    std::mutex lock;
    EXPECT_EQ(DeleteExpiredIssueCardRecords(manager, lock, 30, &log), 0);
    EXPECT_NE(ReadFileBytes(dir.File("log.txt")).find("T_IssueCardRecord"), std::string::npos);
}

// Waits up to five seconds for the count of records to become the value.
bool RecordsBecome(const std::string& file, int64_t count)
{
    for (int i = 0; i < 500; ++i) {
        if (SqliteCount(file, "select count(*) from T_IssueCardRecord") == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(RecordRetention, RunsAtStartAndAgainAfterEachInterval)
{
    TempDir logDir;
    TLogFile log(logDir.File("log.txt"));
    TRecordsDatabase db(&log);
    Clock::SetFixed(At(2024, 3, 31));
    db.Add({"Old", "0101", "", At(2024, 1, 1)});
    db.Add({"New", "0101", "", At(2024, 3, 30)});
    std::mutex lock;
    {
        TRecordRetention retention(*db.Manager, lock, 30, &log, std::chrono::milliseconds(100));
        EXPECT_TRUE(RecordsBecome(db.File, 1));
        {
            // Added under the lock, as a request adds it.
            std::lock_guard<std::mutex> guard(lock);
            db.Add({"LaterOld", "0101", "", At(2024, 2, 1)});
        }
        EXPECT_TRUE(RecordsBecome(db.File, 1));
    }
    const std::string logText = Cp936ToUtf8(ReadFileBytes(logDir.File("log.txt")));
    EXPECT_NE(logText.find("删除过期发卡记录: 1"), std::string::npos) << logText;
}

TEST_F(RecordRetention, NothingRunsWithoutKeepDays)
{
    TRecordsDatabase db;
    Clock::SetFixed(At(2024, 3, 31));
    db.Add({"Old", "0101", "", At(2000, 1, 1)});
    std::mutex lock;
    {
        TRecordRetention retention(*db.Manager, lock, 0, nullptr, std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_IssueCardRecord"), 1);
}

} // namespace
} // namespace doorlock

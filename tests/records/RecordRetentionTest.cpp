/*
 * Checks the deletion of issue card records older than a number of days, both as a direct call and
 * as a background run that repeats. The direct call works in batches, takes a shared mutex for
 * each of them and returns how many records went. TRecordRetention makes the same deletion at its
 * start, again after an interval, and sooner after a failure. The tests fix the current date, and
 * where timing or locking matters they put a probe between the manager and the store, which calls
 * back before a batch is deleted.
 */
#include "tests/support/CallLog.h"
#include "platform/LogFileUnit.h"
#include "records/RecordRetentionUnit.h"
#include "records/postgres/RecordStoreFactoryUnit.h"
#include "tests/support/RecordsTestDatabase.h"
#include "tests/support/FixedClock.h"
#include "tests/support/RecordStoreProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace doorlock {
namespace {

// The retention's "now" in most tests: the last day of March 2024.
TClock EndOfMarch()
{
    return FixedAt(At(2024, 3, 31));
}

TEST(RecordRetention, DeletesOnlyRecordsOlderThanTheDaysInBatchesAndLogsTheCount)
{
    TempDir logDir;
    TLogFile log(logDir.File("log.txt"));
    TRecordsDatabase db(&log);
    const TDateTime now = At(2024, 3, 31, 12, 0, 0, 0);
    const TDateTime boundary = At(2024, 3, 1, 12, 0, 0, 0); // exactly 30 days old
    // The dates count in days, so 1.0 / 86400000 is one millisecond: just older than 30 days goes,
    // exactly 30 days stays.
    db.Add({"Older", "0101", "", boundary - 1.0 / 86400000});
    db.Add({"Boundary", "0101", "", boundary});
    db.Add({"Newer", "0101", "", boundary + 1.0 / 86400000});
    db.Add({"Today", "0101", "", now}); // the newest record: the clock is to be believed
    for (int i = 0; i < 7; ++i)
        db.Add({"Old" + std::to_string(i), "0102", "", At(2023, 1, 1 + i)});
    db.Manager->AddRoom(Gbk("0101"), At(2020, 1, 1));
    db.Manager->AddRoom(Gbk("0102"), At(2020, 1, 1));

    std::mutex lock;
    // Seven Old records and Older make 8, deleted in batches of 3, 3 and 2.
    EXPECT_EQ(DeleteExpiredIssueCardRecords(*db.Manager, lock, 30, &log, FixedAt(now), 3), 8);

    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_IssueCardRecord"), 3);
    EXPECT_EQ(SqliteCount(db.File,
                          "select count(*) from T_IssueCardRecord where RegisterId in ('Boundary','Newer','Today')"),
              3);
    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_Room"), 2);
    const std::string logText = Cp936ToUtf8(ReadFileBytes(logDir.File("log.txt")));
    EXPECT_NE(logText.find("删除过期发卡记录: 8"), std::string::npos) << logText;
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(RecordRetention, ZeroDaysKeepsEverythingAndLogsNothing)
{
    TempDir logDir;
    TLogFile log(logDir.File("log.txt"));
    TRecordsDatabase db(&log);
    db.Add({"Old", "0101", "", At(2000, 1, 1)});
    std::mutex lock;
    EXPECT_EQ(DeleteExpiredIssueCardRecords(*db.Manager, lock, 0, &log, EndOfMarch()), 0);
    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_IssueCardRecord"), 1);
    EXPECT_EQ(ReadFileBytes(logDir.File("log.txt")), "");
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

// A manager on the test database whose deletions the test can watch and slow down or fail.
struct TProbedManager {
    explicit TProbedManager(const std::string& file)
    {
        auto probe = std::make_unique<TRecordStoreProbe>(MakeRecordStore(file));
        // The raw pointer is taken before ownership moves to the manager; it is valid as long as
        // Manager lives.
        Probe = probe.get();
        Manager = std::make_unique<TDoorlockRecordManager>(std::move(probe), nullptr);
    }
    TRecordStoreProbe* Probe = nullptr;
    std::unique_ptr<TDoorlockRecordManager> Manager;
};

TEST(RecordRetention, EachBatchRunsUnderTheLockWhichIsFreeAfterwards)
{
    TRecordsDatabase db;
    for (int i = 0; i < 10; ++i)
        db.Add({"Old" + std::to_string(i), "0101", "", At(2023, 1, 1 + i)});
    // The newest record limits how far the cut-off may go. Without this one the newest would be
    // from 10 January 2023, and none of the ten would be 30 days older than it.
    db.Add({"Recent", "0101", "", At(2024, 3, 30)});
    std::mutex lock;
    TProbedManager probed(db.File);
    bool heldEveryTime = true;
    std::vector<int> limits;
    probed.Probe->BeforeDelete = [&](int limit) {
        heldEveryTime = heldEveryTime && LockHeld(lock);
        limits.push_back(limit);
    };
    EXPECT_EQ(DeleteExpiredIssueCardRecords(*probed.Manager, lock, 30, nullptr, EndOfMarch(), 4), 10);
    EXPECT_TRUE(heldEveryTime);
    // Ten records in batches of 4 take 4, 4 and 2. The third is short, which ends the run without
    // a fourth call.
    EXPECT_EQ(limits, (std::vector<int>{4, 4, 4}));
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// A card request that starts waiting for the lock while a long deletion runs gets it after
// the batch under way, not after the whole run.
TEST(RecordRetention, AWaitingRequestGetsTheLockAtTheNextBatch)
{
    TRecordsDatabase db;
    const int batches = 30;
    for (int i = 0; i < batches; ++i)
        db.Add({"Old" + std::to_string(i), "0101", "", At(2020, 1, 1) + i});
    db.Add({"Recent", "0101", "", At(2024, 3, 30)});
    std::mutex lock;
    TProbedManager probed(db.File);
    std::atomic<int> started{0};
    probed.Probe->BeforeDelete = [&](int) {
        ++started;
        // A batch on a big database keeps the processor busy, as SQLite does.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    std::atomic<int> batchesBeforeRequest{-1};
    std::thread request([&] {
        while (started == 0)
            std::this_thread::yield();
        std::lock_guard<std::mutex> guard(lock);
        // Read under the lock, while no batch can start, so the number is the count of batches
        // begun before the request got its turn.
        batchesBeforeRequest = started.load();
    });
    EXPECT_EQ(DeleteExpiredIssueCardRecords(*probed.Manager, lock, 30, nullptr, EndOfMarch(), 1), batches);
    request.join();
    EXPECT_GE(batchesBeforeRequest, 1);
    // A second batch may begin before the request thread gets as far as the lock; more than that
    // would mean it was passed over.
    EXPECT_LE(batchesBeforeRequest, 2);
}

// A clock set years ahead at boot must not make every record old: the newest record's time
// bounds the cut-off.
TEST(RecordRetention, AClockFarAheadDeletesOnlyWhatTheNewestRecordMakesOld)
{
    TRecordsDatabase db;
    db.Add({"Old", "0101", "", At(2024, 1, 1)});
    db.Add({"Recent", "0101", "", At(2024, 3, 20)});
    db.Add({"Newest", "0101", "", At(2024, 3, 30)});
    std::mutex lock;
    // The clock alone would put the cut-off in May 2031 and delete all three. Counted from the
    // newest record it is 29 February 2024, so Old goes and Recent stays.
    EXPECT_EQ(DeleteExpiredIssueCardRecords(*db.Manager, lock, 30, nullptr, FixedAt(At(2031, 6, 1))), 1);
    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_IssueCardRecord where RegisterId in ('Recent','Newest')"),
              2);
}

// The empty text is a record without a known time, as NULL is on PostgreSQL: never old.
TEST(RecordRetention, RecordsWithoutATimeAreKept)
{
    TRecordsDatabase db;
    db.Add({"Old", "0101", "", At(2024, 1, 1)});
    db.Add({"Newest", "0101", "", At(2024, 3, 30)});
    // In SQLite an empty text sorts before a dated one, so a plain less-than would match it; a
    // comparison with NULL matches nothing.
    SqliteExec(db.File, "insert into T_IssueCardRecord(RegisterId, RoomNo, OpratingTime) values ('Empty', '0101', ''), "
                        "('Null', '0101', NULL)");
    std::mutex lock;
    EXPECT_EQ(DeleteExpiredIssueCardRecords(*db.Manager, lock, 30, nullptr, EndOfMarch()), 1);
    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_IssueCardRecord where RegisterId in ('Empty','Null')"), 2);
}

TEST(RecordRetention, AFailedRunIsTriedAgainAfterTheRetryNotTheInterval)
{
    TRecordsDatabase db;
    db.Add({"Old", "0101", "", At(2024, 1, 1)});
    db.Add({"New", "0101", "", At(2024, 3, 30)});
    TProbedManager probed(db.File);
    std::atomic<int> attempts{0};
    // Set before the retention is created, because its first run may begin at once. The first
    // attempt throws and later ones go through.
    probed.Probe->BeforeDelete = [&](int) {
        if (attempts++ == 0)
            throw EDatabaseError("database is locked");
    };
    std::mutex lock;
    TRecordRetention retention(*probed.Manager, lock, 30, nullptr, EndOfMarch(), std::chrono::hours(24),
                               std::chrono::milliseconds(50));
    // RecordsBecome gives up after about five seconds, so success within that time can come from
    // the 50 ms retry but not from the 24-hour interval.
    EXPECT_TRUE(RecordsBecome(db.File, 1));
    EXPECT_EQ(attempts, 2);
}

TEST(RecordRetention, DatabaseFailureStopsAndIsLogged)
{
    TempDir dir;
    const std::string file = dir.File("Client.db");
    SqliteExec(file, "create table T_Room(RoomNo text, LastCheckInTime text);");
    TLogFile log(dir.File("log.txt"));
    TDoorlockRecordManager manager(MakeRecordStore(file), &log);
    std::mutex lock;
    // The failure is not thrown to the caller: the result is 0 and the message goes to the log.
    EXPECT_EQ(DeleteExpiredIssueCardRecords(manager, lock, 30, &log, EndOfMarch()), 0);
    EXPECT_NE(ReadFileBytes(dir.File("log.txt")).find("T_IssueCardRecord"), std::string::npos);
}

TEST(RecordRetention, RunsAtStartAndAgainAfterEachInterval)
{
    TempDir logDir;
    TLogFile log(logDir.File("log.txt"));
    TRecordsDatabase db(&log);
    db.Add({"Old", "0101", "", At(2024, 1, 1)});
    db.Add({"New", "0101", "", At(2024, 3, 30)});
    std::mutex lock;
    {
        // The inner block ends the retention before the log is read. The manager and the lock that
        // it uses are declared outside and outlive it.
        TRecordRetention retention(*db.Manager, lock, 30, &log, EndOfMarch(), std::chrono::milliseconds(100));
        EXPECT_TRUE(RecordsBecome(db.File, 1));
        {
            // Added under the lock, as a request adds it.
            std::lock_guard<std::mutex> guard(lock);
            db.Add({"LaterOld", "0101", "", At(2024, 2, 1)});
        }
        // LaterOld came after the first run, so a repeated run must have removed it.
        EXPECT_TRUE(RecordsBecome(db.File, 1));
    }
    const std::string logText = Cp936ToUtf8(ReadFileBytes(logDir.File("log.txt")));
    EXPECT_NE(logText.find("删除过期发卡记录: 1"), std::string::npos) << logText;
}

TEST(RecordRetention, NothingRunsWithoutKeepDays)
{
    TRecordsDatabase db;
    db.Add({"Old", "0101", "", At(2000, 1, 1)});
    std::mutex lock;
    {
        // A 1 ms interval leaves room for many runs within the 100 ms sleep, so a run that ignored
        // the 0 days would show.
        TRecordRetention retention(*db.Manager, lock, 0, nullptr, EndOfMarch(), std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_IssueCardRecord"), 1);
}

} // namespace
} // namespace doorlock

/*
 * Deletes expired card records in batches and repeats that on a background thread. A run fixes one
 * cutoff, then takes the request lock anew for each batch and logs the total. The worker starts
 * its first run at once and sleeps for the interval between runs, until the destructor sets
 * Stopping under Mutex, wakes it and joins it.
 */
#include "storage/RecordRetentionUnit.h"

#include "platform/CodePageUnit.h"
#include "storage/DoorlockRecordManagerUnit.h"
#include "storage/LogFileUnit.h"

#include <thread>

namespace doorlock {

int64_t DeleteExpiredIssueCardRecords(TDoorlockRecordManager& manager, std::mutex& requestLock, int keepDays,
                                      TLogFile* log, int batchSize)
{
    if (keepDays <= 0)
        return 0;
    const TDateTime cutoff = IncMinutes(Now(), -static_cast<int64_t>(keepDays) * 1440);
    int64_t total = 0;
    for (;;) {
        int64_t deleted = 0;
        {
            std::lock_guard<std::mutex> guard(requestLock);
            deleted = manager.DeleteIssueCardRecordsBefore(cutoff, batchSize);
        }
        if (deleted <= 0)
            break;
        total += deleted;
        // A short batch is the last: 1200 expired rows go as 500, 500 and 200.
        if (deleted < batchSize)
            break;
        // A waiting request gets the lock before the next batch.
        std::this_thread::yield();
    }
    WriteLog(log, Utf8ToCp936("删除过期发卡记录: ") + std::to_string(total));
    return total;
}

TRecordRetention::TRecordRetention(TDoorlockRecordManager& manager, std::mutex& requestLock, int keepDays,
                                   TLogFile* log, std::chrono::milliseconds interval)
{
    if (keepDays <= 0)
        return;
    // The thread keeps these references and the log pointer, so what they refer to must outlive
    // this object.
    Worker = std::thread([this, &manager, &requestLock, keepDays, log, interval] {
        std::unique_lock<std::mutex> guard(Mutex);
        while (!Stopping) {
            // Released during the run, so that the destructor can set Stopping while a deletion is
            // going on.
            guard.unlock();
            DeleteExpiredIssueCardRecords(manager, requestLock, keepDays, log);
            guard.lock();
            Wake.wait_for(guard, interval, [this] { return Stopping; });
        }
    });
}

TRecordRetention::~TRecordRetention()
{
    {
        std::lock_guard<std::mutex> guard(Mutex);
        Stopping = true;
    }
    Wake.notify_all();
    if (Worker.joinable())
        Worker.join();
}

} // namespace doorlock

#include "records/RecordRetentionUnit.h"

#include "platform/CodePageUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "platform/LogFileUnit.h"

#include <algorithm>
#include <thread>

namespace doorlock {

int64_t DeleteExpiredIssueCardRecords(TDoorlockRecordManager& manager, std::mutex& requestLock, int keepDays,
                                      TLogFile* log, const TClock& clock, int batchSize, bool* failed)
{
    if (failed)
        *failed = false;
    if (keepDays <= 0)
        return 0;
    const int64_t keepMinutes = static_cast<int64_t>(keepDays) * 1440;
    TDateTime cutoff = IncMinutes(clock(), -keepMinutes);
    {
        // A clock set ahead would make every record old: nothing newer than the newest record
        // less the days goes, whatever the clock says.
        std::lock_guard<std::mutex> guard(requestLock);
        const TRecordPage newest = manager.QueryIssueCardRecords(TRecordQuery{}, nullptr, 1);
        if (!newest.Ok) {
            if (failed)
                *failed = true;
            return 0;
        }
        if (newest.Records.empty())
            return 0;
        cutoff = std::min(cutoff, IncMinutes(newest.Records.front().OpratingTime, -keepMinutes));
    }
    int64_t total = 0;
    for (;;) {
        int64_t deleted = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> guard(requestLock);
            deleted = manager.DeleteIssueCardRecordsBefore(cutoff, batchSize);
        }
        if (deleted < 0 && failed)
            *failed = true;
        if (deleted <= 0)
            break;
        total += deleted;
        if (deleted < batchSize)
            break;
        // Unlocking wakes a request waiting for the lock, but this thread would take the lock
        // again before the woken one runs. Pausing as long as the batch held the lock lets the
        // waiting request in first and leaves requests at least half of the time.
        const auto held = std::chrono::steady_clock::now() - start;
        std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(held, std::chrono::milliseconds(1)));
    }
    WriteLog(log, Utf8ToCp936("删除过期发卡记录: ") + std::to_string(total));
    return total;
}

TRecordRetention::TRecordRetention(TDoorlockRecordManager& manager, std::mutex& requestLock, int keepDays,
                                   TLogFile* log, TClock clock, std::chrono::milliseconds interval,
                                   std::chrono::milliseconds retry)
{
    if (keepDays <= 0)
        return;
    Worker = std::thread([this, &manager, &requestLock, keepDays, log, source = std::move(clock), interval, retry] {
        std::unique_lock<std::mutex> guard(Mutex);
        while (!Stopping) {
            guard.unlock();
            bool failed = false;
            DeleteExpiredIssueCardRecords(manager, requestLock, keepDays, log, source, RecordDeleteBatch, &failed);
            guard.lock();
            Wake.wait_for(guard, failed ? retry : interval, [this] { return Stopping; });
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

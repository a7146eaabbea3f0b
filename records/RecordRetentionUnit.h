#pragma once
// Deleting card records past the time a hotel keeps guests' data: a batch at a time, each
// under the request lock, so that card requests wait at most one short statement.
#include "platform/DateTimeUnit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace doorlock {

class TDoorlockRecordManager;
class TLogFile;

// How many records one statement deletes: on Client.db with its indexes, a few milliseconds.
constexpr int RecordDeleteBatch = 500;

// How long a failed run waits before the next try, instead of the day.
constexpr std::chrono::minutes RecordRetentionRetry{5};

// Deletes the records whose operating time is more than keepDays days before the clock's time
// (a record exactly keepDays old stays) and logs one line with the number deleted. The cut-off
// is never later than the newest record's time less keepDays, so a clock set years ahead
// deletes only what would be old anyway. Records without a known time are kept. keepDays <= 0 keeps
// everything and logs nothing. Returns the number deleted; a database failure ends the work
// (the manager logged it), sets *failed and the count so far is returned.
int64_t DeleteExpiredIssueCardRecords(TDoorlockRecordManager& manager, std::mutex& requestLock, int keepDays,
                                      TLogFile* log, const TClock& clock, int batchSize = RecordDeleteBatch,
                                      bool* failed = nullptr);

// Runs the deletion above on a thread of its own at once and then every interval (a day),
// so that neither start-up nor the window waits for it; a failed run is tried again after
// retry, each run reading "now" from the clock. Stops when destroyed. Nothing runs when
// keepDays <= 0.
class TRecordRetention {
public:
    TRecordRetention(TDoorlockRecordManager& manager, std::mutex& requestLock, int keepDays, TLogFile* log,
                     TClock clock, std::chrono::milliseconds interval = std::chrono::hours(24),
                     std::chrono::milliseconds retry = RecordRetentionRetry);
    ~TRecordRetention();
    TRecordRetention(const TRecordRetention&) = delete;
    TRecordRetention& operator=(const TRecordRetention&) = delete;

private:
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Stopping = false;
    std::thread Worker;
};

} // namespace doorlock

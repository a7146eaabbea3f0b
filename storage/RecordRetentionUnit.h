#pragma once
// Deleting card records past the time a hotel keeps guests' data: a batch at a time, each
// under the request lock, so that card requests wait at most one short statement.
#include "DateTimeUnit.h"

#include <cstdint>
#include <mutex>

namespace doorlock {

class TDoorlockRecordManager;
class TLogFile;

// How many records one statement deletes: on Client.db with its indexes, a few milliseconds.
constexpr int RecordDeleteBatch = 500;

// Deletes the records whose operating time is more than keepDays days before now (a record
// exactly keepDays old stays) and logs one line with the number deleted. keepDays <= 0 keeps
// everything and logs nothing. Returns the number deleted; a database failure ends the work
// (the manager logged it) and the count so far is returned.
int64_t DeleteExpiredIssueCardRecords(TDoorlockRecordManager& manager, std::mutex& requestLock, int keepDays,
                                      TLogFile* log, int batchSize = RecordDeleteBatch);

} // namespace doorlock

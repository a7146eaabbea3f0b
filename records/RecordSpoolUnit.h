#pragma once
// Spool.db: the room times and card records that could not reach the shared PostgreSQL
// database, kept in SQLite beside Option.ini until they can, in the order they were made.
// Every change is committed with synchronous=FULL, so a written row survives a crash.
#include "records/RecordStoreUnit.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace doorlock {

// One write that waits: a room's time (an upsert of T_Room) or a card record.
struct TSpoolEntry {
    int64_t Id = 0;
    bool IsRecord = false;
    std::string RoomNo;
    std::string LastCheckInTime;
    TIssueCardRecordValues Record;
    // Made when the write is first tried and kept with the row wherever it goes: the shared
    // database stores it, so a write sent twice (its answer lost, the program ended before the
    // spool let go of it, another server after a failover) arrives once.
    std::string Key;
    // Left by an earlier version that marked rows with a transaction instead of a key: whether
    // such a record arrived is only known from an identical record on the server.
    bool Legacy = false;
};

// A new key for a write: 128 random bits as 32 hexadecimal digits.
std::string NewSpoolKey();

class TRecordSpool {
public:
    // Opens the file, creating it and its table when missing; throws EDatabaseError.
    explicit TRecordSpool(std::string fileName);
    ~TRecordSpool();
    TRecordSpool(const TRecordSpool&) = delete;
    TRecordSpool& operator=(const TRecordSpool&) = delete;

    const std::string FileName;

    void Append(const TSpoolEntry& entry);
    // The oldest entries, in the order they were added.
    std::vector<TSpoolEntry> Oldest(int limit);
    int64_t Count();
    void Remove(const std::vector<int64_t>& ids);
    // The newest waiting time of the room, and the newest waiting record of the card.
    std::optional<std::string> NewestRoomTime(const std::string& roomNo);
    std::optional<TIssueCardRecordRow> NewestRecord(const std::string& cardNo);

private:
    struct TCloser {
        void operator()(sqlite3* db) const noexcept;
    };
    std::mutex Mutex;
    std::unique_ptr<sqlite3, TCloser> Db;

    void Exec(const char* sql);
    bool HasColumn(const char* name);
};

} // namespace doorlock

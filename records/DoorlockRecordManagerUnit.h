#pragma once
// The card database: each room's last check-in time (T_Room) and a record of every card
// issued (T_IssueCardRecord). By default the local file Client.db; with a connection string
// (DatabaseUrl in Option.ini), a PostgreSQL database that several front-desk stations share.
// Every failure is written to the log as one line and the operation returns its neutral
// result; nothing is passed back to the caller. Callers hold RequestLock, so operations never
// overlap.
#include "platform/DateTimeUnit.h"
#include "records/RecordStoreUnit.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace doorlock {

class TLogFile;

// Which card records to list. Texts are CP936 and taken literally.
struct TRecordQuery {
    // The room key begins with it; empty: any room.
    std::string RoomPrefix;
    // Operating time at or after From (when HasFrom) and before To (when HasTo).
    bool HasFrom = false;
    TDateTime From = 0;
    bool HasTo = false;
    TDateTime To = 0;
    // The guest's name contains it; empty: any name.
    std::string GuestText;
};

// One card record as the program sees it: CP936 texts, 0 for a time not known.
struct TIssueCardRecord {
    int64_t Id = 0;
    std::string RegisterId;
    std::string CardNo;
    std::string RoomNo;
    int32_t CardType = 0;
    TDateTime LastCheckInTime = 0;
    TDateTime CheckInTime = 0;
    TDateTime CheckOutTime = 0;
    bool IsCopy = false;
    std::string GuestName;
    TDateTime OpratingTime = 0;
};

struct TRecordPage {
    bool Ok = false;
    // The database's message when the query failed (also logged), CP936.
    std::string Error;
    std::vector<TIssueCardRecord> Records;
    // Where the next page starts; meaningful when Records is not empty.
    TRecordPosition Next;
};

class TDoorlockRecordManager {
public:
    // The cards are kept in the store (see MakeRecordStore); failures are written to log
    // (nothing is written when it is null).
    TDoorlockRecordManager(std::unique_ptr<TRecordStore> store, TLogFile* log);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Start-up: opens the existing database read-write (never creating anything); a failure
    // is logged.
    void Open();

    TDateTime GetLastCheckInTime(const std::string& RoomNo);
    // The same for a copy card, which must start where the stay's first card did: nothing
    // when the shared database cannot be reached and the spool does not know the room, with
    // a log line saying the copy is not made (0 still means no time is stored).
    std::optional<TDateTime> LastCheckInTimeForCopy(const std::string& RoomNo);
    void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
                            int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
                            bool IsCopy, const std::string& GuestName, TDateTime OpratingTime);

    // The records, newest first, a page of at most limit records after the position (from the
    // newest when it is null). Like the operations above, a failure is logged; the page then
    // says so and carries the message.
    TRecordPage QueryIssueCardRecords(const TRecordQuery& query, const TRecordPosition* after, int limit);
    // The newest record (by operating time, then row) of the card with this number. Nothing
    // when there is none, when the number is not a card's (0 is what a failed write records),
    // and when the database failed (logged).
    std::optional<TIssueCardRecord> FindIssueCardRecord(int64_t cardNo);
    // How many records match; -1 (logged) when the database could not say.
    int64_t CountIssueCardRecords(const TRecordQuery& query, std::string* error = nullptr);
    // Deletes at most limit records whose operating time is before the time, in one short
    // statement; returns how many went, -1 (logged) on failure. T_Room is never touched.
    int64_t DeleteIssueCardRecordsBefore(TDateTime time, int limit);

    // Whether writes wait in the spool for the shared database, and how many: safe from any
    // thread, never waits on a database.
    TSpoolState SpoolState() const noexcept;

private:
    // Reads the room's time; sets *unreachable when the shared database could not be asked.
    TDateTime ReadLastCheckInTime(const std::string& RoomNo, bool* unreachable);
    TLogFile* const Log;
    const std::unique_ptr<TRecordStore> Store;

    // Runs one operation, logging any failure as one line; returns false when it failed.
    template <class Body>
    bool Guarded(Body body, std::string* error = nullptr) noexcept;
};

} // namespace doorlock

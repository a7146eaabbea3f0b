#pragma once
// The card database: each room's last check-in time (T_Room) and a record of every card
// issued (T_IssueCardRecord). By default the local file Client.db; with a connection string
// (DatabaseUrl in Option.ini), a PostgreSQL database that several front-desk stations share.
// Every failure is written to the log as one line and the operation returns its neutral
// result; nothing is passed back to the caller. Callers hold RequestLock, so operations never
// overlap.
#include "platform/DateTimeUnit.h"
#include "storage/RecordStoreUnit.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct pg_conn;

namespace doorlock {

class TLogFile;
class TRecordStore;
class TSqliteRecordStore;
class TPgRecordStore;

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
    // Failures are written to log (nothing is written when it is null). An empty databaseUrl
    // keeps the cards in databaseFileName; any other is a libpq connection string.
    TDoorlockRecordManager(std::string databaseFileName, TLogFile* log, std::string databaseUrl = {});
    virtual ~TDoorlockRecordManager();

    const std::string DatabaseFileName;
    const std::string DatabaseUrl;

    // Start-up: opens the existing database read-write (never creating anything); a failure
    // is logged.
    void Open();

    // The operations are virtual so that tests of their callers can record them.
    virtual TDateTime GetLastCheckInTime(const std::string& RoomNo);
    virtual void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    virtual void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    virtual void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
                                    int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime,
                                    TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                                    TDateTime OpratingTime);

    // The records, newest first, a page of at most limit records after the position (from the
    // newest when it is null). Like the operations above, a failure is logged; the page then
    // says so and carries the message.
    TRecordPage QueryIssueCardRecords(const TRecordQuery& query, const TRecordPosition* after, int limit);
    // The newest record (by operating time, then row) of the card with this number. Nothing
    // when there is none, when the number is not a card's (0 is what a failed write records),
    // and when the database failed (logged).
    virtual std::optional<TIssueCardRecord> FindIssueCardRecord(int64_t cardNo);
    // How many records match; -1 (logged) when the database could not say.
    int64_t CountIssueCardRecords(const TRecordQuery& query, std::string* error = nullptr);
    // Deletes at most limit records whose operating time is before the time, in one short
    // statement; returns how many went, -1 (logged) on failure. T_Room is never touched.
    virtual int64_t DeleteIssueCardRecordsBefore(TDateTime time, int limit);

protected:
    // Client.db: how long an operation waits for another connection's write lock before it
    // fails and logs "database is locked". PostgreSQL: how long a connection attempt or a
    // statement may take. Both are read at the first operation. Tests shorten them.
    int BusyTimeoutMs = 3000;
    int DatabaseWaitMs = 3000;
    // The open connection, or null; for tests that look at the connection's own settings.
    sqlite3* ConnectionHandle() const;
    pg_conn* PgConnectionHandle() const;

private:
    TLogFile* const Log;
    std::unique_ptr<TRecordStore> Store;
    // Whichever of the two Store is, for the handles above.
    TSqliteRecordStore* SqliteStore = nullptr;
    TPgRecordStore* PgStore = nullptr;

    // The store, made at first use so that a subclass's settings above count.
    TRecordStore& GetStore();
    // Runs one operation, logging any failure as one line; returns false when it failed.
    template <class Body>
    bool Guarded(Body body, std::string* error = nullptr) noexcept;
};

} // namespace doorlock

#pragma once
// What the record manager needs of a card database, whichever one holds the cards: the local
// SQLite file or the PostgreSQL database that several stations share. Texts are UTF-8 and
// date-times are "YYYY-MM-DD HH:MM:SS.SSS" text in local time; the manager converts both.
// Every failure is thrown as EDatabaseError carrying the database's own message.
#include "platform/ExceptionsUnit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace doorlock {

class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// The database server could not be reached or gave no answer in time (rather than answering
// with an error).
class EDatabaseUnreachable : public EDatabaseError {
public:
    using EDatabaseError::EDatabaseError;
};

// One row of T_IssueCardRecord.
struct TIssueCardRecordValues {
    std::string RegisterId;
    std::string CardNo;
    std::string RoomNo;
    int32_t CardType = 0;
    std::string LastCheckInTime;
    std::string CheckInTime;
    std::string CheckOutTime;
    bool IsCopy = false;
    std::string GuestName;
    std::string OpratingTime;
};

// Which records a query lists; every text is UTF-8 and taken literally (no wildcards).
struct TRecordFilter {
    // The room key begins with it; empty: any room.
    std::string RoomPrefix;
    // Operating time at or after From and before To, as stored text; empty: open.
    std::string From;
    std::string To;
    // The guest's name contains it; empty: any name.
    std::string GuestText;
};

// Where a page ended: the last row's operating time (stored text) and row id. The next page
// starts right after it in the newest-first order, so rows added meanwhile shift nothing.
struct TRecordPosition {
    std::string OpratingTime;
    int64_t Id = 0;
};

struct TIssueCardRecordRow : TIssueCardRecordValues {
    int64_t Id = 0;
};

// Whether writes wait in the spool for the shared database, and how many.
struct TSpoolState {
    bool Spooling = false;
    int64_t Waiting = 0;
};

class TRecordStore {
public:
    virtual ~TRecordStore() = default;

    // Opens the connection when it is not open.
    virtual void Connect() = 0;
    // The stored time of the room's first row as text; empty when there is no row or no time.
    virtual std::string ReadLastCheckInTime(const std::string& roomNo) = 0;
    // Sets the room's time; returns how many rows changed.
    virtual int64_t UpdateLastCheckInTime(const std::string& roomNo, const std::string& time) = 0;
    // Adds the room; a row already there for the key takes the new time instead.
    virtual void AddRoom(const std::string& roomNo, const std::string& time) = 0;
    virtual void AddIssueCardRecord(const TIssueCardRecordValues& record) = 0;
    // At most limit records matching the filter, newest operating time first (then highest
    // id), after the position when there is one. Records without an operating time are never
    // listed. A NULL time comes back as the empty text.
    virtual std::vector<TIssueCardRecordRow> QueryIssueCardRecords(const TRecordFilter& filter,
                                                                   const TRecordPosition* after, int limit) = 0;
    virtual int64_t CountIssueCardRecords(const TRecordFilter& filter) = 0;
    // The newest record (operating time, then highest id) whose card number is exactly the
    // text; nothing when there is none. A NULL time comes back as the empty text.
    virtual std::optional<TIssueCardRecordRow> FindIssueCardRecord(const std::string& cardNo) = 0;
    // Deletes at most limit records whose operating time is before the stored text; returns
    // how many went. One short statement, so that callers can let others in between batches.
    virtual int64_t DeleteIssueCardRecordsBefore(const std::string& time, int limit) = 0;
    // Called after every operation: lets go of what the operation held, and after a failure of
    // a connection that can no longer be trusted, so that the next operation opens a new one.
    virtual void EndOperation(bool failed) noexcept = 0;
    // Safe from any thread at any time; a store without a spool never spools.
    virtual TSpoolState SpoolState() const noexcept { return {}; }
};

} // namespace doorlock

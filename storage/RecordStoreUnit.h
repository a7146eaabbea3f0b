#pragma once
// What the record manager needs of a card database, whichever one holds the cards: the local
// SQLite file or the PostgreSQL database that several stations share. Texts are UTF-8 and
// date-times are "YYYY-MM-DD HH:MM:SS.SSS" text in local time; the manager converts both.
// Every failure is thrown as EDatabaseError carrying the database's own message.
#include "ExceptionsUnit.h"

#include <cstdint>
#include <string>

namespace doorlock {

class EDatabaseError : public Exception {
public:
    using Exception::Exception;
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
    // Called after every operation: lets go of what the operation held, and after a failure of
    // a connection that can no longer be trusted, so that the next operation opens a new one.
    virtual void EndOperation(bool failed) noexcept = 0;
};

} // namespace doorlock

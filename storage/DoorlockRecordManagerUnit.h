#pragma once
// The local card database (Client.db): each room's last check-in time (T_Room) and a record
// of every card issued (T_IssueCardRecord). Every failure is written to the log as one line
// and the operation returns its neutral result; nothing is passed back to the caller.
// Callers hold RequestLock, so operations never overlap.
#include "DateTimeUnit.h"

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace doorlock {

class TLogFile;

class TDoorlockRecordManager {
public:
    // Failures are written to log (nothing is written when it is null).
    TDoorlockRecordManager(std::string databaseFileName, TLogFile* log);
    virtual ~TDoorlockRecordManager();

    const std::string DatabaseFileName;

    // Start-up: opens the existing file read-write (never creating it); a failure is logged.
    void Open();

    // The operations are virtual so that tests of their callers can record them.
    virtual TDateTime GetLastCheckInTime(const std::string& RoomNo);
    virtual void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    virtual void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    virtual void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                    const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                                    TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                                    const std::string& GuestName, TDateTime OpratingTime);

protected:
    // How long an operation waits for another connection's write lock before it fails and
    // logs "database is locked"; read when the connection is opened. Tests shorten it.
    int BusyTimeoutMs = 3000;
    // The open connection, or null; for tests that change the connection's own settings.
    sqlite3* ConnectionHandle() const { return Connection.get(); }

private:
    struct TConnectionCloser {
        void operator()(sqlite3* db) const noexcept;
    };
    struct TQueryCloser {
        void operator()(sqlite3_stmt* stmt) const noexcept;
    };

    // Declared before Query so that the statement is finalized before its connection closes.
    TLogFile* const Log;
    std::unique_ptr<sqlite3, TConnectionCloser> Connection;
    // The one statement every operation reuses; open only inside an operation.
    std::unique_ptr<sqlite3_stmt, TQueryCloser> Query;

    // Opens the connection when it is not open; throws EDatabaseError and leaves it closed
    // when that fails.
    void OpenConnection();
    // Closes the query left by an earlier operation and prepares the statement text.
    void SetQuery(const char* sql);
    void BindText(const char* name, const std::string& cp936);
    void BindInteger(const char* name, int32_t value);
    void BindDateTime(const char* name, TDateTime value);
    // Runs the query one step: true when it produced a row, false when it is done.
    bool Step();
    void CloseQuery() noexcept;
    // Runs one operation, logging any failure as one line; returns false when it failed.
    template <class Body>
    bool Guarded(Body body) noexcept;
};

extern std::unique_ptr<TDoorlockRecordManager> DoorlockRecordManager;

} // namespace doorlock

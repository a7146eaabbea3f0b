#pragma once
// The card database: each room's last check-in time (T_Room) and a record of every card
// issued (T_IssueCardRecord). By default the local file Client.db; with a connection string
// (DatabaseUrl in Option.ini), a PostgreSQL database that several front-desk stations share.
// Every failure is written to the log as one line and the operation returns its neutral
// result; nothing is passed back to the caller. Callers hold RequestLock, so operations never
// overlap.
#include "DateTimeUnit.h"

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct pg_conn;

namespace doorlock {

class TLogFile;
class TRecordStore;
class TSqliteRecordStore;
class TPgRecordStore;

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
    virtual void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                    const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                                    TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                                    const std::string& GuestName, TDateTime OpratingTime);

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
    bool Guarded(Body body) noexcept;
};

extern std::unique_ptr<TDoorlockRecordManager> DoorlockRecordManager;

} // namespace doorlock

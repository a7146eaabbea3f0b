/*
 * Runs SQL straight on a SQLite file, beside the record manager that works on the same file.
 * TRecordsDatabase applies the schema through SqliteExec before it opens the manager's store; a
 * test then adds rows through the manager and can check them with SqliteCount over a separate
 * read-only connection.
 */
#pragma once
// A Client.db made from the shipped schema in a temporary folder, with the record manager on
// it, and records added the way the server adds them.
#include "platform/CodePageUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/postgres/RecordStoreFactoryUnit.h"
#include "tests/support/RecordQueryCases.h"
#include "records/StoredDateTimeUnit.h"
#include "tests/support/TestSupport.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace doorlock {

inline void SqliteExec(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, so it is closed here too.
        sqlite3_close_v2(db);
        throw std::runtime_error("cannot open " + file);
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases the text; error stays null on success.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(message + " in: " + sql);
}

inline int64_t SqliteCount(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // Stays -1 when the query cannot be prepared or yields no row, which keeps failure distinct
    // from a count of 0.
    int64_t count = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        count = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return count;
}

class TRecordsDatabase {
public:
    explicit TRecordsDatabase(TLogFile* log = nullptr) : File(Dir.File("Client.db"))
    {
        SqliteExec(File, ReadFileBytes(DOORLOCK_SCHEMA_FILE));
        Manager = std::make_unique<TDoorlockRecordManager>(MakeRecordStore(File), log);
    }

    void Add(const TTestRecord& r)
    {
        Manager->AddIssueCardRecord(Gbk(r.RegisterId), Gbk(r.CardNo), Gbk(r.RoomNo), r.CardType, r.OpratingTime - 0.5,
                                    r.OpratingTime - 0.25, r.OpratingTime + 1, r.IsCopy, Gbk(r.GuestName),
                                    r.OpratingTime);
    }

    // Declared first because File is built from it, and destroyed last, after Manager has let go
    // of the database.
    TempDir Dir;
    std::string File;
    std::unique_ptr<TDoorlockRecordManager> Manager;
};

} // namespace doorlock

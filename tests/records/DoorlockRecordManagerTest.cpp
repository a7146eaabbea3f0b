// The record manager on Client.db: the cases shared with PostgreSQL (RecordManagerCases.h) on a
// file of the test's own, and what only SQLite has: the connection's settings, file
// permissions, files that are no card database, storage types, and stored times in forms that
// only SQLite takes.
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/sqlite/SqliteRecordStoreUnit.h"
#include "platform/LogFileUnit.h"
#include "tests/support/RecordManagerCases.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace doorlock {

namespace {

// The test's own connection to the file, to prepare it and to look at what was stored.
class TSideConnection {
public:
    explicit TSideConnection(const std::string& file)
    {
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file);
        sqlite3_busy_timeout(db, 2000);
    }
    // Closing rolls back a transaction left open.
    ~TSideConnection() { sqlite3_close_v2(db); }
    TSideConnection(const TSideConnection&) = delete;
    TSideConnection& operator=(const TSideConnection&) = delete;

    void Exec(const std::string& sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message + " in: " + sql);
        }
    }

    // Every row of a query, its columns (converted to CP936, NULL as "null") joined by "|".
    Lines Rows(const std::string& sql)
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in: " + sql);
        Lines rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0)
                    row += "|";
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
                    row += "null";
                else if (text)
                    row += Utf8ToCp936(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        return rows;
    }

private:
    sqlite3* db = nullptr;
};

void MakeClientDb(const std::string& file)
{
    TSideConnection(file).Exec(ReadFileBytes(DOORLOCK_SCHEMA_FILE));
}

// A store that gives up on a locked database quickly.
std::unique_ptr<TSqliteRecordStore> QuickStore(const std::string& file, bool quickBusyTimeout = true)
{
    return std::make_unique<TSqliteRecordStore>(file, quickBusyTimeout ? 100 : 3000);
}

// The first column of the first row of a statement run on the store's own connection.
std::string OnConnection(const TSqliteRecordStore& store, const std::string& sql)
{
    sqlite3* db = store.Handle();
    if (!db)
        throw std::runtime_error("connection not open");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return value;
}

// A real manager on a quick store that the test can still reach.
class TTestManager : public TDoorlockRecordManager {
public:
    TTestManager(const std::string& file, TLogFile* log, bool quickBusyTimeout = true)
        : TTestManager(QuickStore(file, quickBusyTimeout).release(), log)
    {
    }
    std::string OnConnection(const std::string& sql) { return doorlock::OnConnection(Store, sql); }

private:
    TTestManager(TSqliteRecordStore* store, TLogFile* log)
        : TDoorlockRecordManager(std::unique_ptr<TRecordStore>(store), log), Store(*store)
    {
    }
    TSqliteRecordStore& Store;
};

// Another connection's write transaction: SQLite has one writer at a time, so it holds up
// every write to the file.
class TSqliteWriteLock : public THeldLock {
public:
    explicit TSqliteWriteLock(const std::string& file) : Writer(file)
    {
        Writer.Exec("begin immediate; insert into T_Room values ('0909', NULL)");
    }

private:
    TSideConnection Writer;
};

// Client.db in the test's temporary folder.
class TSqliteBackend : public TRecordManagerBackend {
public:
    explicit TSqliteBackend(std::string file) : File(std::move(file)) {}

    void CreateDatabase() override { MakeClientDb(File); }
    bool DatabaseExists() override { return std::filesystem::exists(File); }
    std::chrono::milliseconds LockWait() const override { return std::chrono::milliseconds(100); }
    std::unique_ptr<TDoorlockRecordManager> NewManager(TLogFile* log) override
    {
        return std::make_unique<TDoorlockRecordManager>(QuickStore(File), log);
    }
    std::unique_ptr<TDoorlockRecordManager> NewWriteRefusedManager(TLogFile* log) override
    {
        auto store = QuickStore(File);
        store->Connect();
        OnConnection(*store, "pragma query_only=1");
        return std::make_unique<TDoorlockRecordManager>(std::move(store), log);
    }

    void Exec(const std::string& sql) override { TSideConnection(File).Exec(sql); }
    Lines Rows(const std::string& sql) override { return TSideConnection(File).Rows(sql); }

    std::unique_ptr<THeldLock> LockRoomElsewhere(const std::string&) override
    {
        return std::make_unique<TSqliteWriteLock>(File);
    }
    bool LockHoldsEveryWrite() const override { return true; }

    std::string AbsentDatabaseMessage() const override { return "unable to open database file: " + File; }
    std::string NoTableMessage(const std::string& table) const override { return "no such table: " + table; }
    std::string NoColumnMessage(TStatementKind statement, const std::string& table,
                                const std::string& column) const override
    {
        return statement == TStatementKind::Insert ? "table " + table + " has no column named " + column
                                                   : "no such column: " + column;
    }
    std::string WriteRefusedMessage(TStatementKind) const override { return "attempt to write a readonly database"; }
    std::string LockWaitMessage() const override { return "database is locked"; }

private:
    const std::string File;
};

} // namespace

std::unique_ptr<TRecordManagerBackend> MakeRecordManagerBackend(const TempDir& dir)
{
    return std::make_unique<TSqliteBackend>(dir.File("Client.db"));
}

namespace {

// ---- Stored times and rooms' rows in forms that only SQLite takes ----

INSTANTIATE_TEST_SUITE_P(
    Sqlite, RecordManagerStoredTime,
    ::testing::Values(
        TStoredTimeCase{"EmptyTime", "insert into T_Room values ('0101', '')", 0, {}},
        TStoredTimeCase{"SqliteNow",
                        "insert into T_Room values ('0101', strftime('%Y-%m-%d %H:%M:%f', '2024-03-05 14:30:15.5'))",
                        At(2024, 3, 5, 14, 30, 15, 500),
                        {}},
        TStoredTimeCase{"NotADateTime",
                        "insert into T_Room values ('0101', 'yesterday')",
                        0,
                        {"'yesterday' is not a valid date and time"}},
        TStoredTimeCase{"DayThatDoesNotExist",
                        "insert into T_Room values ('0101', '2024-02-30 10:00:00.000')",
                        0,
                        {"'2024-02-30 10:00:00.000' is not a valid date and time"}},
        // A finer time from another program is no time the server wrote.
        TStoredTimeCase{"Microseconds",
                        "insert into T_Room values ('0101', '2024-03-05 14:30:15.1236')",
                        0,
                        {"'2024-03-05 14:30:15.1236' is not a valid date and time"}},
        TStoredTimeCase{
            "Number", "insert into T_Room values ('0101', 45000.5)", 0, {"'45000.5' is not a valid date and time"}}),
    RowName);

INSTANTIATE_TEST_SUITE_P(Sqlite, RecordManagerAddRoom,
                         ::testing::Values(TAddRoomCase{"RowWithEmptyTime", "insert into T_Room values ('0101', '')",
                                                        0}),
                         RowName);

// ---- The file and the connection ----

class SqliteRecordManagerTest : public RecordManagerFixture {
protected:
    const std::string dbFile = dir.File("Client.db");
};

TEST_F(SqliteRecordManagerTest, ConnectionSyncsEveryCommitAndWaitsForLocks)
{
    MakeClientDb(dbFile);
    TTestManager manager(dbFile, log.get(), false);
    manager.Open();
    EXPECT_EQ(manager.OnConnection("pragma journal_mode"), "wal");
    EXPECT_EQ(manager.OnConnection("pragma synchronous"), "2"); // FULL
    const int wait = std::stoi(manager.OnConnection("pragma busy_timeout"));
    EXPECT_GE(wait, 1000); // a few seconds: long enough for a backup's commit, never forever
    EXPECT_LE(wait, 10000);

    TTestManager quick(dbFile, log.get());
    quick.Open();
    EXPECT_EQ(quick.OnConnection("pragma busy_timeout"), "100");
}

// SQLite keeps a type with every value: the times are text, the numbers integers, and an
// empty text is text, not NULL.
TEST_F(SqliteRecordManagerTest, ValuesAreStoredWithTheirTypes)
{
    MakeClientDb(dbFile);
    TTestManager manager(dbFile, log.get());
    manager.Open();
    manager.UpdateLastCheckInTime("0101", Stay);
    manager.AddIssueCardRecord("", "0", "010203", 1, Stay, At(2024, 3, 5, 14, 30), LaterStay, false, Gbk("张三"),
                               At(2024, 3, 5, 14, 31, 2, 7));
    manager.AddIssueCardRecord("R-77", "2024030514200101", "0101", 1, Stay, Stay, LaterStay, true, "", 0);
    TSideConnection side(dbFile);
    EXPECT_EQ(side.Rows("select typeof(RoomNo), typeof(LastCheckInTime) from T_Room"), Lines{"text|text"});
    EXPECT_EQ(side.Rows("select typeof(RegisterId), typeof(CardNo), typeof(RoomNo), typeof(CardType), "
                        "typeof(LastCheckInTime), typeof(CheckInTime), typeof(CheckOutTime), typeof(IsCopy), "
                        "typeof(GuestName), typeof(OpratingTime) from T_IssueCardRecord"),
              Lines(2, "text|text|text|integer|text|text|text|integer|text|text"));
}

TEST_F(SqliteRecordManagerTest, ReadOnlyFileIsReadAndRefusesWritesWithALogLine)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: file permissions do not stop writes (the WritesRefused case covers it)";
    MakeClientDb(dbFile);
    TSideConnection(dbFile).Exec("insert into T_Room values ('0101', '2024-03-05 14:20:00.000')");
    ASSERT_EQ(chmod(dbFile.c_str(), 0444), 0);
    TTestManager manager(dbFile, log.get());
    manager.Open();
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay);
    EXPECT_EQ(TakeLog(), Lines{});
    manager.UpdateLastCheckInTime("0101", LaterStay);
    manager.AddRoom("0102", Stay);
    AddRecord(manager, "0101");
    EXPECT_EQ(TakeLog(), Lines(3, "attempt to write a readonly database"));
}

// ---- Files in the place of Client.db that are not a card database ----

struct TForeignFileCase {
    const char* name;
    std::string bytes; // the whole file
    // The log line of Open and of each operation ("" for none); "{file}" stands for the path.
    const char* atOpen;
    const char* read;
    const char* update;
    const char* addRoom;
    const char* addRecord;
};
inline void PrintTo(const TForeignFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class SqliteForeignFileTest : public SqliteRecordManagerTest, public ::testing::WithParamInterface<TForeignFileCase> {
protected:
    Lines Expected(const std::string& line) const
    {
        if (line.empty())
            return {};
        const size_t at = line.find("{file}");
        return {at == std::string::npos ? line : line.substr(0, at) + dbFile + line.substr(at + 6)};
    }
};

TEST_P(SqliteForeignFileTest, EachOperationLogsItsFailureOnce)
{
    const auto& c = GetParam();
    WriteFileBytes(dbFile, c.bytes);
    TTestManager manager(dbFile, log.get());
    const TOperationLogs logs = RunEachOperation(manager);
    EXPECT_EQ(logs.Open, Expected(c.atOpen)) << "Open";
    EXPECT_EQ(logs.Read, Expected(c.read)) << "GetLastCheckInTime";
    EXPECT_EQ(logs.Update, Expected(c.update)) << "UpdateLastCheckInTime";
    EXPECT_EQ(logs.AddRoom, Expected(c.addRoom)) << "AddRoom";
    EXPECT_EQ(logs.AddRecord, Expected(c.addRecord)) << "AddIssueCardRecord";
}

INSTANTIATE_TEST_SUITE_P(
    Files, SqliteForeignFileTest,
    ::testing::Values(TForeignFileCase{"NotADatabase", std::string(8192, 'x'), "file is not a database: {file}",
                                       "file is not a database: {file}", "file is not a database: {file}",
                                       "file is not a database: {file}", "file is not a database: {file}"},
                      // SQLite takes an empty file for an empty database: the tables are missing.
                      TForeignFileCase{"EmptyFile", "", "", "no such table: T_Room", "no such table: T_Room",
                                       "no such table: T_Room", "no such table: T_IssueCardRecord"}),
    RowName);

} // namespace

} // namespace doorlock

/*
 * Runs TDoorlockRecordManager against real SQLite files in a temporary directory and compares
 * three things: what it returns, what it writes to the log, and what ends up in the tables. The
 * tables are prepared and inspected through a second connection, TSideConnection, so the manager's
 * results are not checked with its own reads. The manager reports failures as log lines, not
 * exceptions, which is why most tests pair an operation with TakeLog, and why the log has to be
 * emptied between steps. Parameterized fixtures built on RecordManagerTest cover stored times,
 * date round trips, awkward texts and broken databases.
 */
#include "CodePageUnit.h"
#include "DateTimeUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "LogFileUnit.h"
#include "RowName.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace doorlock {

namespace {

using Lines = std::vector<std::string>;

// A TDateTime counts days, with the time of day as the fraction, so adding the two parts gives one
// moment: 06:00 adds 0.25.
TDateTime At(int year, int month, int day, int hour, int minute, int second, int milliSecond)
{
    return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, milliSecond);
}

// Two distinct moments, so that a test can tell an updated time from the one stored first.
// LaterStay has seconds and milliseconds to show that they are kept.
const TDateTime Stay = At(2024, 3, 5, 14, 20, 0, 0);
const TDateTime LaterStay = At(2024, 3, 7, 9, 5, 30, 250);

// The test's own connection to the file, to prepare it and to look at what was stored.
class TSideConnection {
public:
    explicit TSideConnection(const std::string& file)
    {
        // The create flag lets CreateDatabase start from no file at all. The manager must not do
        // the same, as the missing-file test checks.
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file);
        // Waits up to two seconds for a lock held by the manager instead of failing at once.
        sqlite3_busy_timeout(db, 2000);
    }
    ~TSideConnection() { sqlite3_close_v2(db); }
    TSideConnection(const TSideConnection&) = delete;
    TSideConnection& operator=(const TSideConnection&) = delete;

    void Exec(const std::string& sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The text is copied before sqlite3_free releases the buffer it came from.
            const std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message + " in: " + sql);
        }
    }

    // Every row of a query, its columns as "type:value" (value converted to CP936) joined by "|".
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
                // Indexed by SQLite's type codes, which run from 1 for integer to 5 for null; slot
                // 0 is a filler.
                static const char* const types[] = {"", "integer:", "real:", "text:", "blob:", "null:"};
                // The type has to be read before sqlite3_column_text, which may convert the value
                // in place and leave the type undefined.
                row += types[sqlite3_column_type(stmt, i)];
                // Asked for before sqlite3_column_bytes, so that the length is that of the UTF-8
                // text. A NULL column gives a null pointer and shows as "null:" alone.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                if (text)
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

void CreateDatabase(const std::string& file)
{
    // The temporary connection closes at the end of this statement, so no handle of the test is
    // left open on the file when the manager opens it.
    TSideConnection(file).Exec(ReadFileBytes(DOORLOCK_SCHEMA_FILE));
}

// A manager that gives up on a locked database quickly and lets the test reach its connection.
class TTestManager : public TDoorlockRecordManager {
public:
    // The log stays owned by the caller and must outlive the manager. The short timeout is set
    // before Open, which applies it to the connection; pass false to keep the manager's own value.
    TTestManager(std::string file, TLogFile* log, bool quickBusyTimeout = true)
        : TDoorlockRecordManager(std::move(file), log)
    {
        if (quickBusyTimeout)
            BusyTimeoutMs = 100;
    }

    // The first column of the first row of a statement run on the manager's own connection.
    std::string OnConnection(const std::string& sql)
    {
        // Goes through the manager's handle because settings such as synchronous, busy_timeout and
        // query_only belong to one connection and could not be seen or set from another.
        sqlite3* db = ConnectionHandle();
        if (!db)
            throw std::runtime_error("connection not open");
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        std::string value;
        // No row and a NULL value both give an empty string. The text is copied here because
        // finalizing the statement invalidates SQLite's pointer.
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    }
};

class RecordManagerTest : public ::testing::Test {
protected:
    void SetUp() override { log = std::make_unique<TLogFile>(dir.File("test.LOG")); }

    // The log's entries since the last call, without their time stamps.
    Lines TakeLog()
    {
        const std::string content = ReadFileBytes(log->FileName);
        // Removing the file makes the next call start with whatever is logged after this point.
        std::filesystem::remove(log->FileName);
        Lines lines;
        size_t pos = 0;
        while (pos < content.size()) {
            size_t end = content.find("\r\n", pos);
            // A last line without a line end runs to the end of the content; pos then passes the
            // end and the loop stops.
            if (end == std::string::npos)
                end = content.size();
            // The stamp takes 10 characters of date, a space, 8 of time and a space, 20 in all, so
            // "2024-03-05 14:20:00 abc" gives "abc".
            lines.push_back(content.substr(pos + 20, end - pos - 20)); // "yyyy-mm-dd hh:nn:ss "
            pos = end + 2;
        }
        return lines;
    }

    // The log entry expected when a room is added, in the code page the log is written in.
    static std::string NewRoom(const std::string& key) { return Gbk("新建房间") + key; }

    // One issue record with the room key and the text under test in every text column.
    static void AddRecord(TDoorlockRecordManager& manager, const std::string& text, bool isCopy = false)
    {
        // The text goes to RegisterId, CardNo, RoomNo and GuestName. The times are, in order, last
        // check-in, check-in, check-out and the time of the operation.
        manager.AddIssueCardRecord(text, text, text, 1, Stay, Stay, LaterStay, isCopy, text, LaterStay);
    }

    // Declared first, since dbFile takes its path from it; the log and database files are closed
    // before the directory object goes.
    TempDir dir;
    std::unique_ptr<TLogFile> log;
    const std::string dbFile = dir.File("Client.db");
};

TEST_F(RecordManagerTest, MissingFileIsLoggedNeverCreatedAndUsedOnceItAppears)
{
    TTestManager manager(dbFile, log.get());
    manager.Open();
    const std::string message = "unable to open database file: " + dbFile;
    EXPECT_EQ(TakeLog(), Lines{message});

    // An operation on a manager without a connection tries to open the file again, so each logs
    // the failure anew; a read then answers 0, the same as for a room without a time.
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0);
    manager.UpdateLastCheckInTime("0101", Stay);
    manager.AddRoom("0101", Stay);
    AddRecord(manager, "0101");
    EXPECT_EQ(TakeLog(), Lines(4, message)); // one line each; the update does not go on to AddRoom
    EXPECT_FALSE(std::filesystem::exists(dbFile));

    CreateDatabase(dbFile);
    // No second Open is needed: this update opens the file itself, finds no such room and adds it,
    // which accounts for the one new-room entry below.
    manager.UpdateLastCheckInTime("0101", Stay);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay);
    AddRecord(manager, "0101");
    EXPECT_EQ(TakeLog(), Lines{NewRoom("0101")});
    EXPECT_EQ(TSideConnection(dbFile).Rows("select count(*) from T_IssueCardRecord"), Lines{"integer:1"});
}

TEST_F(RecordManagerTest, UpdateAddsANewRoomAndChangesAKnownOneSilently)
{
    CreateDatabase(dbFile);
    TSideConnection side(dbFile);
    // Room 0102 is never touched by the manager and has to keep its time, which shows that the
    // updates are limited to their own key.
    side.Exec("insert into T_Room values ('0102', '2024-01-01 08:00:00.000'), ('0103', NULL)");
    TTestManager manager(dbFile, log.get());
    manager.Open();

    manager.UpdateLastCheckInTime("0101", Stay);
    EXPECT_EQ(TakeLog(), Lines{NewRoom("0101")});

    manager.UpdateLastCheckInTime("0101", LaterStay);
    manager.UpdateLastCheckInTime("0103", Stay); // a row without a time is still a row
    EXPECT_EQ(TakeLog(), Lines{});
    EXPECT_EQ(side.Rows("select RoomNo, LastCheckInTime from T_Room order by RoomNo"),
              (Lines{"text:0101|text:2024-03-07 09:05:30.250", "text:0102|text:2024-01-01 08:00:00.000",
                     "text:0103|text:2024-03-05 14:20:00.000"}));
}

// A copy card that finds its room without a time adds the room again; that must give the
// room its time instead of failing on the existing key or hiding behind the old row.
TEST_F(RecordManagerTest, AddRoomTakesThePlaceOfARowWithoutTime)
{
    CreateDatabase(dbFile);
    TSideConnection side(dbFile);
    // NULL and an empty text are the two forms of "no time"; both make the read answer 0.
    side.Exec("insert into T_Room values ('0101', NULL), ('0102', '')");
    TTestManager manager(dbFile, log.get());
    manager.Open();

    for (const std::string key : {"0101", "0102"}) {
        ASSERT_EQ(manager.GetLastCheckInTime(key), 0);
        manager.AddRoom(key, Stay);
        EXPECT_EQ(manager.GetLastCheckInTime(key), Stay) << key;
        EXPECT_EQ(TakeLog(), Lines{NewRoom(key)});
    }
    // One row per key, so the old row was replaced and not left beside the new one.
    EXPECT_EQ(side.Rows("select RoomNo, LastCheckInTime from T_Room order by RoomNo"),
              (Lines{"text:0101|text:2024-03-05 14:20:00.000", "text:0102|text:2024-03-05 14:20:00.000"}));
}

TEST_F(RecordManagerTest, RecordStoresEveryValueWithItsType)
{
    CreateDatabase(dbFile);
    TTestManager manager(dbFile, log.get());
    manager.Open();
    // Last check-in, check-in, check-out and operation time all differ here, so values bound to
    // the wrong column would show up.
    manager.AddIssueCardRecord("", "0", "010203", 1, Stay, At(2024, 3, 5, 14, 30, 0, 0), LaterStay, false, Gbk("张三"),
                               At(2024, 3, 5, 14, 31, 2, 7));
    // The other extreme: the copy flag is set, the guest name is empty and must be stored as text
    // and not NULL, and time 0 becomes day zero, 1899-12-30.
    manager.AddIssueCardRecord("R-77", "2024030514200101", "0101", 1, Stay, Stay, LaterStay, true, "", 0);
    EXPECT_EQ(TakeLog(), Lines{});
    EXPECT_EQ(TSideConnection(dbFile).Rows("select * from T_IssueCardRecord order by rowid"),
              (Lines{"text:|text:0|text:010203|integer:1|text:2024-03-05 14:20:00.000|text:2024-03-05 "
                     "14:30:00.000|text:2024-03-07 09:05:30.250|integer:0|text:" +
                         Gbk("张三") + "|text:2024-03-05 14:31:02.007",
                     "text:R-77|text:2024030514200101|text:0101|integer:1|text:2024-03-05 14:20:00.000|text:2024-"
                     "03-05 14:20:00.000|text:2024-03-07 09:05:30.250|integer:1|text:|text:1899-12-30 "
                     "00:00:00.000"}));
}

TEST_F(RecordManagerTest, AFailedOperationDoesNotDisturbTheNext)
{
    CreateDatabase(dbFile);
    TSideConnection side(dbFile);
    TTestManager manager(dbFile, log.get());
    manager.Open();
    manager.UpdateLastCheckInTime("0101", Stay);
    TakeLog();

    // Renaming the table from the side makes the manager's statements fail while its connection
    // stays open.
    side.Exec("alter table T_Room rename to T_RoomAway");
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0);
    manager.UpdateLastCheckInTime("0101", LaterStay);
    // Two lines for two operations: the failed update does not go on to add the room, which would
    // log a third.
    EXPECT_EQ(TakeLog(), Lines(2, "no such table: T_Room"));

    side.Exec("alter table T_RoomAway rename to T_Room");
    // Once the table is back the old value is still there, and the same manager reads and writes
    // it without being opened again.
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay);
    manager.UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), LaterStay);
    EXPECT_EQ(TakeLog(), Lines{});
}

TEST_F(RecordManagerTest, ALockedDatabaseFailsWritesAfterTheWaitAndKeepsReads)
{
    CreateDatabase(dbFile);
    TTestManager manager(dbFile, log.get());
    manager.Open();
    manager.UpdateLastCheckInTime("0101", Stay);
    TakeLog();
    {
        TSideConnection writer(dbFile);
        // An immediate transaction takes SQLite's single write lock at once and holds it until the
        // rollback. In WAL mode readers are not blocked and see the last committed state.
        writer.Exec("begin immediate; insert into T_Room values ('0909', NULL)");
        manager.UpdateLastCheckInTime("0101", LaterStay);
        manager.AddRoom("0102", Stay);
        AddRecord(manager, "0101");
        // Each of the three writes waits its own 100 ms before giving up; with the manager's
        // normal timeout this step would take seconds.
        EXPECT_EQ(TakeLog(), Lines(3, "database is locked"));
        EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay); // the last committed value
        EXPECT_EQ(TakeLog(), Lines{});
        // Frees the lock and drops the uncommitted row 0909, so the next update goes through.
        writer.Exec("rollback");
    }
    manager.UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), LaterStay);
    EXPECT_EQ(TakeLog(), Lines{});
}

TEST_F(RecordManagerTest, ConnectionSyncsEveryCommitAndWaitsForLocks)
{
    CreateDatabase(dbFile);
    // Built without the short test timeout, as the timeout a real manager uses is what gets
    // measured.
    TTestManager manager(dbFile, log.get(), false);
    manager.Open();
    EXPECT_EQ(manager.OnConnection("pragma journal_mode"), "wal");
    EXPECT_EQ(manager.OnConnection("pragma synchronous"), "2"); // FULL
    const int wait = std::stoi(manager.OnConnection("pragma busy_timeout"));
    EXPECT_GE(wait, 1000); // a few seconds: long enough for a backup's commit, never forever
    EXPECT_LE(wait, 10000);

    // Confirms that the override in TTestManager reaches SQLite; the locked-database test relies
    // on it for its short waits.
    TTestManager quick(dbFile, log.get());
    quick.Open();
    EXPECT_EQ(quick.OnConnection("pragma busy_timeout"), "100");
}

// Committed rows are in the file once the operation returns, even if the process dies
// the next moment.
TEST_F(RecordManagerTest, CommittedRowsSurviveAKilledProcess)
{
    CreateDatabase(dbFile);
    // No SQLite connection may be open at this point, because one must not be carried across a
    // fork. CreateDatabase has already closed its own.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child kills itself right after the writes, so no destructor runs and the connection
        // is not closed. The rows may then still sit in the write-ahead log, from which the
        // parent's manager has to recover them.
        TDoorlockRecordManager manager(dbFile, log.get());
        manager.Open();
        manager.UpdateLastCheckInTime("0101", Stay);
        AddRecord(manager, "0101");
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that ended in some other way than by a signal did not get as far as the kill, and
    // the rest would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    TTestManager manager(dbFile, log.get());
    manager.Open();
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay);
    EXPECT_EQ(TSideConnection(dbFile).Rows("select RoomNo from T_IssueCardRecord"), Lines{"text:0101"});
}

TEST_F(RecordManagerTest, ReadOnlyFileIsReadAndRefusesWritesWithALogLine)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: file permissions do not stop writes (the QueryOnly case covers it)";
    CreateDatabase(dbFile);
    TSideConnection(dbFile).Exec("insert into T_Room values ('0101', '2024-03-05 14:20:00.000')");
    // Write permission goes last, as the schema and the row still had to be written.
    ASSERT_EQ(chmod(dbFile.c_str(), 0444), 0);
    TTestManager manager(dbFile, log.get());
    manager.Open();
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay);
    // Opening and reading are expected to log nothing; the refusal shows up with the first write.
    EXPECT_EQ(TakeLog(), Lines{});
    manager.UpdateLastCheckInTime("0101", LaterStay);
    manager.AddRoom("0102", Stay);
    AddRecord(manager, "0101");
    EXPECT_EQ(TakeLog(), Lines(3, "attempt to write a readonly database"));
}

// ---- What is stored in T_Room and what reading it gives ----

struct StoredTimeCase {
    const char* name;
    const char* rowsSql; // rows put into T_Room before reading room "0101"
    TDateTime expected;
    Lines log;
};
inline void PrintTo(const StoredTimeCase& c, std::ostream* os)
{
    *os << c.name;
}

// RecordManagerTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class StoredTimeTest : public RecordManagerTest, public ::testing::WithParamInterface<StoredTimeCase> {};

TEST_P(StoredTimeTest, ReadsTheFirstRowOrZero)
{
    CreateDatabase(dbFile);
    // An empty text means no rows to insert, leaving T_Room as the schema made it.
    if (*GetParam().rowsSql)
        TSideConnection(dbFile).Exec(GetParam().rowsSql);
    TTestManager manager(dbFile, log.get());
    manager.Open();
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), GetParam().expected);
    EXPECT_EQ(TakeLog(), GetParam().log);
}

// Keys must match exactly: a longer key, one with a trailing space and a prefix of "0101" all
// count as no row. A missing row, NULL and an empty time give 0 without a log line, while a value
// that cannot be read as a date gives 0 and one line quoting it.
INSTANTIATE_TEST_SUITE_P(
    RecordManager, StoredTimeTest,
    ::testing::Values(
        StoredTimeCase{"NoRow", "", 0, {}},
        StoredTimeCase{"OnlySimilarKeys",
                       "insert into T_Room values ('01011', '2024-03-05 14:20:00.000'), ('0101 ', "
                       "'2024-03-05 14:20:00.000'), ('010', '2024-03-05 14:20:00.000')",
                       0,
                       {}},
        StoredTimeCase{"NullTime", "insert into T_Room values ('0101', NULL)", 0, {}},
        StoredTimeCase{"EmptyTime", "insert into T_Room values ('0101', '')", 0, {}},
        StoredTimeCase{"Milliseconds",
                       "insert into T_Room values ('0101', '2024-03-05 14:30:15.123')",
                       At(2024, 3, 5, 14, 30, 15, 123),
                       {}},
        StoredTimeCase{
            "Seconds", "insert into T_Room values ('0101', '2024-03-05 14:30:15')", At(2024, 3, 5, 14, 30, 15, 0), {}},
        StoredTimeCase{
            "Minutes", "insert into T_Room values ('0101', '2024-03-05 14:30')", At(2024, 3, 5, 14, 30, 0, 0), {}},
        StoredTimeCase{"DateOnly", "insert into T_Room values ('0101', '2024-03-05')", At(2024, 3, 5, 0, 0, 0, 0), {}},
        StoredTimeCase{"IsoSeparator",
                       "insert into T_Room values ('0101', '2024-03-05T14:30:15.123')",
                       At(2024, 3, 5, 14, 30, 15, 123),
                       {}},
        StoredTimeCase{"SqliteNow",
                       "insert into T_Room values ('0101', strftime('%Y-%m-%d %H:%M:%f', "
                       "'2024-03-05 14:30:15.5'))",
                       At(2024, 3, 5, 14, 30, 15, 500),
                       {}},
        StoredTimeCase{"NotADateTime",
                       "insert into T_Room values ('0101', 'yesterday')",
                       0,
                       {"'yesterday' is not a valid date and time"}},
        StoredTimeCase{"DayThatDoesNotExist",
                       "insert into T_Room values ('0101', '2024-02-30 10:00:00.000')",
                       0,
                       {"'2024-02-30 10:00:00.000' is not a valid date and time"}},
        StoredTimeCase{
            "Number", "insert into T_Room values ('0101', 45000.5)", 0, {"'45000.5' is not a valid date and time"}}),
    RowName);

// ---- Date-times written and read back ----

struct DateTimeCase {
    const char* name;
    TDateTime value;
    const char* stored;
    // Differs from value where that falls between two milliseconds, since the text keeps three
    // decimals.
    TDateTime readBack;
};
inline void PrintTo(const DateTimeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DateTimeRoundTripTest : public RecordManagerTest, public ::testing::WithParamInterface<DateTimeCase> {};

TEST_P(DateTimeRoundTripTest, StoredAsTextToTheMillisecond)
{
    const auto& c = GetParam();
    CreateDatabase(dbFile);
    TTestManager manager(dbFile, log.get());
    manager.Open();
    manager.UpdateLastCheckInTime("0101", c.value);
    // The same value goes into all four time columns, so one expected text covers the record as
    // well as the room.
    manager.AddIssueCardRecord("", "0", "0101", 1, c.value, c.value, c.value, false, "", c.value);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), c.readBack);
    const std::string text = std::string("text:") + c.stored;
    TSideConnection side(dbFile);
    EXPECT_EQ(side.Rows("select LastCheckInTime from T_Room"), Lines{text});
    EXPECT_EQ(side.Rows("select LastCheckInTime, CheckInTime, CheckOutTime, OpratingTime from T_IssueCardRecord"),
              Lines{text + "|" + text + "|" + text + "|" + text});
}

INSTANTIATE_TEST_SUITE_P(RecordManager, DateTimeRoundTripTest,
                         ::testing::Values(DateTimeCase{"NoTime", 0, "1899-12-30 00:00:00.000", 0},
                                           DateTimeCase{"Milliseconds", At(2024, 3, 5, 14, 30, 15, 123),
                                                        "2024-03-05 14:30:15.123", At(2024, 3, 5, 14, 30, 15, 123)},
                                           DateTimeCase{"LastMillisecondOfTheYear", At(2024, 12, 31, 23, 59, 59, 999),
                                                        "2024-12-31 23:59:59.999", At(2024, 12, 31, 23, 59, 59, 999)},
                                           DateTimeCase{"LeapDay", At(2024, 2, 29, 0, 0, 0, 1),
                                                        "2024-02-29 00:00:00.001", At(2024, 2, 29, 0, 0, 0, 1)},
                                           DateTimeCase{"FirstDayOf1900", At(1900, 1, 1, 6, 0, 0, 0),
                                                        "1900-01-01 06:00:00.000", At(1900, 1, 1, 6, 0, 0, 0)},
                                           DateTimeCase{"LastDayOf9999", At(9999, 12, 31, 23, 59, 59, 999),
                                                        "9999-12-31 23:59:59.999", At(9999, 12, 31, 23, 59, 59, 999)},
                                           // A time between two milliseconds is kept to the nearest one.
                                           DateTimeCase{"BetweenMilliseconds",
                                                        At(2024, 3, 5, 14, 30, 15, 123) + 0.6 / 86400000.0,
                                                        "2024-03-05 14:30:15.124", At(2024, 3, 5, 14, 30, 15, 124)}),
                         RowName);

// ---- Texts that must be stored as they are and never become part of the statement ----

struct TextCase {
    const char* name;
    std::string text;
};
inline void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

// Bytes 0x01 to 0x1F and 0x7F, 32 in all; the zero byte is left out. In ascending order line feed
// comes before carriage return, so the text holds no "\r\n" at which TakeLog would split the log
// entry.
std::string ControlBytes()
{
    std::string bytes;
    for (int b = 1; b < 0x20; ++b)
        bytes += static_cast<char>(b);
    return bytes + "\x7F";
}

// The piece is 11 characters long, so 1490 repeats give 16390, cut back to exactly 16384. Quotes,
// semicolons and comment dashes run through the whole length.
std::string LongText()
{
    std::string text;
    while (text.size() < 16 * 1024)
        text += "a'b;c--d\"e ";
    return text.substr(0, 16 * 1024);
}

class TextRoundTripTest : public RecordManagerTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextRoundTripTest, StoredAndReadBackUnchanged)
{
    const std::string& text = GetParam().text;
    CreateDatabase(dbFile);
    TTestManager manager(dbFile, log.get());
    manager.Open();

    manager.UpdateLastCheckInTime(text, Stay);
    manager.UpdateLastCheckInTime(text, LaterStay); // finds the row it added
    EXPECT_EQ(manager.GetLastCheckInTime(text), LaterStay);
    AddRecord(manager, text);
    // A single new-room entry proves that the second update found the row by its key; had the
    // stored key differed from the text, the room would have been added twice.
    EXPECT_EQ(TakeLog(), Lines{NewRoom(text)});

    TSideConnection side(dbFile);
    // Exactly one row is expected. The database holds UTF-8 and Rows converts back to CP936, so
    // the text must survive both directions.
    EXPECT_EQ(side.Rows("select RoomNo from T_Room"), Lines{"text:" + text});
    EXPECT_EQ(side.Rows("select RegisterId, CardNo, RoomNo, GuestName from T_IssueCardRecord"),
              Lines{"text:" + text + "|text:" + text + "|text:" + text + "|text:" + text});
}

// In the backslash case the bytes 0x5C and 0x7E are second halves of two-byte characters; code
// that works byte by byte would take them for a backslash and a tilde. The empty text is a valid
// room key here and gets its own row.
INSTANTIATE_TEST_SUITE_P(RecordManager, TextRoundTripTest,
                         ::testing::Values(TextCase{"SingleQuote", "O'Brien's 0101"},
                                           TextCase{"StatementInjection", "0101'); drop table T_Room; --"},
                                           TextCase{"CommentDashes", "--0101 /* x"},
                                           TextCase{"DoubleQuotesAndColons", "\":RoomNo\";:x"},
                                           TextCase{"ControlBytes", ControlBytes()},
                                           TextCase{"Chinese", Gbk("张三 豪华套房")},
                                           TextCase{"TrailByteIsABackslash", "\x81\x5C\x81\x7E"}, TextCase{"Empty", ""},
                                           TextCase{"SixteenKiB", LongText()}),
                         RowName);

// ---- Databases that cannot serve: one log line per operation, never an error ----

struct BrokenCase {
    const char* name;
    // Creates the file in its broken state before the manager exists.
    std::function<void(const std::string& file)> prepare;
    bool queryOnly; // the manager's connection refuses writes
    // The expected log line at Open and for each operation ("" for none); "{file}" stands for
    // the path, "{newroom}" for the new-room entry of a room added with success.
    const char* atOpen;
    const char* read;
    const char* update;
    const char* addRoom;
    const char* addRecord;
};
inline void PrintTo(const BrokenCase& c, std::ostream* os)
{
    *os << c.name;
}

class BrokenDatabaseTest : public RecordManagerTest, public ::testing::WithParamInterface<BrokenCase> {
protected:
    // Turns a case's line into what TakeLog returns: an empty text becomes no lines at all,
    // otherwise one line with the marks filled in. "{newroom}0101" thus equals NewRoom("0101").
    // Only the first occurrence of a mark is replaced.
    Lines Expected(const char* line) const
    {
        std::string text = line;
        if (text.empty())
            return {};
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{file}", dbFile},
                                          std::pair<std::string, std::string>{"{newroom}", Gbk("新建房间")}}) {
            const size_t at = text.find(mark);
            if (at != std::string::npos)
                text.replace(at, mark.size(), value);
        }
        return {text};
    }
};

TEST_P(BrokenDatabaseTest, EachOperationLogsItsFailureOnce)
{
    const auto& c = GetParam();
    c.prepare(dbFile);
    TTestManager manager(dbFile, log.get());
    manager.Open();
    if (c.queryOnly)
        manager.OnConnection("pragma query_only=1");
    EXPECT_EQ(TakeLog(), Expected(c.atOpen)) << "Open";
    // Holds for every case, as none of the prepared databases contains room 0101.
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0);
    EXPECT_EQ(TakeLog(), Expected(c.read)) << "GetLastCheckInTime";
    manager.UpdateLastCheckInTime("0101", Stay);
    EXPECT_EQ(TakeLog(), Expected(c.update)) << "UpdateLastCheckInTime";
    // Uses another key than the update, which in a case with a working T_Room has just added 0101.
    manager.AddRoom("0102", Stay);
    EXPECT_EQ(TakeLog(), Expected(c.addRoom)) << "AddRoom";
    AddRecord(manager, "0101");
    EXPECT_EQ(TakeLog(), Expected(c.addRecord)) << "AddIssueCardRecord";
}

void WithSchemaThen(const std::string& file, const std::string& sql)
{
    CreateDatabase(file);
    TSideConnection(file).Exec(sql);
}

// A file that is no database fails at Open and again in each operation, as each retries the
// opening. With a table or column missing, Open succeeds and only the operations that use it fail,
// so dropping T_Room leaves AddIssueCardRecord working with no log line.
INSTANTIATE_TEST_SUITE_P(
    RecordManager, BrokenDatabaseTest,
    ::testing::Values(
        BrokenCase{"NotADatabase", [](const std::string& f) { WriteFileBytes(f, std::string(8192, 'x')); }, false,
                   "file is not a database: {file}", "file is not a database: {file}", "file is not a database: {file}",
                   "file is not a database: {file}", "file is not a database: {file}"},
        // SQLite takes an empty file for an empty database: the tables are missing.
        BrokenCase{"EmptyFile", [](const std::string& f) { WriteFileBytes(f, ""); }, false, "", "no such table: T_Room",
                   "no such table: T_Room", "no such table: T_Room", "no such table: T_IssueCardRecord"},
        BrokenCase{"MissingRoomTable", [](const std::string& f) { WithSchemaThen(f, "drop table T_Room"); }, false, "",
                   "no such table: T_Room", "no such table: T_Room", "no such table: T_Room", ""},
        BrokenCase{"MissingRecordTable",
                   [](const std::string& f) { WithSchemaThen(f, "drop table T_IssueCardRecord"); }, false, "", "",
                   "{newroom}0101", "{newroom}0102", "no such table: T_IssueCardRecord"},
        BrokenCase{"MissingTimeColumn",
                   [](const std::string& f) {
                       // Rebuilds T_Room without its time column: the read and the update then
                       // fail on an unknown column, while AddRoom fails in its insert with a
                       // different message.
                       WithSchemaThen(f, "drop table T_Room; create table T_Room (RoomNo TEXT)");
                   },
                   false, "", "no such column: LastCheckInTime", "no such column: LastCheckInTime",
                   "table T_Room has no column named LastCheckInTime", ""},
        BrokenCase{
            "MissingGuestNameColumn",
            [](const std::string& f) { WithSchemaThen(f, "alter table T_IssueCardRecord drop column GuestName"); },
            false, "", "", "{newroom}0101", "{newroom}0102", "table T_IssueCardRecord has no column named GuestName"},
        BrokenCase{"QueryOnly", [](const std::string& f) { CreateDatabase(f); }, true, "", "",
                   "attempt to write a readonly database", "attempt to write a readonly database",
                   "attempt to write a readonly database"}),
    RowName);

} // namespace

} // namespace doorlock

#pragma once
// The record manager's cases that hold on Client.db and on PostgreSQL alike: the same tests
// and tables of cases run against both databases. The test executable of each database
// includes this header in one of its files, defines MakeRecordManagerBackend() for its
// database, and may add rows of its own to a table with another INSTANTIATE_TEST_SUITE_P
// where its database has more to show (rows put there in a form the other one refuses).
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "platform/LogFileUnit.h"
#include "tests/support/RecordQueryCases.h" // At()
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace doorlock {

using Lines = std::vector<std::string>;

// The check-in time most cases write, and a later one with milliseconds.
inline const TDateTime Stay = At(2024, 3, 5, 14, 20);
inline const TDateTime LaterStay = At(2024, 3, 7, 9, 5, 30, 250);

// The statement an operation runs; a database words some of its failures by it.
enum class TStatementKind { Select, Update, Insert };

// Another connection's open transaction; it ends (rolled back) when the object goes.
class THeldLock {
public:
    virtual ~THeldLock() = default;
};

// One test's card database on one backend, and the test's own connection to it. The database
// does not exist until CreateDatabase().
class TRecordManagerBackend {
public:
    virtual ~TRecordManagerBackend() = default;

    // Makes the database with the schema the program ships.
    virtual void CreateDatabase() = 0;
    virtual bool DatabaseExists() = 0;
    // How long the managers below wait for a lock that another connection holds.
    virtual std::chrono::milliseconds LockWait() const = 0;
    // A manager of the database, not yet opened.
    virtual std::unique_ptr<TDoorlockRecordManager> NewManager(TLogFile* log) = 0;
    // An opened manager whose writes the database refuses; it reads as usual.
    virtual std::unique_ptr<TDoorlockRecordManager> NewWriteRefusedManager(TLogFile* log) = 0;

    // Runs SQL text on the test's own connection.
    virtual void Exec(const std::string& sql) = 0;
    // Every row of a query on it: columns joined by "|", texts as CP936, NULL as "null" and
    // date-times as "YYYY-MM-DD HH:MM:SS.SSS" whatever form the database keeps them in.
    virtual Lines Rows(const std::string& sql) = 0;

    // Another connection's transaction holding the lock that a write to the room's row needs;
    // LockHoldsEveryWrite: it holds up writes to other rows and tables as well.
    virtual std::unique_ptr<THeldLock> LockRoomElsewhere(const std::string& roomNo) = 0;
    virtual bool LockHoldsEveryWrite() const = 0;

    // What the manager logs: for a database that does not exist, a table or a column that is
    // missing, a write the database refuses, and a lock it waited for in vain.
    virtual std::string AbsentDatabaseMessage() const = 0;
    virtual std::string NoTableMessage(const std::string& table) const = 0;
    virtual std::string NoColumnMessage(TStatementKind statement, const std::string& table,
                                        const std::string& column) const = 0;
    virtual std::string WriteRefusedMessage(TStatementKind statement) const = 0;
    virtual std::string LockWaitMessage() const = 0;
};

// Defined by each test executable for its database; dir is the test's temporary folder.
std::unique_ptr<TRecordManagerBackend> MakeRecordManagerBackend(const TempDir& dir);

// What Open and each operation wrote to the log, in this order: Open, a read of room "0101",
// its update, the addition of room "0102" and a record of room "0101".
struct TOperationLogs {
    Lines Open;
    Lines Read;
    Lines Update;
    Lines AddRoom;
    Lines AddRecord;
};

// A temporary folder and the log that a test's managers write to; the base of every record
// manager fixture, shared or of one database.
class RecordManagerFixture : public ::testing::Test {
protected:
    // The log's entries since the last call, without their time stamps.
    Lines TakeLog()
    {
        const std::string content = ReadFileBytes(log->FileName);
        std::filesystem::remove(log->FileName);
        Lines lines;
        size_t pos = 0;
        while (pos < content.size()) {
            size_t end = content.find("\r\n", pos);
            if (end == std::string::npos)
                end = content.size();
            lines.push_back(content.substr(pos + 20, end - pos - 20)); // "yyyy-mm-dd hh:nn:ss "
            pos = end + 2;
        }
        return lines;
    }

    static std::string NewRoom(const std::string& key) { return Gbk("新建房间") + key; }

    // One card record with the text under test in every text column, the room key included.
    static void AddRecord(TDoorlockRecordManager& manager, const std::string& text)
    {
        manager.AddIssueCardRecord(text, text, text, 1, Stay, Stay, LaterStay, false, text, LaterStay);
    }

    // Opens the manager and runs each operation once, on a database that cannot serve at
    // least one of them: the read gives 0 whatever happens.
    TOperationLogs RunEachOperation(TDoorlockRecordManager& manager)
    {
        TOperationLogs logs;
        manager.Open();
        logs.Open = TakeLog();
        EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0);
        logs.Read = TakeLog();
        manager.UpdateLastCheckInTime("0101", Stay);
        logs.Update = TakeLog();
        manager.AddRoom("0102", Stay);
        logs.AddRoom = TakeLog();
        AddRecord(manager, "0101");
        logs.AddRecord = TakeLog();
        return logs;
    }

    TempDir dir;
    std::unique_ptr<TLogFile> log = std::make_unique<TLogFile>(dir.File("test.LOG"));
};

// The shared cases' fixture: the backend's database, made with the schema unless the case
// is about a database that does not exist.
class RecordManagerCases : public RecordManagerFixture {
protected:
    RecordManagerCases(bool withDatabase = true) : WithDatabase(withDatabase) {}

    void SetUp() override
    {
        backend = MakeRecordManagerBackend(dir);
        if (WithDatabase)
            backend->CreateDatabase();
    }

    std::unique_ptr<TDoorlockRecordManager> OpenManager()
    {
        auto manager = backend->NewManager(log.get());
        manager->Open();
        return manager;
    }

    std::unique_ptr<TRecordManagerBackend> backend;

private:
    const bool WithDatabase;
};

class RecordManagerAbsentDatabase : public RecordManagerCases {
protected:
    RecordManagerAbsentDatabase() : RecordManagerCases(false) {}
};

TEST_F(RecordManagerAbsentDatabase, IsLoggedNeverCreatedAndUsedOnceItAppears)
{
    auto manager = backend->NewManager(log.get());
    manager->Open();
    const std::string message = backend->AbsentDatabaseMessage();
    EXPECT_EQ(TakeLog(), Lines{message});

    EXPECT_EQ(manager->GetLastCheckInTime("0101"), 0);
    manager->UpdateLastCheckInTime("0101", Stay);
    manager->AddRoom("0101", Stay);
    AddRecord(*manager, "0101");
    EXPECT_EQ(TakeLog(), Lines(4, message)); // one line each; the update does not go on to AddRoom
    EXPECT_FALSE(backend->DatabaseExists());

    backend->CreateDatabase();
    manager->UpdateLastCheckInTime("0101", Stay);
    EXPECT_EQ(manager->GetLastCheckInTime("0101"), Stay);
    AddRecord(*manager, "0101");
    EXPECT_EQ(TakeLog(), Lines{NewRoom("0101")});
    EXPECT_EQ(backend->Rows("select count(*) from T_IssueCardRecord"), Lines{"1"});
}

TEST_F(RecordManagerCases, UpdateAddsANewRoomAndChangesAKnownOneSilently)
{
    backend->Exec("insert into T_Room values ('0102', '2024-01-01 08:00:00.000'), ('0103', NULL)");
    auto manager = OpenManager();

    manager->UpdateLastCheckInTime("0101", Stay);
    EXPECT_EQ(TakeLog(), Lines{NewRoom("0101")});

    manager->UpdateLastCheckInTime("0101", LaterStay);
    manager->UpdateLastCheckInTime("0103", Stay); // a row without a time is still a row
    EXPECT_EQ(TakeLog(), Lines{});
    EXPECT_EQ(backend->Rows("select RoomNo, LastCheckInTime from T_Room order by RoomNo"),
              (Lines{"0101|2024-03-07 09:05:30.250", "0102|2024-01-01 08:00:00.000", "0103|2024-03-05 14:20:00.000"}));
}

TEST_F(RecordManagerCases, RecordStoresEveryValue)
{
    auto manager = OpenManager();
    manager->AddIssueCardRecord("", "0", "010203", 1, Stay, At(2024, 3, 5, 14, 30), LaterStay, false, Gbk("张三"),
                                At(2024, 3, 5, 14, 31, 2, 7));
    manager->AddIssueCardRecord("R-77", "2024030514200101", "0101", 1, Stay, Stay, LaterStay, true, "", 0);
    EXPECT_EQ(TakeLog(), Lines{});
    EXPECT_EQ(backend->Rows("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, "
                            "IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by RegisterId"),
              (Lines{"|0|010203|1|2024-03-05 14:20:00.000|2024-03-05 14:30:00.000|2024-03-07 09:05:30.250|0|" +
                         Gbk("张三") + "|2024-03-05 14:31:02.007",
                     "R-77|2024030514200101|0101|1|2024-03-05 14:20:00.000|2024-03-05 14:20:00.000|2024-03-07 "
                     "09:05:30.250|1||1899-12-30 00:00:00.000"}));
}

TEST_F(RecordManagerCases, AFailedOperationDoesNotDisturbTheNext)
{
    auto manager = OpenManager();
    manager->UpdateLastCheckInTime("0101", Stay);
    TakeLog();

    backend->Exec("alter table T_Room rename to T_RoomAway");
    EXPECT_EQ(manager->GetLastCheckInTime("0101"), 0);
    manager->UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(TakeLog(), Lines(2, backend->NoTableMessage("T_Room")));

    backend->Exec("alter table T_RoomAway rename to T_Room");
    EXPECT_EQ(manager->GetLastCheckInTime("0101"), Stay);
    manager->UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(manager->GetLastCheckInTime("0101"), LaterStay);
    EXPECT_EQ(TakeLog(), Lines{});
}

// Another front-desk station, a backup or someone at the database's shell holding a lock:
// each write that needs it gives up after the wait with one line, reads give the last
// committed value, and once the lock is let go everything works again.
TEST_F(RecordManagerCases, ALockHeldElsewhereFailsWritesAfterTheWaitAndKeepsReads)
{
    auto manager = OpenManager();
    manager->UpdateLastCheckInTime("0101", Stay);
    TakeLog();
    {
        const auto lock = backend->LockRoomElsewhere("0101");
        const auto start = std::chrono::steady_clock::now();
        manager->UpdateLastCheckInTime("0101", LaterStay);
        manager->AddRoom("0101", LaterStay);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(TakeLog(), Lines(2, backend->LockWaitMessage()));
        // Each waited for the lock rather than failing at once; and no longer than the wait
        // (the bound is generous: it only has to tell a wait from a hang).
        EXPECT_GE(waited, 2 * backend->LockWait() * 19 / 20);
        EXPECT_LE(waited, 2 * backend->LockWait() + std::chrono::seconds(2));

        manager->AddRoom("0102", Stay);
        AddRecord(*manager, "0101");
        EXPECT_EQ(TakeLog(),
                  backend->LockHoldsEveryWrite() ? Lines(2, backend->LockWaitMessage()) : Lines{NewRoom("0102")});
        EXPECT_EQ(manager->GetLastCheckInTime("0101"), Stay); // the last committed value
        EXPECT_EQ(TakeLog(), Lines{});
    }
    manager->UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(manager->GetLastCheckInTime("0101"), LaterStay);
    EXPECT_EQ(TakeLog(), Lines{});
}

// Committed rows are in the database once the operation returns, even if the process dies
// the next moment.
TEST_F(RecordManagerCases, CommittedRowsSurviveAKilledProcess)
{
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto manager = backend->NewManager(log.get());
        manager->Open();
        manager->UpdateLastCheckInTime("0101", Stay);
        AddRecord(*manager, "0101");
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(OpenManager()->GetLastCheckInTime("0101"), Stay);
    EXPECT_EQ(backend->Rows("select RoomNo from T_IssueCardRecord"), Lines{"0101"});
}

// ---- A room added where its key has a row already: the room ends with one row and the time ----

struct TAddRoomCase {
    const char* name;
    const char* rowsSql; // what T_Room holds for room "0101" before
    TDateTime before;    // what reading the room gives then
};
inline void PrintTo(const TAddRoomCase& c, std::ostream* os)
{
    *os << c.name;
}

// A copy card that finds its room without a time adds the room again; at another station a
// moment ago someone may have added it too.
inline std::vector<TAddRoomCase> AddRoomCases()
{
    return {
        {"NoRow", "", 0},
        {"RowWithoutTime", "insert into T_Room values ('0101', NULL)", 0},
        {"RowWithATime", "insert into T_Room values ('0101', '2024-01-01 08:00:00.000')", At(2024, 1, 1, 8)},
    };
}

class RecordManagerAddRoom : public RecordManagerCases, public ::testing::WithParamInterface<TAddRoomCase> {};

TEST_P(RecordManagerAddRoom, TakesThePlaceOfTheRoomsRow)
{
    if (*GetParam().rowsSql)
        backend->Exec(GetParam().rowsSql);
    auto manager = OpenManager();
    ASSERT_EQ(manager->GetLastCheckInTime("0101"), GetParam().before);
    manager->AddRoom("0101", Stay);
    EXPECT_EQ(manager->GetLastCheckInTime("0101"), Stay);
    EXPECT_EQ(TakeLog(), Lines{NewRoom("0101")});
    EXPECT_EQ(backend->Rows("select RoomNo, LastCheckInTime from T_Room"), Lines{"0101|2024-03-05 14:20:00.000"});
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordManagerAddRoom, ::testing::ValuesIn(AddRoomCases()), RowName);

// ---- What is stored in T_Room and what reading it gives ----

struct TStoredTimeCase {
    const char* name;
    const char* rowsSql; // rows put into T_Room before reading room "0101"
    TDateTime expected;
    Lines log; // what the read logs
};
inline void PrintTo(const TStoredTimeCase& c, std::ostream* os)
{
    *os << c.name;
}

inline std::vector<TStoredTimeCase> StoredTimeCases()
{
    return {
        {"NoRow", "", 0, {}},
        {"OnlySimilarKeys",
         "insert into T_Room values ('01011', '2024-03-05 14:20:00.000'), ('0101 ', '2024-03-05 14:20:00.000'), "
         "('010', '2024-03-05 14:20:00.000'), ('O101', '2024-03-05 14:20:00.000')",
         0,
         {}},
        {"NullTime", "insert into T_Room values ('0101', NULL)", 0, {}},
        {"Milliseconds",
         "insert into T_Room values ('0101', '2024-03-05 14:30:15.123')",
         At(2024, 3, 5, 14, 30, 15, 123),
         {}},
        {"Seconds", "insert into T_Room values ('0101', '2024-03-05 14:30:15')", At(2024, 3, 5, 14, 30, 15), {}},
        {"Minutes", "insert into T_Room values ('0101', '2024-03-05 14:30')", At(2024, 3, 5, 14, 30), {}},
        {"DateOnly", "insert into T_Room values ('0101', '2024-03-05')", At(2024, 3, 5), {}},
        {"IsoSeparator",
         "insert into T_Room values ('0101', '2024-03-05T14:30:15.123')",
         At(2024, 3, 5, 14, 30, 15, 123),
         {}},
    };
}

class RecordManagerStoredTime : public RecordManagerCases, public ::testing::WithParamInterface<TStoredTimeCase> {};

TEST_P(RecordManagerStoredTime, ReadsTheRowOrZero)
{
    if (*GetParam().rowsSql)
        backend->Exec(GetParam().rowsSql);
    auto manager = OpenManager();
    EXPECT_EQ(manager->GetLastCheckInTime("0101"), GetParam().expected);
    EXPECT_EQ(TakeLog(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordManagerStoredTime, ::testing::ValuesIn(StoredTimeCases()), RowName);

// ---- Date-times written and read back ----

struct TDateTimeCase {
    const char* name;
    TDateTime value;
    const char* stored;
    TDateTime readBack;
};
inline void PrintTo(const TDateTimeCase& c, std::ostream* os)
{
    *os << c.name;
}

inline std::vector<TDateTimeCase> DateTimeCases()
{
    return {
        {"NoTime", 0, "1899-12-30 00:00:00.000", 0},
        {"Milliseconds", At(2024, 3, 5, 14, 30, 15, 123), "2024-03-05 14:30:15.123", At(2024, 3, 5, 14, 30, 15, 123)},
        {"LastMillisecondOfTheYear", At(2024, 12, 31, 23, 59, 59, 999), "2024-12-31 23:59:59.999",
         At(2024, 12, 31, 23, 59, 59, 999)},
        {"LeapDay", At(2024, 2, 29, 0, 0, 0, 1), "2024-02-29 00:00:00.001", At(2024, 2, 29, 0, 0, 0, 1)},
        {"FirstDayOf1900", At(1900, 1, 1, 6), "1900-01-01 06:00:00.000", At(1900, 1, 1, 6)},
        {"LastDayOf9999", At(9999, 12, 31, 23, 59, 59, 999), "9999-12-31 23:59:59.999",
         At(9999, 12, 31, 23, 59, 59, 999)},
        // A time between two milliseconds is kept to the nearest one.
        {"BetweenMilliseconds", At(2024, 3, 5, 14, 30, 15, 123) + 0.6 / 86400000.0, "2024-03-05 14:30:15.124",
         At(2024, 3, 5, 14, 30, 15, 124)},
    };
}

class RecordManagerDateTime : public RecordManagerCases, public ::testing::WithParamInterface<TDateTimeCase> {};

TEST_P(RecordManagerDateTime, StoredToTheMillisecond)
{
    const auto& c = GetParam();
    auto manager = OpenManager();
    manager->UpdateLastCheckInTime("0101", c.value);
    manager->AddIssueCardRecord("", "0", "0101", 1, c.value, c.value, c.value, false, "", c.value);
    EXPECT_EQ(manager->GetLastCheckInTime("0101"), c.readBack);
    const std::string text = c.stored;
    EXPECT_EQ(backend->Rows("select LastCheckInTime from T_Room"), Lines{text});
    EXPECT_EQ(backend->Rows("select LastCheckInTime, CheckInTime, CheckOutTime, OpratingTime from T_IssueCardRecord"),
              Lines{text + "|" + text + "|" + text + "|" + text});
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordManagerDateTime, ::testing::ValuesIn(DateTimeCases()), RowName);

// ---- Texts that must be stored as they are and never become part of the statement ----

struct TTextCase {
    const char* name;
    std::string text;
};
inline void PrintTo(const TTextCase& c, std::ostream* os)
{
    *os << c.name;
}

inline std::vector<TTextCase> TextCases()
{
    std::string controlBytes;
    for (int b = 1; b < 0x20; ++b)
        controlBytes += static_cast<char>(b);
    controlBytes += "\x7F";
    std::string longText;
    while (longText.size() < 16 * 1024)
        longText += "a'b;c--d\"e\\f$1 ";
    longText.resize(16 * 1024);
    return {
        {"SingleQuote", "O'Brien's 0101"},
        {"StatementInjection", "0101'); drop table T_Room; --"},
        {"CommentDashes", "--0101 /* x"},
        {"DoubleQuotesAndColons", "\":RoomNo\";:x"},
        {"Backslashes", "C:\\rooms\\0101\\'"},
        {"DollarQuotes", "$$x$$ $1 $tag$"},
        {"ControlBytes", controlBytes},
        {"Chinese", Gbk("张三 豪华套房")},
        {"TrailByteIsABackslash", "\x81\x5C\x81\x7E"},
        {"Empty", ""},
        {"SixteenKiB", longText},
    };
}

class RecordManagerText : public RecordManagerCases, public ::testing::WithParamInterface<TTextCase> {};

TEST_P(RecordManagerText, StoredAndReadBackUnchanged)
{
    const std::string& text = GetParam().text;
    auto manager = OpenManager();
    manager->UpdateLastCheckInTime(text, Stay);
    manager->UpdateLastCheckInTime(text, LaterStay); // finds the row it added
    EXPECT_EQ(manager->GetLastCheckInTime(text), LaterStay);
    AddRecord(*manager, text);
    EXPECT_EQ(TakeLog(), Lines{NewRoom(text)});

    EXPECT_EQ(backend->Rows("select RoomNo from T_Room"), Lines{text});
    EXPECT_EQ(backend->Rows("select RegisterId, CardNo, RoomNo, GuestName from T_IssueCardRecord"),
              Lines{text + "|" + text + "|" + text + "|" + text});
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordManagerText, ::testing::ValuesIn(TextCases()), RowName);

// ---- Databases that lack part of the schema: one log line per operation, never an error ----

// What one operation logs: nothing, the new-room line of its room, or the database's failure.
struct TLogged {
    enum TWhat { Nothing, NewRoom, NoTable, NoColumn, WriteRefused } What = Nothing;
    TStatementKind Statement = TStatementKind::Select;
    const char* Table = "";
    const char* Column = "";
};
inline TLogged LogsNothing()
{
    return {};
}
inline TLogged LogsNewRoom()
{
    return {TLogged::NewRoom};
}
inline TLogged LogsNoTable(const char* table)
{
    return {TLogged::NoTable, TStatementKind::Select, table};
}
inline TLogged LogsNoColumn(TStatementKind statement, const char* table, const char* column)
{
    return {TLogged::NoColumn, statement, table, column};
}
inline TLogged LogsWriteRefused(TStatementKind statement)
{
    return {TLogged::WriteRefused, statement};
}

struct TBrokenSchemaCase {
    const char* name;
    const char* sql;   // what is done to the shipped schema first
    bool writeRefused; // the database refuses the manager's writes
    TLogged read;      // room "0101"
    TLogged update;    // room "0101"
    TLogged addRoom;   // room "0102"
    TLogged addRecord; // room "0101"
};
inline void PrintTo(const TBrokenSchemaCase& c, std::ostream* os)
{
    *os << c.name;
}

inline std::vector<TBrokenSchemaCase> BrokenSchemaCases()
{
    using enum TStatementKind;
    return {
        {"MissingRoomTable", "drop table T_Room", false, LogsNoTable("T_Room"), LogsNoTable("T_Room"),
         LogsNoTable("T_Room"), LogsNothing()},
        {"MissingRecordTable", "drop table T_IssueCardRecord", false, LogsNothing(), LogsNewRoom(), LogsNewRoom(),
         LogsNoTable("T_IssueCardRecord")},
        {"WithoutTables", "drop table T_IssueCardRecord; drop table T_Room", false, LogsNoTable("T_Room"),
         LogsNoTable("T_Room"), LogsNoTable("T_Room"), LogsNoTable("T_IssueCardRecord")},
        // The shared database's update reads the stored time (the later one stays), so its
        // message is a read's.
        {"MissingTimeColumn", "alter table T_Room drop column LastCheckInTime", false,
         LogsNoColumn(Select, "T_Room", "LastCheckInTime"), LogsNoColumn(Select, "T_Room", "LastCheckInTime"),
         LogsNoColumn(Insert, "T_Room", "LastCheckInTime"), LogsNothing()},
        {"MissingGuestNameColumn", "alter table T_IssueCardRecord drop column GuestName", false, LogsNothing(),
         LogsNewRoom(), LogsNewRoom(), LogsNoColumn(Insert, "T_IssueCardRecord", "GuestName")},
        {"WritesRefused", "", true, LogsNothing(), LogsWriteRefused(Update), LogsWriteRefused(Insert),
         LogsWriteRefused(Insert)},
    };
}

class RecordManagerBrokenSchema : public RecordManagerCases, public ::testing::WithParamInterface<TBrokenSchemaCase> {
protected:
    Lines Expected(const TLogged& logged, const std::string& roomNo) const
    {
        switch (logged.What) {
        case TLogged::Nothing: return {};
        case TLogged::NewRoom: return {NewRoom(roomNo)};
        case TLogged::NoTable: return {backend->NoTableMessage(logged.Table)};
        case TLogged::NoColumn: return {backend->NoColumnMessage(logged.Statement, logged.Table, logged.Column)};
        case TLogged::WriteRefused: return {backend->WriteRefusedMessage(logged.Statement)};
        }
        return {"unknown expectation"};
    }
};

TEST_P(RecordManagerBrokenSchema, EachOperationLogsItsFailureOnce)
{
    const auto& c = GetParam();
    if (*c.sql)
        backend->Exec(c.sql);
    auto manager = c.writeRefused ? backend->NewWriteRefusedManager(log.get()) : backend->NewManager(log.get());
    const TOperationLogs logs = RunEachOperation(*manager);
    EXPECT_EQ(logs.Open, Lines{}) << "Open";
    EXPECT_EQ(logs.Read, Expected(c.read, "0101")) << "GetLastCheckInTime";
    EXPECT_EQ(logs.Update, Expected(c.update, "0101")) << "UpdateLastCheckInTime";
    EXPECT_EQ(logs.AddRoom, Expected(c.addRoom, "0102")) << "AddRoom";
    EXPECT_EQ(logs.AddRecord, Expected(c.addRecord, "0101")) << "AddIssueCardRecord";
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordManagerBrokenSchema, ::testing::ValuesIn(BrokenSchemaCases()), RowName);

} // namespace doorlock

// The record manager against a real PostgreSQL server: the same operations, log lines and
// neutral results as on Client.db, and waits that stay bounded whatever the server does.
#include "CodePageUnit.h"
#include "DateTimeUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "LogFileUnit.h"
#include "PgTestCluster.h"
#include "RowName.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>

namespace doorlock {

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Whole days from EncodeDate plus the fraction of a day from EncodeTime make one TDateTime, so
// noon adds 0.5 to the day number. The tests compare such values with ==, so what is read back
// must give the same double and not merely a close one.
TDateTime At(int year, int month, int day, int hour, int minute, int second, int milliSecond)
{
    return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, milliSecond);
}

// Stay has no milliseconds and LaterStay has 250, so a test that writes one and then the other
// also sees a fraction appear. The server prints the second as 09:05:30.25, without the trailing
// zero.
const TDateTime Stay = At(2024, 3, 5, 14, 20, 0, 0);
const TDateTime LaterStay = At(2024, 3, 7, 9, 5, 30, 250);

// A manager whose waits can be shortened, so that the tests of failures stay quick.
class TTestManager : public TDoorlockRecordManager {
public:
    // The first argument of the base fills the place of the file database; the connection string
    // is what leads to PostgreSQL here. The wait is set in the body, after the base constructor,
    // and so before a test calls Open or a first operation.
    TTestManager(std::string conninfo, TLogFile* log, int waitMs = 3000)
        : TDoorlockRecordManager("unused-Client.db", log, std::move(conninfo))
    {
        DatabaseWaitMs = waitMs;
    }
    using TDoorlockRecordManager::PgConnectionHandle;

    // One setting of the manager's own connection, as the server sees it.
    std::string Show(const std::string& name)
    {
        // A null handle means that no connection could be had. It is turned into a text, so the
        // calling expectation fails with a readable value and nothing is sent on a null
        // connection.
        pg_conn* connection = PgConnectionHandle();
        if (!connection)
            return "<no connection>";
        // The query is a plain PQexec, so the connection is made blocking around it. It must be
        // non-blocking again before the manager's next operation uses the same handle.
        PQsetnonblocking(connection, 0);
        const TPgResult result(PQexec(connection, ("show " + name).c_str()));
        PQsetnonblocking(connection, 1);
        // The returned string is built from the server's value before the result is freed at the
        // end of the function, so the caller holds its own copy.
        return PQresultStatus(result.get()) == PGRES_TUPLES_OK ? PQgetvalue(result.get(), 0, 0) : "<failed>";
    }
    // One parameter the connection was opened with.
    std::string Parameter(const std::string& keyword)
    {
        std::string value = "<absent>";
        // libpq returns an array that ends with an entry whose keyword is null, or a null pointer
        // when it has nothing to report; the loop condition covers both. A null val means that the
        // parameter has no value, which leaves "<absent>".
        PQconninfoOption* options = PQconninfo(PgConnectionHandle());
        for (const PQconninfoOption* option = options; option && option->keyword; ++option)
            if (keyword == option->keyword && option->val)
                value = option->val;
        // The array belongs to the caller and must be freed here. The value was copied into a
        // std::string in the loop, so it stays valid.
        PQconninfoFree(options);
        return value;
    }
};

// Gives a test its own database on the shared cluster and its own log file in a temporary
// directory. The managers are locals of the tests and hold a plain pointer to the log, so they are
// gone before the fixture releases it. A test reads the outcome from three sides: return values,
// log lines, and the tables as a separate TPgSide connection sees them.
class PgRecordManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The connection string made here must end with the database name, because several tests
        // cut the name out as the text after the last "=".
        log = std::make_unique<TLogFile>(dir.File("test.LOG"));
        conninfo = cluster.CreateDatabase();
    }

    // The log's entries since the last call, without their time stamps.
    Lines TakeLog()
    {
        // Reading also deletes the file, so an expected Lines{} means that nothing was logged
        // since the last call. A test that wants to ignore its preparation calls this once and
        // drops the result.
        const std::string content = ReadFileBytes(log->FileName);
        std::filesystem::remove(log->FileName);
        Lines lines;
        size_t pos = 0;
        while (pos < content.size()) {
            // Entries end with CR LF. If the last one lacks it, the end of the content closes the
            // entry and the step of two puts pos past the end, which stops the loop.
            size_t end = content.find("\r\n", pos);
            if (end == std::string::npos)
                end = content.size();
            // The stamp has 19 characters and a blank follows, so the text starts at offset 20. A
            // line shorter than that would make substr fail, so the log must put a stamp before
            // each line.
            lines.push_back(content.substr(pos + 20, end - pos - 20)); // "yyyy-mm-dd hh:nn:ss "
            pos = end + 2;
        }
        return lines;
    }

    // The log is written in CP936, so the Chinese prefix is converted before the key is added. The
    // key goes in byte for byte and must already be in CP936.
    static std::string NewRoom(const std::string& key) { return Gbk("新建房间") + key; }

    // Puts the same text into the register id, card number, room number and guest name, so one
    // call tries it in four columns. The times are fixed and play no part in the tests that use
    // this.
    static void AddRecord(TDoorlockRecordManager& manager, const std::string& text)
    {
        manager.AddIssueCardRecord(text, text, text, 1, Stay, Stay, LaterStay, false, text, LaterStay);
    }

    // The server is shared with the other tests, so a test that stops or freezes it has to bring
    // it back before it ends. The separate databases keep rows and settings apart, but not the
    // state of the server.
    TPgTestCluster& cluster = SharedCluster();
    TempDir dir;
    std::unique_ptr<TLogFile> log;
    std::string conninfo;
};

TEST_F(PgRecordManagerTest, MissingDatabaseIsLoggedNeverCreatedAndUsedOnceItAppears)
{
    const std::string later = cluster.ConnInfo("later");
    TTestManager manager(later, log.get());
    manager.Open();
    // The whole line is compared, port included, so a changed prefix or a second line in the entry
    // would show up here.
    const std::string message = "connection to server at \"127.0.0.1\", port " + std::to_string(cluster.Port()) +
                                " failed: FATAL:  database \"later\" does not exist";
    EXPECT_EQ(TakeLog(), Lines{message});

    // Failure reads as 0, the same value as for a room without a time; the log line is what tells
    // the two apart.
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0);
    manager.UpdateLastCheckInTime("0101", Stay);
    manager.AddRoom("0101", Stay);
    AddRecord(manager, "0101");
    EXPECT_EQ(TakeLog(), Lines(4, message)); // one line each; the update does not go on to AddRoom

    // The look from outside goes through the postgres database, because "later" itself cannot be
    // connected to yet. The count of 0 proves that five failed attempts did not create it.
    TPgSide admin(cluster.ConnInfo("postgres"));
    EXPECT_EQ(admin.Count("select count(*) from pg_database where datname='later'"), 0);
    // The template brings the tables along. The manager is the same object that failed before, so
    // the next call shows that it tries to connect again and does not remember the failure.
    admin.Exec("create database later template doorlock_template");
    manager.UpdateLastCheckInTime("0101", Stay);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay);
    AddRecord(manager, "0101");
    // One line for the whole second round: the update found no row and added the room, while the
    // read and the card record are silent.
    EXPECT_EQ(TakeLog(), Lines{NewRoom("0101")});
    EXPECT_EQ(TPgSide(later).Count("select count(*) from T_IssueCardRecord"), 1);
}

TEST_F(PgRecordManagerTest, UpdateAddsANewRoomAndChangesAKnownOneSilently)
{
    TPgSide side(conninfo);
    // Room 0102 is never touched by the manager and must keep its time, which would expose an
    // update without a condition on the room. Room 0103 has a row but no time, so it tells "no row
    // was changed" apart from "no time was found".
    side.Exec("insert into T_Room values ('0102', '2024-01-01 08:00:00'), ('0103', NULL)");
    TTestManager manager(conninfo, log.get());
    manager.Open();

    manager.UpdateLastCheckInTime("0101", Stay);
    EXPECT_EQ(TakeLog(), Lines{NewRoom("0101")});

    manager.UpdateLastCheckInTime("0101", LaterStay);
    manager.UpdateLastCheckInTime("0103", Stay); // a row without a time is still a row
    EXPECT_EQ(TakeLog(), Lines{});
    // Three rows in the end: 0101 was added once and then changed, and 0103 was filled in without
    // a second row beside it.
    EXPECT_EQ(side.Rows("select RoomNo, LastCheckInTime from T_Room order by RoomNo"),
              (Lines{"0101|2024-03-07 09:05:30.25", "0102|2024-01-01 08:00:00", "0103|2024-03-05 14:20:00"}));
}

// A copy card that finds its room without a time adds the room again; at another station a
// moment ago someone may have added it too. Either way the room ends with one row and the time.
TEST_F(PgRecordManagerTest, AddRoomTakesThePlaceOfAnExistingRow)
{
    TPgSide side(conninfo);
    side.Exec("insert into T_Room values ('0101', NULL), ('0102', '2024-01-01 08:00:00')");
    TTestManager manager(conninfo, log.get());
    manager.Open();

    // The three keys are a row without a time, a row with an older time, and no row. The outcome
    // and the new-room line are the same for them, so AddRoom logs the room as new even when it
    // replaced a row.
    for (const std::string key : {"0101", "0102", "0103"}) {
        manager.AddRoom(key, Stay);
        EXPECT_EQ(manager.GetLastCheckInTime(key), Stay) << key;
        EXPECT_EQ(TakeLog(), Lines{NewRoom(key)});
    }
    // Read from outside, this also rules out duplicates, which GetLastCheckInTime alone would not
    // show.
    EXPECT_EQ(side.Rows("select RoomNo, LastCheckInTime from T_Room order by RoomNo"),
              (Lines{"0101|2024-03-05 14:20:00", "0102|2024-03-05 14:20:00", "0103|2024-03-05 14:20:00"}));
}

TEST_F(PgRecordManagerTest, RecordStoresEveryValueWithItsType)
{
    TTestManager manager(conninfo, log.get());
    manager.Open();
    // The times differ from one another, so two swapped columns would be noticed. The 7
    // milliseconds must come back as .007, which a fraction written without leading zeros would
    // turn into .7.
    manager.AddIssueCardRecord("", "0", "010203", 1, Stay, At(2024, 3, 5, 14, 30, 0, 0), LaterStay, false, Gbk("张三"),
                               At(2024, 3, 5, 14, 31, 2, 7));
    // The opposite row: a copy, no guest name, and a zero operating time. Zero is stored as the
    // date 1899-12-30, the day from which TDateTime counts.
    manager.AddIssueCardRecord("R-77", "2024030514200101", "0101", 1, Stay, Stay, LaterStay, true, "", 0);
    EXPECT_EQ(TakeLog(), Lines{});
    // Ordering by Id gives the rows in the order they were added. The flag reads as 0 or 1, and
    // the guest name comes back in UTF-8 although it was passed in CP936.
    EXPECT_EQ(TPgSide(conninfo).Rows(
                  "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                  "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by Id"),
              (Lines{"|0|010203|1|2024-03-05 14:20:00|2024-03-05 14:30:00|2024-03-07 09:05:30.25|0|张三|2024-03-05 "
                     "14:31:02.007",
                     "R-77|2024030514200101|0101|1|2024-03-05 14:20:00|2024-03-05 14:20:00|2024-03-07 "
                     "09:05:30.25|1||1899-12-30 00:00:00"}));
}

TEST_F(PgRecordManagerTest, AFailedOperationDoesNotDisturbTheNext)
{
    TPgSide side(conninfo);
    TTestManager manager(conninfo, log.get());
    manager.Open();
    manager.UpdateLastCheckInTime("0101", Stay);
    // Drops the new-room line of the preparation, so that the lines below belong to the failures
    // alone.
    TakeLog();

    // The table is renamed under an open connection, so the statements fail on the server while
    // the connection itself stays good.
    side.Exec("alter table T_Room rename to T_RoomAway");
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0);
    manager.UpdateLastCheckInTime("0101", LaterStay);
    // Two operations give two lines, so the failed update did not go on to add the room. The name
    // is in lower case because PostgreSQL folds names written without quotes.
    EXPECT_EQ(TakeLog(), Lines(2, "relation \"t_room\" does not exist"));

    side.Exec("alter table T_RoomAway rename to T_Room");
    // Still the old time: the failed update left nothing behind and was not made up for later. The
    // calls after it show that no failed transaction is left open, since PostgreSQL would refuse
    // further statements in one.
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay);
    manager.UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), LaterStay);
    EXPECT_EQ(TakeLog(), Lines{});
}

// Another station's transaction holding the room's row: writes to that room give up after
// the wait with the server's message, everything else goes on.
TEST_F(PgRecordManagerTest, ALockedRowFailsWritesAfterTheWaitAndKeepsReads)
{
    // A wait of one second keeps the test short, as two operations have to run into it below.
    TTestManager manager(conninfo, log.get(), 1000);
    manager.Open();
    manager.UpdateLastCheckInTime("0101", Stay);
    TakeLog();
    {
        TPgSide other(conninfo);
        // The transaction is left open on purpose: the uncommitted update keeps the row locked
        // until the rollback, and its year 2030 would give away a read that saw uncommitted data.
        other.Exec("begin; update T_Room set LastCheckInTime = '2030-01-01' where RoomNo = '0101'");
        const auto start = Clock::now();
        manager.UpdateLastCheckInTime("0101", LaterStay);
        manager.AddRoom("0101", LaterStay);
        const auto waited = Clock::now() - start;
        EXPECT_EQ(TakeLog(), Lines(2, "canceling statement due to statement timeout"));
        // Two writes of 1000 ms each should take about 2000 ms. The lower bound proves that both
        // really waited, with 100 ms left for clock differences; the upper one leaves room for a
        // slow machine but not for an endless wait.
        EXPECT_GE(waited, std::chrono::milliseconds(1900));
        EXPECT_LE(waited, std::chrono::milliseconds(4000));
        // The record goes into another table and is not held up by the room's lock. The read is
        // not either, because PostgreSQL shows readers the last committed version of a locked row.
        AddRecord(manager, "0101");
        EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay); // the last committed value
        EXPECT_EQ(TakeLog(), Lines{});
        // The lock must be gone before the update below, which is to succeed on the same manager
        // without a new line in the log.
        other.Exec("rollback");
    }
    manager.UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), LaterStay);
    EXPECT_EQ(TakeLog(), Lines{});
}

TEST_F(PgRecordManagerTest, ConnectionCarriesTheWaitsKeepalivesAndEncoding)
{
    TTestManager manager(conninfo, log.get());
    manager.Open();
    ASSERT_EQ(TakeLog(), Lines{});
    // The default wait of 3000 ms shows up twice: as the server's limit for a statement, which
    // SHOW prints as "3s", and as libpq's limit for connecting, given in whole seconds.
    EXPECT_EQ(manager.Show("statement_timeout"), "3s");
    EXPECT_EQ(manager.Show("client_encoding"), "UTF8");
    EXPECT_EQ(manager.Parameter("connect_timeout"), "3");
    EXPECT_EQ(manager.Parameter("keepalives"), "1");
    EXPECT_EQ(manager.Parameter("keepalives_idle"), "5");
    // This one is in milliseconds, unlike the two keepalive and connection times above, which are
    // in seconds.
    EXPECT_EQ(manager.Parameter("tcp_user_timeout"), "15000");

    // The operator's own choices are kept, except the waits and the encoding.
    TTestManager own(conninfo + " keepalives_idle=30 connect_timeout=60 client_encoding=LATIN1 "
                                "options='-c work_mem=8MB -c statement_timeout=0'",
                     log.get());
    own.Open();
    ASSERT_EQ(TakeLog(), Lines{});
    // The idle time of 30 replaces the manager's 5, but the connection time of 60 gives way to the
    // manager's 3. A longer wait chosen by the operator would break the bound that the tests of
    // failures check.
    EXPECT_EQ(own.Parameter("keepalives_idle"), "30");
    EXPECT_EQ(own.Parameter("connect_timeout"), "3");
    EXPECT_EQ(own.Show("client_encoding"), "UTF8");
    // Both settings arrive in the same options text, so the manager has to add its own limit
    // without dropping the rest: work_mem stays, and the 0 that would switch the statement limit
    // off does not.
    EXPECT_EQ(own.Show("work_mem"), "8MB");
    EXPECT_EQ(own.Show("statement_timeout"), "3s");
}

// ---- The forms of connection string an operator may write ----

struct FormCase {
    // Becomes part of the test's name through RowName, so it must be unique within the table and
    // hold only characters that GoogleTest accepts there.
    const char* name;
    // A function and not a finished text, because the table is built before a test has its port,
    // database and directory.
    std::function<std::string(const TPgTestCluster&, const std::string& database, const std::string& dir)> conninfo;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base. The other parameterised
// fixtures below are built the same way.
class ConnInfoFormTest : public PgRecordManagerTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ConnInfoFormTest, ReachesTheDatabase)
{
    // With a string that ends in "dbname=abc" this yields "abc". The name is needed alone because
    // the forms put it in different places.
    const std::string database = conninfo.substr(conninfo.rfind('=') + 1);
    // A password file and a service file of the operator's, as ~/.pgpass and ~/.pg_service.conf would be.
    WriteFileBytes(dir.File("pgpass"), "127.0.0.1:" + std::to_string(cluster.Port()) + ":*:guarded:secret\n");
    ::chmod(dir.File("pgpass").c_str(), 0600);
    // The service entry takes its password from the file written above. libpq ignores a password
    // file that group or others may read, hence the mode 0600 set before any connection is tried.
    WriteFileBytes(dir.File("services"), "[doorlock]\nhost=127.0.0.1\nport=" + std::to_string(cluster.Port()) +
                                             "\ndbname=" + database + "\nuser=guarded\npassfile=" + dir.File("pgpass") +
                                             "\n");
    ::setenv("PGSERVICEFILE", dir.File("services").c_str(), 1);
    // The variable is set for every form but matters to the one that names a service. It has to
    // stay set until the first operation, because without a call to Open that operation is what
    // makes the connection.
    TTestManager manager(GetParam().conninfo(cluster, database, dir.Dir()), log.get());
    manager.UpdateLastCheckInTime("0101", Stay);
    ::unsetenv("PGSERVICEFILE");
    EXPECT_EQ(TakeLog(), Lines{NewRoom("0101")});
    // Checked over the fixture's own connection string, which proves that the form led to this
    // very database and not to another one with the same tables.
    EXPECT_EQ(TPgSide(conninfo).Rows("select LastCheckInTime from T_Room where RoomNo='0101'"),
              Lines{"2024-03-05 14:20:00"});
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConnInfoFormTest,
    ::testing::Values(FormCase{"KeyValue",
                               [](const TPgTestCluster& c, const std::string& db, const std::string&) {
                                   return "host=127.0.0.1 port=" + std::to_string(c.Port()) + " dbname=" + db +
                                          " user=postgres";
                               }},
                      FormCase{"Uri",
                               [](const TPgTestCluster& c, const std::string& db, const std::string&) {
                                   // In a URI, special characters are percent-encoded, so %20 is a
                                   // blank in the value. Such a string cannot be extended by
                                   // appending " keyword=value", so the manager must cope with
                                   // adding its own settings in another way.
                                   return "postgresql://postgres@127.0.0.1:" + std::to_string(c.Port()) + "/" + db +
                                          "?application_name=front%20desk";
                               }},
                      FormCase{"UnixSocket",
                               [](const TPgTestCluster& c, const std::string& db, const std::string&) {
                                   // A host that starts with a slash is taken by libpq as the
                                   // directory of the Unix socket. The port is still needed,
                                   // because it is part of the socket file's name.
                                   return "host=" + c.SocketDir() + " port=" + std::to_string(c.Port()) +
                                          " dbname=" + db + " user=postgres";
                               }},
                      FormCase{"PasswordFile",
                               [](const TPgTestCluster& c, const std::string& db, const std::string& dir) {
                                   // The directory is joined to the file name without a separator,
                                   // so it must end with one. No password is given, so the login
                                   // depends on the file being found.
                                   return "host=127.0.0.1 port=" + std::to_string(c.Port()) + " dbname=" + db +
                                          " user=guarded passfile=" + dir + "pgpass";
                               }},
                      FormCase{"Service", [](const TPgTestCluster&, const std::string&,
                                             const std::string&) { return std::string("service=doorlock"); }}),
    RowName);

// ---- What is stored in T_Room and what reading it gives ----

struct StoredTimeCase {
    const char* name;
    // An empty text means that no statement is run and the table stays empty.
    const char* rowsSql; // rows put into T_Room before reading room "0101"
    TDateTime expected;
};

class StoredTimeTest : public PgRecordManagerTest, public ::testing::WithParamInterface<StoredTimeCase> {};

TEST_P(StoredTimeTest, ReadsTheRowOrZero)
{
    if (*GetParam().rowsSql)
        TPgSide(conninfo).Exec(GetParam().rowsSql);
    TTestManager manager(conninfo, log.get());
    // There is no Open before this, so the read makes the connection itself.
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), GetParam().expected);
    // Zero for a missing row or a missing time is a normal answer, so it leaves no line, unlike
    // the zero of a failed read.
    EXPECT_EQ(TakeLog(), Lines{});
}

// The similar keys are one character longer, followed by a blank, one shorter, and with a letter O
// for the zero. The blank matters because a char(n) column would ignore it when comparing and find
// the wrong room. The times with fewer parts check that a missing fraction or time of day reads as
// zero.
INSTANTIATE_TEST_SUITE_P(
    Times, StoredTimeTest,
    ::testing::Values(StoredTimeCase{"NoRow", "", 0},
                      StoredTimeCase{"OnlySimilarKeys",
                                     "insert into T_Room values ('01011', '2024-03-05 14:20'), ('0101 ', "
                                     "'2024-03-05 14:20'), ('010', '2024-03-05 14:20'), ('O101', '2024-03-05 14:20')",
                                     0},
                      StoredTimeCase{"NullTime", "insert into T_Room values ('0101', NULL)", 0},
                      StoredTimeCase{"Milliseconds", "insert into T_Room values ('0101', '2024-03-05 14:30:15.123')",
                                     At(2024, 3, 5, 14, 30, 15, 123)},
                      StoredTimeCase{"Seconds", "insert into T_Room values ('0101', '2024-03-05 14:30:15')",
                                     At(2024, 3, 5, 14, 30, 15, 0)},
                      StoredTimeCase{"DateOnly", "insert into T_Room values ('0101', '2024-03-05')",
                                     At(2024, 3, 5, 0, 0, 0, 0)},
                      // The column keeps milliseconds: a finer time from another program is rounded.
                      StoredTimeCase{"Microseconds", "insert into T_Room values ('0101', '2024-03-05 14:30:15.1236')",
                                     At(2024, 3, 5, 14, 30, 15, 124)}),
    RowName);

// ---- Date-times written and read back ----

struct DateTimeCase {
    const char* name;
    TDateTime value;
    const char* stored; // as the server shows it
    // Differs from value where the value lies between two milliseconds, since storing rounds it.
    TDateTime readBack;
};

class DateTimeRoundTripTest : public PgRecordManagerTest, public ::testing::WithParamInterface<DateTimeCase> {};

TEST_P(DateTimeRoundTripTest, StoredToTheMillisecond)
{
    const auto& c = GetParam();
    TTestManager manager(conninfo, log.get());
    manager.UpdateLastCheckInTime("0101", c.value);
    // The same value goes into the four time columns of the record, so both ways of writing, for
    // the room and for the record, must round alike.
    manager.AddIssueCardRecord("", "0", "0101", 1, c.value, c.value, c.value, false, "", c.value);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), c.readBack);
    const std::string text = c.stored;
    TPgSide side(conninfo);
    // The text from the server is checked besides the value read back, because an error made the
    // same way in writing and reading would cancel out.
    EXPECT_EQ(side.Rows("select LastCheckInTime from T_Room"), Lines{text});
    EXPECT_EQ(side.Rows("select LastCheckInTime, CheckInTime, CheckOutTime, OpratingTime from T_IssueCardRecord"),
              Lines{text + "|" + text + "|" + text + "|" + text});
}

// The last row adds 0.6 ms to .123, with 86400000 ms to the day; .1236 must be stored as .124,
// where cutting off would give .123. The rows at 23:59:59.999 catch a rounding that carries into
// the next day, which for 9999 would mean a five-digit year. Zero must survive as zero, or a room
// without a time would seem to have one.
INSTANTIATE_TEST_SUITE_P(Times, DateTimeRoundTripTest,
                         ::testing::Values(DateTimeCase{"NoTime", 0, "1899-12-30 00:00:00", 0},
                                           DateTimeCase{"Milliseconds", At(2024, 3, 5, 14, 30, 15, 123),
                                                        "2024-03-05 14:30:15.123", At(2024, 3, 5, 14, 30, 15, 123)},
                                           DateTimeCase{"LastMillisecondOfTheYear", At(2024, 12, 31, 23, 59, 59, 999),
                                                        "2024-12-31 23:59:59.999", At(2024, 12, 31, 23, 59, 59, 999)},
                                           DateTimeCase{"LeapDay", At(2024, 2, 29, 0, 0, 0, 1),
                                                        "2024-02-29 00:00:00.001", At(2024, 2, 29, 0, 0, 0, 1)},
                                           DateTimeCase{"LastDayOf9999", At(9999, 12, 31, 23, 59, 59, 999),
                                                        "9999-12-31 23:59:59.999", At(9999, 12, 31, 23, 59, 59, 999)},
                                           DateTimeCase{"BetweenMilliseconds",
                                                        At(2024, 3, 5, 14, 30, 15, 123) + 0.6 / 86400000.0,
                                                        "2024-03-05 14:30:15.124", At(2024, 3, 5, 14, 30, 15, 124)}),
                         RowName);

// ---- Texts that must be stored as they are and never become part of the statement ----

struct TextCase {
    const char* name;
    // In CP936, as the manager's callers pass it; the test converts it to UTF-8 for its own look
    // into the database.
    std::string text;
};

// Holds the bytes 1 to 31 and 127. Zero is left out because a PostgreSQL text cannot contain it.
// In rising order LF comes before CR, so the text has no CR LF in it and TakeLog does not split
// the log line that carries it.
std::string ControlBytes()
{
    std::string bytes;
    for (int b = 1; b < 0x20; ++b)
        bytes += static_cast<char>(b);
    return bytes + "\x7F";
}

std::string LongText()
{
    std::string text;
    // The piece has 15 characters, so 1093 of them make 16395 and the cut brings that to 16384.
    // Repeating quotes, a comment mark, a backslash and a parameter mark means that a text pasted
    // into the statement would fail at many places.
    while (text.size() < 16 * 1024)
        text += "a'b;c--d\"e\\f$1 ";
    return text.substr(0, 16 * 1024);
}

class TextRoundTripTest : public PgRecordManagerTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextRoundTripTest, StoredAndReadBackUnchanged)
{
    const std::string& text = GetParam().text;
    TTestManager manager(conninfo, log.get());
    // The text serves as the room key, so it passes through the update, the insert, the read and
    // the log line as well as the record.
    manager.UpdateLastCheckInTime(text, Stay);
    manager.UpdateLastCheckInTime(text, LaterStay); // finds the row it added
    EXPECT_EQ(manager.GetLastCheckInTime(text), LaterStay);
    AddRecord(manager, text);
    // A single new-room line proves that the second update matched the stored key. Had the key
    // been changed on its way in, the room would have been added again.
    EXPECT_EQ(TakeLog(), Lines{NewRoom(text)});

    TPgSide side(conninfo);
    const std::string utf8 = Cp936ToUtf8(text);
    // Exactly one row with the expected key, which also shows that the table outlived the text
    // with a drop statement in it.
    EXPECT_EQ(side.Rows("select RoomNo from T_Room"), Lines{utf8});
    // The text is bound as a parameter here too and used four times, so the check does not depend
    // on quoting it correctly.
    EXPECT_EQ(side.Count("select count(*) from T_IssueCardRecord where RegisterId=$1 and CardNo=$1 and "
                         "RoomNo=$1 and GuestName=$1",
                         {utf8}),
              1);
}

// In the row named for the trail byte, the second byte of a two-byte character equals a backslash;
// code that escapes byte by byte would tear the character apart. The empty text is a valid key and
// must find its own row again.
INSTANTIATE_TEST_SUITE_P(Texts, TextRoundTripTest,
                         ::testing::Values(TextCase{"SingleQuote", "O'Brien's 0101"},
                                           TextCase{"StatementInjection", "0101'); drop table T_Room; --"},
                                           TextCase{"Backslashes", "C:\\rooms\\0101\\'"},
                                           TextCase{"DollarQuotes", "$$x$$ $1 $tag$"},
                                           TextCase{"ControlBytes", ControlBytes()},
                                           TextCase{"Chinese", Gbk("张三 豪华套房")},
                                           TextCase{"TrailByteIsABackslash", "\x81\x5C\x81\x7E"}, TextCase{"Empty", ""},
                                           TextCase{"SixteenKiB", LongText()}),
                         RowName);

// ---- Databases that cannot serve: one log line per operation, never an error ----

struct BrokenCase {
    const char* name;
    // The connection string, given the test database's; may change that database first.
    std::function<std::string(TPgTestCluster&, const std::string& conninfo)> prepare;
    // What each log line must contain ("" for no line), at Open and for each operation.
    const char* atOpen;
    // The operations have separate expectations because a broken connection fails them all, while
    // a missing column or table fails just those that use it.
    const char* read;
    const char* update;
    const char* addRoom;
    const char* addRecord;
};

// GoogleTest finds this by argument type and prints the name; without it a failure would show the
// raw bytes of the struct.
inline void PrintTo(const BrokenCase& c, std::ostream* os)
{
    *os << c.name;
}

class BrokenDatabaseTest : public PgRecordManagerTest, public ::testing::WithParamInterface<BrokenCase> {
protected:
    // Must be called right after the operation it judges, because it takes the log and so
    // attributes to that operation whatever was written since the last check.
    void ExpectLine(const char* expected, const char* what)
    {
        const Lines lines = TakeLog();
        if (!*expected) {
            EXPECT_EQ(lines, Lines{}) << what;
            return;
        }
        // A failed ASSERT leaves this helper and not the test, so the later operations are still
        // tried. It also guards the access to the first line below.
        ASSERT_EQ(lines.size(), 1u) << what;
        // A part of the line is enough, since connection messages also carry the address and port
        // in front.
        EXPECT_NE(lines[0].find(expected), std::string::npos) << what << ": " << lines[0];
    }
};

TEST_P(BrokenDatabaseTest, EachOperationLogsItsFailureOnce)
{
    const auto& c = GetParam();
    // The database is changed before the manager exists, so its connection meets the final state
    // from the start.
    TTestManager manager(c.prepare(cluster, conninfo), log.get());
    manager.Open();
    ExpectLine(c.atOpen, "Open");
    // Zero is right in every row: the read either fails or finds no room, as nothing has been
    // added yet.
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0);
    ExpectLine(c.read, "GetLastCheckInTime");
    manager.UpdateLastCheckInTime("0101", Stay);
    ExpectLine(c.update, "UpdateLastCheckInTime");
    // Another room than in the update, so where rooms can still be written the expected "0102"
    // cannot be satisfied by the line for 0101.
    manager.AddRoom("0102", Stay);
    ExpectLine(c.addRoom, "AddRoom");
    AddRecord(manager, "0101");
    ExpectLine(c.addRecord, "AddIssueCardRecord");
}

std::string WithSql(const std::string& conninfo, const std::string& sql)
{
    // The connection is a temporary and closes at the end of this statement, so it holds no lock
    // when the manager arrives.
    TPgSide(conninfo).Exec(sql);
    return conninfo;
}

const char* const NewRoomMark = "0101"; // the new-room line ends with the room key

// An empty first text means that Open succeeds, because it depends on the connection and not on
// the tables. Without the time column in T_Room the record can still be stored, as
// T_IssueCardRecord has a column of its own by that name; without the guest name it is the other
// way round and the rooms go on working. In the read-only database the update is refused at its
// UPDATE and does not reach an INSERT.
INSTANTIATE_TEST_SUITE_P(
    Broken, BrokenDatabaseTest,
    ::testing::Values(
        BrokenCase{"MalformedConnectionString",
                   [](TPgTestCluster&, const std::string&) { return std::string("host=127.0.0.1 port"); },
                   "missing \"=\" after \"port\" in connection info string",
                   "missing \"=\" after \"port\" in connection info string",
                   "missing \"=\" after \"port\" in connection info string",
                   "missing \"=\" after \"port\" in connection info string",
                   "missing \"=\" after \"port\" in connection info string"},
        BrokenCase{"UnknownParameter", [](TPgTestCluster&, const std::string& c) { return c + " colour=blue"; },
                   "invalid connection option \"colour\"", "invalid connection option \"colour\"",
                   "invalid connection option \"colour\"", "invalid connection option \"colour\"",
                   "invalid connection option \"colour\""},
        BrokenCase{"WrongPassword",
                   [](TPgTestCluster& cluster, const std::string& c) {
                       // The string is built anew from the database name, with the user and a
                       // wrong password at the end. The name is the text after the last "=" of the
                       // fixture's string.
                       return cluster.ConnInfo(c.substr(c.rfind('=') + 1)) + " user=guarded password=wrong";
                   },
                   "password authentication failed for user \"guarded\"",
                   "password authentication failed for user \"guarded\"",
                   "password authentication failed for user \"guarded\"",
                   "password authentication failed for user \"guarded\"",
                   "password authentication failed for user \"guarded\""},
        BrokenCase{"NothingListening",
                   [](TPgTestCluster&, const std::string&) {
                       // A closed port on the local machine refuses at once, so this row costs no
                       // waiting time.
                       return std::string("host=127.0.0.1 port=1 dbname=x user=postgres");
                   },
                   "Connection refused", "Connection refused", "Connection refused", "Connection refused",
                   "Connection refused"},
        BrokenCase{"DatabaseWithoutTables",
                   [](TPgTestCluster& cluster, const std::string&) { return cluster.CreateDatabase(false); }, "",
                   "relation \"t_room\" does not exist", "relation \"t_room\" does not exist",
                   "relation \"t_room\" does not exist", "relation \"t_issuecardrecord\" does not exist"},
        BrokenCase{"MissingTimeColumn",
                   [](TPgTestCluster&, const std::string& c) {
                       return WithSql(c, "alter table T_Room drop column LastCheckInTime");
                   },
                   "", "column \"lastcheckintime\" does not exist",
                   "column \"lastcheckintime\" of relation \"t_room\" does not exist",
                   "column \"lastcheckintime\" of relation \"t_room\" does not exist", ""},
        BrokenCase{"MissingGuestNameColumn",
                   [](TPgTestCluster&, const std::string& c) {
                       return WithSql(c, "alter table T_IssueCardRecord drop column GuestName");
                   },
                   "", "", NewRoomMark, "0102",
                   "column \"guestname\" of relation \"t_issuecardrecord\" does not exist"},
        BrokenCase{"ReadOnlyDatabase",
                   [](TPgTestCluster&, const std::string& c) {
                       const std::string name = c.substr(c.rfind('=') + 1);
                       // Such a setting takes effect for sessions that start later, so it has to
                       // be made before the manager connects.
                       TPgSide(c).Exec("alter database " + name + " set default_transaction_read_only = on");
                       return c;
                   },
                   "", "", "cannot execute UPDATE in a read-only transaction",
                   "cannot execute INSERT in a read-only transaction",
                   "cannot execute INSERT in a read-only transaction"}),
    RowName);

// ---- A server that stops answering, and one that restarts ----

// Every server process frozen: the connection stays open and the socket accepts, but nothing
// answers. Each operation must give up within the bound with one log line, and the manager
// must work again once the server does.
TEST_F(PgRecordManagerTest, AFrozenServerCostsOneLinePerOperationWithinTheBound)
{
    TTestManager manager(conninfo, log.get());
    // Makes the connection while the server still answers, so that the first operation after the
    // freeze meets an open but silent one.
    manager.UpdateLastCheckInTime("0101", Stay);
    TakeLog();

    cluster.Freeze();
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"GetLastCheckInTime", [&] { EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0); }},
        {"UpdateLastCheckInTime", [&] { manager.UpdateLastCheckInTime("0101", LaterStay); }},
        {"AddRoom", [&] { manager.AddRoom("0102", Stay); }},
        {"AddIssueCardRecord", [&] { AddRecord(manager, "0101"); }},
    };
    // The bound of 5000 ms is the default wait of 3000 plus two seconds of slack. It applies to
    // each operation alone, so a wait spent twice in one of them would break it.
    for (const auto& [name, operation] : operations) {
        const auto start = Clock::now();
        operation();
        const auto waited = Clock::now() - start;
        EXPECT_LE(waited, std::chrono::milliseconds(5000)) << name;
        EXPECT_EQ(TakeLog().size(), 1u) << name;
    }
    // A manager that has no connection yet meets the connection time-out instead.
    TTestManager fresh(conninfo, log.get());
    const auto start = Clock::now();
    fresh.Open();
    EXPECT_LE(Clock::now() - start, std::chrono::milliseconds(5000));
    const Lines lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("timeout expired"), std::string::npos) << lines[0];
    // Must come before the operations below and before the next test, since the cluster is shared.
    cluster.Thaw();

    // Silent because room 0101 was stored before the freeze; the manager gets back to work without
    // being opened again.
    manager.UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), LaterStay);
    AddRecord(manager, "0101");
    EXPECT_EQ(TakeLog(), Lines{});
    // The count is 1 and not 2: the record given up during the freeze was not stored once the
    // server woke.
    EXPECT_EQ(TPgSide(conninfo).Count("select count(*) from T_IssueCardRecord"), 1);
}

TEST_F(PgRecordManagerTest, ARestartedServerIsUsedByTheNextOperation)
{
    TTestManager manager(conninfo, log.get());
    manager.UpdateLastCheckInTime("0101", Stay);
    TakeLog();

    cluster.Stop();
    // The manager still holds a connection that the stop has ended. The expected message is that
    // of a new attempt, so the loss is noticed and reported as one line and not as two.
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0);
    AddRecord(manager, "0101");
    const Lines lines = TakeLog();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("Connection refused"), std::string::npos) << line;

    cluster.Start();
    // The same manager connects again by itself, and the time written before the stop is still
    // there.
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay);
    AddRecord(manager, "0101");
    EXPECT_EQ(TakeLog(), Lines{});

    // A restart between two operations, while the connection sat idle, costs nothing.
    cluster.Stop();
    cluster.Start();
    // The first call after the restart is a write on a connection that died unnoticed. It must be
    // repeated on a new one without a line in the log.
    manager.UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), LaterStay);
    EXPECT_EQ(TakeLog(), Lines{});
    // Of the two records handed over, the one from the time the server was down is lost and not
    // kept for later, and the other is stored once.
    EXPECT_EQ(TPgSide(conninfo).Count("select count(*) from T_IssueCardRecord"), 1);
}

} // namespace

} // namespace doorlock

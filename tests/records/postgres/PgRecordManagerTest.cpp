// The record manager against a real PostgreSQL server: the cases shared with Client.db
// (RecordManagerCases.h) on a database of the test's own, with the same operations, log lines
// and neutral results; and what only a database server has: connection strings, the
// connection's settings, and waits that stay bounded whatever the server does.
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/postgres/PgRecordStoreUnit.h"
#include "platform/LogFileUnit.h"
#include "tests/support/PgTestCluster.h"
#include "tests/support/RecordManagerCases.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>

namespace doorlock {

namespace {

using Clock = std::chrono::steady_clock;

// A manager whose waits can be shortened, so that the tests of failures stay quick.
class TTestManager : public TDoorlockRecordManager {
public:
    // Makes the store itself and passes it on as a raw pointer, so that the private constructor
    // can give it to the base and still keep a reference to it.
    TTestManager(const std::string& conninfo, TLogFile* log, int waitMs = 3000)
        : TTestManager(new TPgRecordStore(conninfo, waitMs), log)
    {
    }
    pg_conn* PgConnectionHandle() const { return Store.Handle(); }

    // One setting of the manager's own connection, as the server sees it.
    std::string Show(const std::string& name)
    {
        // Without a connection a placeholder comes back, so a failed Open shows as a readable
        // mismatch in the caller's comparison.
        pg_conn* connection = PgConnectionHandle();
        if (!connection)
            return "<no connection>";
        // The connection is set to non-blocking again after the query whatever it was before, so
        // this suits only a connection that the store drives in non-blocking mode.
        PQsetnonblocking(connection, 0);
        // SHOW takes no bound parameters, so the name becomes part of the statement; pass only
        // setting names written in the tests.
        const TPgResult result(PQexec(connection, ("show " + name).c_str()));
        PQsetnonblocking(connection, 1);
        // The value belongs to the result; it is copied into the returned string before the result
        // is released.
        return PQresultStatus(result.get()) == PGRES_TUPLES_OK ? PQgetvalue(result.get(), 0, 0) : "<failed>";
    }
    // One parameter the connection was opened with.
    std::string Parameter(const std::string& keyword)
    {
        std::string value = "<absent>";
        // PQconninfo gives null for a null connection; the loop then does not run and the answer
        // stays "<absent>".
        PQconninfoOption* options = PQconninfo(PgConnectionHandle());
        // The array ends with an entry whose keyword is null. An option that has no value is
        // listed with a null val, and so reads as "<absent>" too.
        for (const PQconninfoOption* option = options; option && option->keyword; ++option)
            if (keyword == option->keyword && option->val)
                value = option->val;
        // The array is the caller's to free, which is why the value was copied out first.
        PQconninfoFree(options);
        return value;
    }

private:
    // The base takes ownership and is initialised before Store; the reference is bound through the
    // raw pointer, since the unique_ptr has been moved into the base by then.
    TTestManager(TPgRecordStore* store, TLogFile* log)
        : TDoorlockRecordManager(std::unique_ptr<TRecordStore>(store), log), Store(*store)
    {
    }
    // Not owned: it refers to the store that the base was given, and is used only to reach the
    // connection.
    TPgRecordStore& Store;
};

// Another station's transaction holding the room's row.
class TPgRowLock : public THeldLock {
public:
    // The update inside an open transaction takes the row's lock and keeps it until the destructor
    // rolls back, so the 2030 date is never committed. An update that matches no row would lock
    // nothing and let the test pass for the wrong reason; "returning" tells the two apart, and
    // anything but one row throws.
    TPgRowLock(const std::string& conninfo, const std::string& roomNo) : Other(conninfo)
    {
        Other.Exec("begin");
        if (Other.Rows("update T_Room set LastCheckInTime = '2030-01-01' where RoomNo = $1 returning RoomNo", {roomNo})
                .size() != 1)
            throw std::runtime_error("no row of room " + roomNo + " to lock");
    }
    // Closing the connection would roll back too, but only once the server has noticed.
    ~TPgRowLock() override { const TPgResult rolledBack(PQexec(Other.Handle(), "rollback")); }

private:
    // Destroyed after the destructor's body has run, so the rollback still has an open connection
    // to go through.
    TPgSide Other;
};

// PostgreSQL folds unquoted identifiers to lower case and names them so in its messages: T_Room
// appears as t_room.
std::string Lower(std::string text)
{
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 may be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// PostgreSQL's type of timestamp without time zone (pg_type.oid).
constexpr Oid TimestampType = 1114;

// A database of its own on the shared cluster, made from the template that holds the schema.
class TPgBackend : public TRecordManagerBackend {
public:
    // Relies on the members' declaration order: Name and then ConnInfo are built from those before
    // them. Each backend of the process gets the next number, manager1, manager2 and so on. Only
    // the connection string is made here; the database does not exist until CreateDatabase.
    TPgBackend() : Cluster(SharedCluster()), Name("manager" + std::to_string(++Made)), ConnInfo(Cluster.ConnInfo(Name))
    {
    }

    void CreateDatabase() override
    {
        // Sent through the postgres database, as the new one cannot be connected to yet.
        // PostgreSQL refuses to copy a template while another session is connected to it, so
        // nothing may keep a connection to doorlock_template open.
        TPgSide(Cluster.ConnInfo("postgres")).Exec("create database " + Name + " template doorlock_template");
    }
    bool DatabaseExists() override
    {
        // Asks the server's catalogue from the postgres database, so the question can be answered
        // whether or not the test's own database is there.
        return TPgSide(Cluster.ConnInfo("postgres"))
                   .Count("select count(*) from pg_database where datname=$1", {Name}) == 1;
    }
    // NewManager gives its store this same number as the wait, so changing it here moves both the
    // bound the shared cases see and the store's own.
    std::chrono::milliseconds LockWait() const override { return std::chrono::milliseconds(1000); }
    std::unique_ptr<TDoorlockRecordManager> NewManager(TLogFile* log) override
    {
        return std::make_unique<TDoorlockRecordManager>(
            std::make_unique<TPgRecordStore>(ConnInfo, static_cast<int>(LockWait().count())), log);
    }
    // Every new session of the database starts read-only.
    std::unique_ptr<TDoorlockRecordManager> NewWriteRefusedManager(TLogFile* log) override
    {
        // A database's default applies only to sessions that start later, so this must come before
        // the manager opens its connection. The side connection that carries the statement is
        // already open and keeps its right to write.
        Exec("alter database " + Name + " set default_transaction_read_only = on");
        auto manager = NewManager(log);
        manager->Open();
        return manager;
    }

    void Exec(const std::string& sql) override { Side().Exec(sql); }
    // The server's text of each value, except that a timestamp always shows its milliseconds
    // (the server leaves off trailing zeros) and texts are converted to CP936.
    Lines Rows(const std::string& sql) override
    {
        // Works on the raw result because the conversion below needs each column's type and null
        // flag.
        pg_conn* connection = Side().Handle();
        const TPgResult result(PQexec(connection, sql.c_str()));
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
            throw std::runtime_error(PgResultMessage(connection, result.get()) + " in: " + sql);
        Lines rows;
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            std::string line;
            for (int column = 0; column < PQnfields(result.get()); ++column) {
                // Columns are joined with a bar, so a row of a text, a null and an empty text
                // reads "0101|null|".
                if (column > 0)
                    line += "|";
                // PQgetvalue gives an empty string for a null as well, so the null flag has to be
                // asked for first.
                if (PQgetisnull(result.get(), row, column)) {
                    line += "null";
                    continue;
                }
                std::string value(PQgetvalue(result.get(), row, column),
                                  static_cast<size_t>(PQgetlength(result.get(), row, column)));
                if (PQftype(result.get(), column) == TimestampType) {
                    // The text is brought to exactly three decimals: "14:30:15" becomes
                    // "14:30:15.000", and "14:30:15.5" is filled with zeros to "14:30:15.500". The
                    // resize to dot + 4 keeps the dot and three digits, and would cut off any
                    // beyond them.
                    const size_t dot = value.find('.');
                    if (dot == std::string::npos)
                        value += ".000";
                    else
                        value.resize(dot + 4, '0');
                }
                line += Utf8ToCp936(value);
            }
            rows.push_back(line);
        }
        return rows;
    }

    std::unique_ptr<THeldLock> LockRoomElsewhere(const std::string& roomNo) override
    {
        // The row is already locked when this returns, and stays locked for as long as the caller
        // keeps the object.
        return std::make_unique<TPgRowLock>(ConnInfo, roomNo);
    }
    // Only the one room's row is locked, so writes to other rows and tables go through meanwhile.
    bool LockHoldsEveryWrite() const override { return false; }

    std::string AbsentDatabaseMessage() const override
    {
        // This is libpq's own wording with the host and port filled in, so it fits only a
        // connection made over TCP to 127.0.0.1.
        return "connection to server at \"127.0.0.1\", port " + std::to_string(Cluster.Port()) +
               " failed: FATAL:  database \"" + Name + "\" does not exist";
    }
    std::string NoTableMessage(const std::string& table) const override
    {
        return "relation \"" + Lower(table) + "\" does not exist";
    }
    std::string NoColumnMessage(TStatementKind statement, const std::string& table,
                                const std::string& column) const override
    {
        // The server words the two cases differently: a select's unknown column is named alone,
        // while the target column of an insert or update is named with its table, as in column
        // "lastcheckintime" of relation "t_room" does not exist.
        if (statement == TStatementKind::Select)
            return "column \"" + Lower(column) + "\" does not exist";
        return "column \"" + Lower(column) + "\" of relation \"" + Lower(table) + "\" does not exist";
    }
    std::string WriteRefusedMessage(TStatementKind statement) const override
    {
        // A statement kind other than Update and Insert is worded as SELECT.
        const char* word = statement == TStatementKind::Update   ? "UPDATE"
                           : statement == TStatementKind::Insert ? "INSERT"
                                                                 : "SELECT";
        return std::string("cannot execute ") + word + " in a read-only transaction";
    }
    // The wait for a lock is ended by the limit on the whole statement, not by a lock time-out,
    // which would have a message of its own.
    std::string LockWaitMessage() const override { return "canceling statement due to statement timeout"; }

private:
    TPgTestCluster& Cluster;
    // Counts over the whole process, not per backend, so that no two backends share a database
    // name.
    inline static int Made = 0;
    const std::string Name;
    const std::string ConnInfo;
    std::unique_ptr<TPgSide> SideConnection;

    // Connects at the first use, because the database may not exist yet when the backend is
    // constructed. The one session then serves every later Exec and Rows.
    TPgSide& Side()
    {
        if (!SideConnection)
            SideConnection = std::make_unique<TPgSide>(ConnInfo);
        return *SideConnection;
    }
};

} // namespace

// Stands outside the unnamed namespace so that the shared cases can link to it. The directory goes
// unused, as the data lives on the server.
std::unique_ptr<TRecordManagerBackend> MakeRecordManagerBackend(const TempDir&)
{
    return std::make_unique<TPgBackend>();
}

namespace {

// The column keeps milliseconds: a finer time from another program is rounded.
INSTANTIATE_TEST_SUITE_P(
    Pg, RecordManagerStoredTime,
    ::testing::Values(TStoredTimeCase{"Microseconds",
                                      "insert into T_Room values ('0101', '2024-03-05 14:30:15.1236')",
                                      At(2024, 3, 5, 14, 30, 15, 124),
                                      {}}),
    RowName);

// ---- The server, the connection string and the connection ----

class PgRecordManagerTest : public RecordManagerFixture {
protected:
    // A fresh database for each test, so rows and counts of one test cannot reach another.
    void SetUp() override { conninfo = cluster.CreateDatabase(); }

    TPgTestCluster& cluster = SharedCluster();
    std::string conninfo;
};

TEST_F(PgRecordManagerTest, ConnectionCarriesTheWaitsKeepalivesAndEncoding)
{
    TTestManager manager(conninfo, log.get());
    manager.Open();
    // An empty log shows that Open succeeded; the settings read below would mean nothing without a
    // connection.
    ASSERT_EQ(TakeLog(), Lines{});
    EXPECT_EQ(manager.Show("statement_timeout"), "3s");
    // The default wait of 3000 ms, which the server shows in its largest whole unit.
    EXPECT_EQ(manager.Show("client_encoding"), "UTF8");
    // libpq counts this one in whole seconds, so 3 is the same wait of 3000 ms. The idle time
    // below is in seconds too, but tcp_user_timeout is in milliseconds.
    EXPECT_EQ(manager.Parameter("connect_timeout"), "3");
    EXPECT_EQ(manager.Parameter("keepalives"), "1");
    EXPECT_EQ(manager.Parameter("keepalives_idle"), "5");
    EXPECT_EQ(manager.Parameter("tcp_user_timeout"), "15000");

    // The operator's own choices are kept, except the waits and the encoding.
    TTestManager own(conninfo + " keepalives_idle=30 connect_timeout=60 client_encoding=LATIN1 "
                                "options='-c work_mem=8MB -c statement_timeout=0'",
                     log.get());
    own.Open();
    ASSERT_EQ(TakeLog(), Lines{});
    EXPECT_EQ(own.Parameter("keepalives_idle"), "30");
    EXPECT_EQ(own.Parameter("connect_timeout"), "3");
    EXPECT_EQ(own.Show("client_encoding"), "UTF8");
    // Shows that the operator's options string did reach the server, so the next line proves an
    // override and not a lost string: statement_timeout=0 would have meant no limit at all.
    EXPECT_EQ(own.Show("work_mem"), "8MB");
    EXPECT_EQ(own.Show("statement_timeout"), "3s");
}

// ---- The forms of connection string an operator may write ----

struct FormCase {
    const char* name;
    // A function and not a string, because the port, the database and the directory are known only
    // once the test runs, long after the cases are registered.
    std::function<std::string(const TPgTestCluster&, const std::string& database, const std::string& dir)> conninfo;
};
inline void PrintTo(const FormCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnInfoFormTest : public PgRecordManagerTest, public ::testing::WithParamInterface<FormCase> {};

// The file mode matters: libpq ignores a password file that group or others can read.
// PGSERVICEFILE stays set until the operation has connected, as the service is looked up while
// connecting, and is then removed so that it does not leak into later tests.
TEST_P(ConnInfoFormTest, ReachesTheDatabase)
{
    // Takes what follows the last equals sign, so the cluster's connection string must end with
    // the database name.
    const std::string database = conninfo.substr(conninfo.rfind('=') + 1);
    // A password file and a service file of the operator's, as ~/.pgpass and ~/.pg_service.conf would be.
    WriteFileBytes(dir.File("pgpass"), "127.0.0.1:" + std::to_string(cluster.Port()) + ":*:guarded:secret\n");
    ::chmod(dir.File("pgpass").c_str(), 0600);
    // The service gives everything a connection needs, including the password file, so the Service
    // case can name the service alone.
    WriteFileBytes(dir.File("services"), "[doorlock]\nhost=127.0.0.1\nport=" + std::to_string(cluster.Port()) +
                                             "\ndbname=" + database + "\nuser=guarded\npassfile=" + dir.File("pgpass") +
                                             "\n");
    ::setenv("PGSERVICEFILE", dir.File("services").c_str(), 1);
    TTestManager manager(GetParam().conninfo(cluster, database, dir.Dir()), log.get());
    manager.UpdateLastCheckInTime("0101", Stay);
    ::unsetenv("PGSERVICEFILE");
    // The new room's line must be the only one; a failure to connect would change the log.
    EXPECT_EQ(TakeLog(), Lines{NewRoom("0101")});
    // Reads back through the fixture's own connection string, which proves that the form under
    // test reached this database and not some other.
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
                                   // The parameter's %20 also checks that percent-encoding in a
                                   // URI is accepted.
                                   return "postgresql://postgres@127.0.0.1:" + std::to_string(c.Port()) + "/" + db +
                                          "?application_name=front%20desk";
                               }},
                      FormCase{"UnixSocket",
                               [](const TPgTestCluster& c, const std::string& db, const std::string&) {
                                   // A host that starts with a slash is taken by libpq as the
                                   // directory of the socket; the port is still needed, as it is
                                   // part of the socket file's name.
                                   return "host=" + c.SocketDir() + " port=" + std::to_string(c.Port()) +
                                          " dbname=" + db + " user=postgres";
                               }},
                      FormCase{"PasswordFile",
                               [](const TPgTestCluster& c, const std::string& db, const std::string& dir) {
                                   // No password here: it comes from the file, whose entry matches
                                   // guarded on any database. The path is joined without a
                                   // separator, so dir must end with one.
                                   return "host=127.0.0.1 port=" + std::to_string(c.Port()) + " dbname=" + db +
                                          " user=guarded passfile=" + dir + "pgpass";
                               }},
                      FormCase{"Service", [](const TPgTestCluster&, const std::string&,
                                             const std::string&) { return std::string("service=doorlock"); }}),
    RowName);

// ---- Connection strings that reach no database: every operation logs why, once ----

struct TConnectionFailureCase {
    const char* name;
    // The connection string, given the test database's.
    std::function<std::string(TPgTestCluster&, const std::string& conninfo)> conninfo;
    // What each log line must contain (the rest names the host and port), CP936 as logged.
    std::string message;
};
inline void PrintTo(const TConnectionFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class PgConnectionFailureTest : public PgRecordManagerTest,
                                public ::testing::WithParamInterface<TConnectionFailureCase> {};

TEST_P(PgConnectionFailureTest, EachOperationLogsTheFailureOnce)
{
    const auto& c = GetParam();
    // Every operation below runs on this one manager, so each has to try to connect and report for
    // itself; an earlier failure must neither silence a later one nor be logged again.
    TTestManager manager(c.conninfo(cluster, conninfo), log.get());
    const TOperationLogs logs = RunEachOperation(manager);
    for (const auto& [what, lines] :
         {std::pair{"Open", logs.Open}, std::pair{"GetLastCheckInTime", logs.Read},
          std::pair{"UpdateLastCheckInTime", logs.Update}, std::pair{"AddRoom", logs.AddRoom},
          std::pair{"AddIssueCardRecord", logs.AddRecord}}) {
        // Has to be an ASSERT, since the next line reads lines[0].
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << what << ": " << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Connections, PgConnectionFailureTest,
    ::testing::Values(TConnectionFailureCase{"MalformedConnectionString",
                                             [](TPgTestCluster&, const std::string&) {
                                                 // The word port has no equals sign, so the string
                                                 // fails to parse and no server is contacted.
                                                 return std::string("host=127.0.0.1 port");
                                             },
                                             Utf8ToCp936(PgMalformedConnectionText)},
                      TConnectionFailureCase{"UnknownParameter",
                                             [](TPgTestCluster&, const std::string& c) { return c + " colour=blue"; },
                                             Utf8ToCp936(PgMalformedConnectionText)},
                      TConnectionFailureCase{"WrongPassword",
                                             [](TPgTestCluster& cluster, const std::string& c) {
                                                 // Where a keyword is repeated libpq uses the last
                                                 // one, so the appended user wins over one the
                                                 // cluster's string may hold.
                                                 return cluster.ConnInfo(c.substr(c.rfind('=') + 1)) +
                                                        " user=guarded password=wrong";
                                             },
                                             "password authentication failed for user \"guarded\""},
                      TConnectionFailureCase{"NothingListening",
                                             [](TPgTestCluster&, const std::string&) {
                                                 // Port 1 normally has no listener, so the attempt is
                                                 // refused at once and does not run into the
                                                 // time-out.
                                                 return std::string("host=127.0.0.1 port=1 dbname=x user=postgres");
                                             },
                                             "Connection refused"}),
    RowName);

// ---- A server that stops answering, and one that restarts ----

// Every server process frozen: the connection stays open and the socket accepts, but nothing
// answers. Each operation must give up within the bound with one log line, and the manager
// must work again once the server does.
TEST_F(PgRecordManagerTest, AFrozenServerCostsOneLinePerOperationWithinTheBound)
{
    TTestManager manager(conninfo, log.get());
    // Opens the connection and makes room 0101 before the freeze, so the operations below meet a
    // server that goes silent on an open connection.
    manager.UpdateLastCheckInTime("0101", Stay);
    TakeLog();

    cluster.Freeze();
    // The operations run in this order on the one manager, so each after the first also shows how
    // the manager copes with what the previous failure left behind.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"GetLastCheckInTime", [&] { EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0); }},
        {"UpdateLastCheckInTime", [&] { manager.UpdateLastCheckInTime("0101", LaterStay); }},
        {"AddRoom", [&] { manager.AddRoom("0102", Stay); }},
        {"AddIssueCardRecord", [&] { AddRecord(manager, "0101"); }},
    };
    for (const auto& [name, operation] : operations) {
        const auto start = Clock::now();
        operation();
        const auto waited = Clock::now() - start;
        // The wait is 3000 ms; the other 2000 ms allow for a loaded machine, yet a second full
        // wait within one operation would exceed the bound.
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
    // The system's TCP stack accepts the connection even though the processes are frozen, so the
    // attempt ends in a time-out and not in a refusal.
    EXPECT_NE(lines[0].find("timeout expired"), std::string::npos) << lines[0];
    cluster.Thaw();

    // The same manager goes on without being reopened, and the empty log below shows that
    // recovering costs no further line.
    manager.UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), LaterStay);
    AddRecord(manager, "0101");
    EXPECT_EQ(TakeLog(), Lines{});
    // Only the record added after the thaw: the one that failed during the freeze must not turn up
    // once the server wakes.
    EXPECT_EQ(TPgSide(conninfo).Count("select count(*) from T_IssueCardRecord"), 1);
}

TEST_F(PgRecordManagerTest, ARestartedServerIsUsedByTheNextOperation)
{
    TTestManager manager(conninfo, log.get());
    manager.UpdateLastCheckInTime("0101", Stay);
    TakeLog();

    cluster.Stop();
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), 0);
    AddRecord(manager, "0101");
    const Lines lines = TakeLog();
    // One line for the read and one for the added record.
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("Connection refused"), std::string::npos) << line;

    cluster.Start();
    // The time stored before the stop is still there, read over a new connection, as the old one
    // ended with the server.
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), Stay);
    AddRecord(manager, "0101");
    EXPECT_EQ(TakeLog(), Lines{});

    // A restart between two operations, while the connection sat idle, costs nothing.
    cluster.Stop();
    cluster.Start();
    // The manager still holds the connection of the server that was stopped; this write has to
    // find it dead, connect again and succeed without a log line.
    manager.UpdateLastCheckInTime("0101", LaterStay);
    EXPECT_EQ(manager.GetLastCheckInTime("0101"), LaterStay);
    EXPECT_EQ(TakeLog(), Lines{});
    // Of the two records added, the one sent while the server was down is lost and the one after
    // the start is stored.
    EXPECT_EQ(TPgSide(conninfo).Count("select count(*) from T_IssueCardRecord"), 1);
}

} // namespace

} // namespace doorlock

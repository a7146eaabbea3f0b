// doorlock-db-import: a station's Client.db copied into the shared database, each row once
// however often it runs, and nothing changed when it fails.
#include "tests/support/PgTestCluster.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace doorlock {

namespace {

using Lines = std::vector<std::string>;

struct ImportRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the import with the station's file and the given arguments after it (each quoted),
// standard input from the text, and the environment given before the command ("A=1 B=2 ").
ImportRun ImportWith(const TempDir& dir, const std::string& file, const std::vector<std::string>& arguments,
                     const std::string& input = {}, const std::string& environment = {})
{
    WriteFileBytes(dir.File("in"), input);
    std::string command = "env " + environment + std::string(DOORLOCK_DB_IMPORT) + " '" + file + "'";
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    command += " <" + dir.File("in") + " >" + dir.File("out") + " 2>" + dir.File("err");
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileBytes(dir.File("out")),
            ReadFileBytes(dir.File("err"))};
}

ImportRun Import(const TempDir& dir, const std::string& file, const std::string& conninfo)
{
    return ImportWith(dir, file, {conninfo});
}

void SqliteExec(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(message + " in: " + sql);
}

class PgImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        conninfo = cluster.CreateDatabase();
        SqliteExec(file, ReadFileBytes(DOORLOCK_SCHEMA_FILE));
        // Rooms with and without a time; records with awkward text, times in every form the
        // server reads, and two identical rows (a failed write repeated within a millisecond).
        SqliteExec(file, "insert into T_Room values ('0101', '2024-03-05 14:20:00.000'), ('0102', NULL), "
                         "('0103', ''), ('0104', '2024-03-01 12:00'), ('0105', '2024-03-09 08:00:00.000');"
                         "insert into T_IssueCardRecord values "
                         "('R1', '2024030514200101', '0101', 1, '2024-03-05 14:20:00.000', '2024-03-05 14:20:00.000',"
                         " '2024-03-07 12:00:00.000', 0, '张三', '2024-03-05 14:20:01.123'),"
                         "('', '0', '0101', 1, '2024-03-05 14:20:00.000', NULL, '', 1, 'O''Brien\\\t\n\r', "
                         "'2024-03-05T14:21'),"
                         "('', '0', '0101', 1, '2024-03-05 14:20:00.000', NULL, '', 1, 'O''Brien\\\t\n\r', "
                         "'2024-03-05T14:21'),"
                         "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    }

    TPgTestCluster& cluster = SharedCluster();
    TempDir dir;
    const std::string file = dir.File("Client.db");
    std::string conninfo;
};

// Every record, in no particular order: the import adds them as a set.
Lines AllRecords(TPgSide& side)
{
    Lines rows = side.Rows("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                           "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord");
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST_F(PgImportTest, ImportedTwiceGivesEachRowOnce)
{
    // Already in the shared database: one room older and one newer than this station's.
    TPgSide side(conninfo);
    side.Exec("insert into T_Room values ('0104', '2024-03-02 09:00'), ('0105', '2024-03-10 10:00')");

    const ImportRun first = Import(dir, file, conninfo);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "T_Room: 3 rows added\nT_IssueCardRecord: 4 rows added\n");
    EXPECT_EQ(first.err, "");
    const Lines rooms = {"0101|2024-03-05 14:20:00", "0102|null", "0103|null", "0104|2024-03-02 09:00:00",
                         "0105|2024-03-10 10:00:00"};
    Lines records = {
        "R1|2024030514200101|0101|1|2024-03-05 14:20:00|2024-03-05 14:20:00|2024-03-07 12:00:00|0|张三|2024-03-05 "
        "14:20:01.123",
        "|0|0101|1|2024-03-05 14:20:00|null|null|1|O'Brien\\\t\n\r|2024-03-05 14:21:00",
        "|0|0101|1|2024-03-05 14:20:00|null|null|1|O'Brien\\\t\n\r|2024-03-05 14:21:00",
        "null|null|null|null|null|null|null|null|null|null"};
    std::sort(records.begin(), records.end());
    EXPECT_EQ(side.Rows("select RoomNo, LastCheckInTime from T_Room order by RoomNo"), rooms);
    EXPECT_EQ(AllRecords(side), records);

    const ImportRun second = Import(dir, file, conninfo);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, "T_Room: 0 rows added\nT_IssueCardRecord: 0 rows added\n");
    EXPECT_EQ(side.Rows("select RoomNo, LastCheckInTime from T_Room order by RoomNo"), rooms);
    EXPECT_EQ(AllRecords(side), records);

    // A third identical record at the station is one more than the shared database holds.
    SqliteExec(file, "insert into T_IssueCardRecord select * from T_IssueCardRecord where CardNo = '0' limit 1");
    const ImportRun third = Import(dir, file, conninfo);
    EXPECT_EQ(third.out, "T_Room: 0 rows added\nT_IssueCardRecord: 1 rows added\n");
    EXPECT_EQ(side.Count("select count(*) from T_IssueCardRecord where CardNo = '0'"), 3);
}

// The connection string need not stand on the command line, where ps and the shell's history
// see it: standard input, libpq's PG* variables and a service file serve as well.
struct SourceCase {
    const char* name;
    // What the import gets as arguments, standard input and environment, from the test's
    // connection string (host, port, user and database of the throwaway server).
    std::function<void(const std::string& conninfo, const TempDir& dir, std::vector<std::string>& arguments,
                       std::string& input, std::string& environment)>
        prepare;
};

class PgImportSourceTest : public PgImportTest, public ::testing::WithParamInterface<SourceCase> {};

// "host=h port=p user=u dbname=d" as the environment variables libpq reads.
std::string PgEnvironment(const std::string& conninfo)
{
    std::string environment;
    std::istringstream words(conninfo);
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        const char* name = key == "host"   ? "PGHOST"
                           : key == "port" ? "PGPORT"
                           : key == "user" ? "PGUSER"
                                           : "PGDATABASE";
        environment += std::string(name) + "=" + value + " ";
    }
    return environment;
}

TEST_P(PgImportSourceTest, TakesTheConnectionFromIt)
{
    std::vector<std::string> arguments;
    std::string input, environment;
    GetParam().prepare(conninfo, dir, arguments, input, environment);
    const ImportRun run = ImportWith(dir, file, arguments, input, environment);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "T_Room: 5 rows added\nT_IssueCardRecord: 4 rows added\n");
    TPgSide side(conninfo);
    EXPECT_EQ(side.Count("select count(*) from T_IssueCardRecord"), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PgImportSourceTest,
    ::testing::Values(SourceCase{"Argument", [](const std::string& c, const TempDir&, std::vector<std::string>& a,
                                                std::string&, std::string&) { a = {c}; }},
                      SourceCase{"StandardInputLine",
                                 [](const std::string& c, const TempDir&, std::vector<std::string>& a, std::string& in,
                                    std::string&) {
                                     a = {"-"};
                                     in = c + "\r\nnot read\n";
                                 }},
                      SourceCase{"PgEnvironmentVariables",
                                 [](const std::string& c, const TempDir&, std::vector<std::string>&, std::string&,
                                    std::string& env) { env = PgEnvironment(c); }},
                      SourceCase{"ServiceFileNamedByTheEnvironment",
                                 [](const std::string& c, const TempDir& d, std::vector<std::string>&, std::string&,
                                    std::string& env) {
                                     std::string service = "[station]\n";
                                     std::istringstream words(c);
                                     for (std::string word; words >> word;)
                                         service += word + "\n";
                                     WriteFileBytes(d.File("pg_service.conf"), service);
                                     env = "PGSERVICEFILE=" + d.File("pg_service.conf") + " PGSERVICE=station ";
                                 }}),
    RowName);

TEST_F(PgImportTest, NoLineOnStandardInputExitsOne)
{
    const ImportRun run = ImportWith(dir, file, {"-"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "doorlock-db-import: no connection string on standard input\n");
    TPgSide side(conninfo);
    EXPECT_EQ(side.Count("select count(*) from T_Room"), 0);
}

struct FailureCase {
    const char* name;
    const char* sqliteSql;      // run on the station's file before the import
    const char* fileBytes;      // replaces the station's file when not null
    const char* conninfoSuffix; // added to the connection string
    const char* message;        // what standard error must contain
};

class PgImportFailureTest : public PgImportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PgImportFailureTest, ExitsOneAndChangesNothing)
{
    const auto& c = GetParam();
    if (*c.sqliteSql)
        SqliteExec(file, c.sqliteSql);
    if (c.fileBytes)
        WriteFileBytes(file, c.fileBytes);
    TPgSide side(conninfo);
    side.Exec("insert into T_Room values ('0101', '2020-01-01')");
    const ImportRun run = Import(dir, file, conninfo + c.conninfoSuffix);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(side.Rows("select RoomNo, LastCheckInTime from T_Room"), Lines{"0101|2020-01-01 00:00:00"});
    EXPECT_EQ(side.Count("select count(*) from T_IssueCardRecord"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PgImportFailureTest,
    ::testing::Values(
        // The last record is bad: the rooms and records before it must not stay either.
        FailureCase{"TimeTheServerCannotRead",
                    "insert into T_IssueCardRecord(RoomNo, OpratingTime) values ('0199', 'yesterday')", nullptr, "",
                    "'yesterday' is not a valid date and time"},
        FailureCase{"CardTypeNotANumber", "insert into T_IssueCardRecord(RoomNo, CardType) values ('0199', 'x')",
                    nullptr, "", "invalid input syntax for type integer"},
        FailureCase{"NotADatabase", "", "this is not a database, only some text of no use", "",
                    "file is not a database"},
        FailureCase{"MalformedConnectionString", "", nullptr, " port", PgMalformedConnectionText},
        FailureCase{"WrongPassword", "", nullptr, " user=guarded password=wrong", "password authentication failed"}),
    RowName);

} // namespace

} // namespace doorlock

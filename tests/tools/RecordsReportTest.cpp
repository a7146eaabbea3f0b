/*
 * Tests the records listing on two levels. The command line parser is called directly and its
 * message or parsed query compared; the built program is run through the shell against a temporary
 * database, with its output caught in files. The program tests share a fixture of three records
 * chosen around a day boundary, a room prefix and a guest name that looks like a formula. Status 0
 * covers an empty listing too, 1 stands for a database or an output that fails, and 2 for a bad
 * command line.
 */
#include "records/RecordCsvUnit.h"
#include "tools/doorlock-records/RecordsReportUnit.h"
#include "tests/support/RecordsTestDatabase.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>

namespace doorlock {
namespace {

struct TBadCommandLine {
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

class RecordsReportBadCommandLine : public ::testing::TestWithParam<TBadCommandLine> {};

// The parser reports by its return value: the reason for a refusal, or an empty string when the
// line is accepted.
TEST_P(RecordsReportBadCommandLine, IsRefusedWithItsReason)
{
    TRecordsCommandLine result;
    EXPECT_EQ(ParseRecordsCommandLine(GetParam().args, result), GetParam().message);
}

// A date must have the full YYYY-MM-DD form and exist in the calendar: 29 February is refused for
// 2023, and 30 February even for the leap year 2024.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordsReportBadCommandLine,
    ::testing::Values(
        TBadCommandLine{"February30",
                        {"--from", "2024-02-30"},
                        "--from: '2024-02-30' is not a date that exists (YYYY-MM-DD)"},
        TBadCommandLine{"Month13", {"--to", "2024-13-01"}, "--to: '2024-13-01' is not a date that exists (YYYY-MM-DD)"},
        TBadCommandLine{"NotLeapYear",
                        {"--to", "2023-02-29"},
                        "--to: '2023-02-29' is not a date that exists (YYYY-MM-DD)"},
        TBadCommandLine{"ShortForm",
                        {"--from", "2024-3-5"},
                        "--from: '2024-3-5' is not a date that exists (YYYY-MM-DD)"},
        TBadCommandLine{"WithTime",
                        {"--from", "2024-03-05 10:00"},
                        "--from: '2024-03-05 10:00' is not a date that exists (YYYY-MM-DD)"},
        TBadCommandLine{"LimitNotNumber", {"--limit", "ten"}, "--limit: 'ten' is not a number of records"},
        TBadCommandLine{"LimitNegative", {"--limit", "-1"}, "--limit: '-1' is not a number of records"},
        TBadCommandLine{"MissingValue", {"--room"}, "--room needs a value"},
        TBadCommandLine{"UnknownOption", {"--rooms", "01"}, "unknown option: --rooms"}),
    RowName);

TEST(RecordsReportCommandLine, ToIncludesItsWholeDayAndTextsBecomeCp936)
{
    TRecordsCommandLine result;
    ASSERT_EQ(ParseRecordsCommandLine({"--data-dir", "/x", "--room", "01%", "--from", "2024-03-05", "--to",
                                       "2024-03-06", "--guest", "张", "--csv", "--limit", "5"},
                                      result),
              "");
    EXPECT_EQ(result.DataDir, "/x");
    EXPECT_EQ(result.Query.RoomPrefix, "01%");
    EXPECT_TRUE(result.Query.HasFrom);
    EXPECT_EQ(result.Query.From, At(2024, 3, 5));
    EXPECT_TRUE(result.Query.HasTo);
    // The end of the range is exclusive, so --to 2024-03-06 becomes midnight of 7 March and takes
    // in the last millisecond of the 6th.
    EXPECT_EQ(result.Query.To, At(2024, 3, 7));
    // The guest text arrives as UTF-8 and is converted to CP936 for the query.
    EXPECT_EQ(result.Query.GuestText, Gbk("张"));
    EXPECT_TRUE(result.Csv);
    EXPECT_EQ(result.Limit, 5);
}

struct TRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built program with the arguments (each quoted for the shell), its standard output
// going to output (a file in dir when empty).
TRun RunReport(const TempDir& dir, const std::vector<std::string>& args, const std::string& output = "")
{
    // Single quotes make the shell pass blanks, percent signs and equals signs through untouched.
    // An argument must therefore not contain a single quote itself.
    std::string command = "'" + TestBinaryDirectory() + "doorlock-records'";
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    command += " >'" + (output.empty() ? dir.File("out.txt") : output) + "' 2>'" + dir.File("err.txt") + "'";
    // The shell hands on the program's exit code, and system returns it as a wait status that
    // still has to be unpacked.
    const int raw = std::system(command.c_str());
    TRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // With an output of its own choice the caller gets an empty out, and only the error text is
    // read back.
    if (output.empty())
        run.out = ReadFileBytes(dir.File("out.txt"));
    run.err = ReadFileBytes(dir.File("err.txt"));
    return run;
}

class RecordsReportProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // R1 falls on the last millisecond of 5 March and R2 on the first of 6 March, so a day
        // limit that is off by the smallest step moves one of them to the wrong side.
        db.Add({"R1", "0312", "张三", At(2024, 3, 5, 23, 59, 59, 999)});
        db.Add({"R2", "0312", "Smith, J", At(2024, 3, 6, 0, 0, 0, 0), true});
        // This record is the only one in a room outside the prefix 03, and its guest name starts
        // with an equals sign for the formula test.
        db.Add({"R3", "0401", "=cmd", At(2024, 3, 4, 8, 0, 0, 0)});
    }
    TRecordsDatabase db;
    // Separate from the database folder, so the caught output files never lie among the program's
    // data.
    TempDir out;
};

// Columns are aligned by display width, where a Chinese character takes two places: the two
// characters of R1's guest fill 4 of the 8 places that "Smith, J" needs, and 4 blanks plus the gap
// of 2 follow. Milliseconds are cut and not rounded, so 23:59:59.999 is shown as 23:59:59.
TEST_F(RecordsReportProgram, TableNewestFirstAligned)
{
    const TRun run = RunReport(out, {"--data-dir", db.Dir.Dir()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string expected = "操作时间             房号  客人姓名  入住时间             离店时间             "
                                 "卡起始时间           复制卡  卡号      登记号  CardType\n"
                                 "2024-03-06 00:00:00  0312  Smith, J  2024-03-05 18:00:00  2024-03-07 00:00:00  "
                                 "2024-03-05 12:00:00  是      12345678  R2      1\n"
                                 "2024-03-05 23:59:59  0312  张三      2024-03-05 17:59:59  2024-03-06 23:59:59  "
                                 "2024-03-05 11:59:59  否      12345678  R1      1\n"
                                 "2024-03-04 08:00:00  0401  =cmd      2024-03-04 02:00:00  2024-03-05 08:00:00  "
                                 "2024-03-03 20:00:00  否      12345678  R3      1\n";
    EXPECT_EQ(run.out, expected);
}

TEST_F(RecordsReportProgram, FiltersToIncludingItsDayAsCsv)
{
    // The date limit drops R2, which lies exactly on the next midnight, and the room prefix drops
    // R3; R1 remains although it is 1 ms short of that midnight.
    const TRun run = RunReport(out, {"--data-dir", db.Dir.Dir(), "--room", "03", "--to", "2024-03-05", "--csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The CSV form starts with a byte order mark and ends its lines with CR LF, unlike the table.
    EXPECT_EQ(run.out, std::string(Utf8Bom) +
                           "操作时间,房号,客人姓名,入住时间,离店时间,卡起始时间,复制卡,卡号,登记号,CardType\r\n"
                           "2024-03-05 23:59:59,0312,张三,2024-03-05 17:59:59,2024-03-06 23:59:59,"
                           "2024-03-05 11:59:59,否,12345678,R1,1\r\n");
}

TEST_F(RecordsReportProgram, CsvGuardsFormulasAndLimitCounts)
{
    const TRun run = RunReport(out, {"--data-dir", db.Dir.Dir(), "--csv", "--limit", "1", "--guest", "="});
    ASSERT_EQ(run.status, 0) << run.err;
    // The apostrophe put before the name keeps a spreadsheet from evaluating the cell as a
    // formula.
    EXPECT_NE(run.out.find(",'=cmd,"), std::string::npos) << run.out;
    // One newline for the heading and one for the single record that matches.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2);
}

TEST_F(RecordsReportProgram, FromAfterToIsEmptyNotAnError)
{
    // The range starts at midnight of 6 March and ends, exclusively, at the same moment, so it
    // holds nothing and only the heading is printed.
    const TRun run = RunReport(out, {"--data-dir", db.Dir.Dir(), "--from", "2024-03-06", "--to", "2024-03-05"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
}

TEST_F(RecordsReportProgram, BadDateExitsTwoWithTheReason)
{
    const TRun run = RunReport(out, {"--data-dir", db.Dir.Dir(), "--from", "2024-02-30"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("'2024-02-30' is not a date that exists"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// Output that cannot be written (a full disk) is a failure, also when it fails only as the
// last buffer is flushed, as with a listing this short.
TEST_F(RecordsReportProgram, OutputThatCannotBeWrittenExitsOne)
{
    // The CSV and the table listing are both tried.
    const std::vector<std::vector<std::string>> listings = {{"--csv"}, {"--limit", "10"}};
    for (const std::vector<std::string>& listing : listings) {
        SCOPED_TRACE(listing[0]);
        std::vector<std::string> args = {"--data-dir", db.Dir.Dir()};
        args.insert(args.end(), listing.begin(), listing.end());
        // Writing to /dev/full fails as on a full disk, whatever the permissions or free space of
        // the machine.
        const TRun run = RunReport(out, args, "/dev/full");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("could not be written"), std::string::npos) << run.err;
    }
}

// A CSV listing going to a file shows its progress on standard error only when that is a
// terminal: here a pseudo-terminal that script(1) makes, whose output is the file term.txt.
TEST_F(RecordsReportProgram, CsvShowsProgressOnlyOnATerminal)
{
    const std::string csv = out.File("records.csv");
    const std::string command =
        "'" + TestBinaryDirectory() + "doorlock-records' --data-dir '" + db.Dir.Dir() + "' --csv >'" + csv + "'";
    // The quoting is nested: the command has single quotes inside and stands in double quotes as
    // one argument of script. Its redirection belongs to the inner command, so the CSV goes to the
    // file while standard error stays on the pseudo-terminal. The option e makes script return the
    // program's own exit status, which the assertion below relies on.
    const std::string viaTerminal =
        "script -qec \"" + command + "\" /dev/null </dev/null >'" + out.File("term.txt") + "' 2>&1";
    ASSERT_EQ(std::system(viaTerminal.c_str()), 0);
    const std::string terminal = ReadFileBytes(out.File("term.txt"));
    EXPECT_NE(terminal.find("3 of 3 records (100%)"), std::string::npos) << terminal;
    const std::string written = ReadFileBytes(csv);
    // The heading and three records; the progress text must not have found its way into the file.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4);

    // The counterpart: here standard error is a plain file, so nothing may be written to it.
    const TRun run = RunReport(out, {"--data-dir", db.Dir.Dir(), "--csv"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4);
}

TEST(RecordsReportProgramFailure, MissingDatabaseExitsOneWithTheReason)
{
    TempDir dir;
    TempDir out;
    // The data folder is empty, so the message has to name the database file that is missing.
    const TRun run = RunReport(out, {"--data-dir", dir.Dir()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Client.db"), std::string::npos) << run.err;
}

TEST(RecordsReportProgramFailure, DatabaseWithoutRecordsTableExitsOne)
{
    TempDir dir;
    TempDir out;
    // The file is a valid database with some other table, so the failure comes from the query and
    // not from opening it.
    SqliteExec(dir.File("Client.db"), "create table T_Room(RoomNo text, LastCheckInTime text);");
    const TRun run = RunReport(out, {"--data-dir", dir.Dir(), "--csv"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no such table: T_IssueCardRecord"), std::string::npos) << run.err;
}

TEST(RecordsReportProgramFailure, DatabaseUrlInOptionIniIsUsed)
{
    TempDir dir;
    TempDir out;
    // A server that cannot exist: the failure names the connection, not Client.db.
    WriteFileBytes(dir.File("Option.ini"), "[DoorlockOption]\nDatabaseUrl=host=/nonexistent-socket-dir dbname=x\n");
    // The configured value contains equals signs of its own, so just the first one on the line may
    // end the key.
    const TRun run = RunReport(out, {"--data-dir", dir.Dir()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("nonexistent-socket-dir"), std::string::npos) << run.err;
}

} // namespace
} // namespace doorlock

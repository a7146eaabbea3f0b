/*
 * Checks how issue card records become CSV text, from one cell up to a finished file. The cell
 * cases call the escaping function directly, while the file tests fill a temporary database,
 * export it and read the bytes back. A small parser undoes the CSV quoting, so rows are compared
 * as values and not as raw text. The failure tests expect a message and no new file, whether the
 * folder, the database or a stop request ends the export. The last test writes to a stream and
 * checks the record limit across page borders.
 */
#include "records/postgres/RecordStoreFactoryUnit.h"
#include "records/RecordCsvUnit.h"
#include "tests/support/RecordsTestDatabase.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stop_token>

namespace doorlock {
namespace {

struct TCellCase {
    const char* name;
    std::string value;
    std::string expected;
};

class CsvCellCases : public ::testing::TestWithParam<TCellCase> {};

TEST_P(CsvCellCases, WritesTheCellSafely)
{
    EXPECT_EQ(CsvCell(GetParam().value), GetParam().expected);
}

// A leading =, +, -, @, tab or carriage return gets an apostrophe in front, so a spreadsheet takes
// the cell as text. Quoting comes after that: =A1,B1 becomes '=A1,B1 and is then put in quotes for
// its comma. Only the first character counts for the apostrophe, so a=b stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvCellCases,
    ::testing::Values(TCellCase{"Plain", "0312", "0312"}, TCellCase{"Empty", "", ""},
                      TCellCase{"Chinese", "张三", "张三"}, TCellCase{"Comma", "a,b", "\"a,b\""},
                      TCellCase{"Quotes", "say \"hi\"", "\"say \"\"hi\"\"\""},
                      TCellCase{"LineFeed", "a\nb", "\"a\nb\""}, TCellCase{"CrLf", "a\r\nb", "\"a\r\nb\""},
                      TCellCase{"Formula", "=1+2", "'=1+2"}, TCellCase{"Plus", "+86", "'+86"},
                      TCellCase{"Minus", "-1", "'-1"}, TCellCase{"At", "@SUM(A1)", "'@SUM(A1)"},
                      TCellCase{"Tab", "\tx", "'\tx"}, TCellCase{"LeadingCrIsQuotedToo", "\rx", "\"'\rx\""},
                      TCellCase{"FormulaWithComma", "=A1,B1", "\"'=A1,B1\""}, TCellCase{"EqualsInside", "a=b", "a=b"},
                      TCellCase{"Apostrophe", "'quoted'", "'quoted'"}),
    RowName);

// Splits RFC 4180 text into rows of cells, as a spreadsheet reads it.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text)
{
    // Starting with one row that holds one empty cell keeps rows.back().back() valid from the
    // first character on.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote is one literal quote; the second is skipped so that it
            // does not close the cell.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                rows.back().back() += '"';
                ++i;
            } else if (c == '"')
                quoted = false;
            else
                rows.back().back() += c;
        } else if (c == '"')
            quoted = true;
        else if (c == ',')
            rows.back().emplace_back();
        else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // Outside quotes a CR LF pair ends the row, and the new row gets its first empty cell;
            // a CR without LF stays in the cell.
            ++i;
            rows.emplace_back(1);
        } else
            rows.back().back() += c;
    }
    // The CR LF after the last record opened one more row with a single empty cell, which is not a
    // record.
    if (rows.back().size() == 1 && rows.back()[0].empty())
        rows.pop_back();
    return rows;
}

TEST(RecordCsvFile, NastyValuesRoundTripThroughTheFile)
{
    TRecordsDatabase db;
    // "镕" and "玥" are GBK-only characters (outside GB2312): they must survive CP936.
    const std::vector<std::string> names = {"王镕玥", "a,b", "say \"hi\"", "line\r\nbreak", "=HYPERLINK(\"x\")", "-5"};
    // The minute rises with i, so names[0] is the oldest record; it is also the one marked as a
    // copy.
    for (size_t i = 0; i < names.size(); ++i)
        db.Add({"R" + std::to_string(i), "0312", names[i], At(2024, 3, 5, 10, static_cast<int>(i)), i == 0});
    const std::string file = db.Dir.File("out.csv");
    std::string error;
    ASSERT_TRUE(ExportRecordsCsvFile(*db.Manager, nullptr, {}, file, error)) << error;
    const std::string text = ReadFileBytes(file);
    ASSERT_EQ(text.rfind(Utf8Bom, 0), 0u);
    const auto rows = ParseCsv(text.substr(3));
    ASSERT_EQ(rows.size(), names.size() + 1);
    EXPECT_EQ(rows[0], RecordColumnNames());
    // Newest first turns the order of names round. The apostrophes before -5 and =HYPERLINK are
    // part of the cell's text, so the parser keeps them.
    const std::vector<std::string> expectedNames = {"'-5",   "'=HYPERLINK(\"x\")", "line\r\nbreak", "say \"hi\"", "a,b",
                                                    "王镕玥"};
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), RecordColumnNames().size()) << i;
        EXPECT_EQ(rows[i][2], expectedNames[i - 1]);
    }
    // The first record added is the last row: the copy card, with its times.
    const std::vector<std::string> last = {"2024-03-05 10:00:00",
                                           "0312",
                                           "王镕玥",
                                           "2024-03-05 04:00:00",
                                           "2024-03-06 10:00:00",
                                           "2024-03-04 22:00:00",
                                           "是",
                                           "12345678",
                                           "R0",
                                           "1"};
    EXPECT_EQ(rows.back(), last);
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
}

TEST(RecordCsvFile, FolderThatCannotBeWrittenLeavesNothing)
{
    TRecordsDatabase db;
    db.Add({"R", "0312", "x", At(2024, 3, 5)});
    // A "folder" that is a file: not writable even for root.
    const std::string notAFolder = db.Dir.File("plain");
    WriteFileBytes(notAFolder, "x");
    std::string error;
    EXPECT_FALSE(ExportRecordsCsvFile(*db.Manager, nullptr, {}, notAFolder + "/out.csv", error));
    EXPECT_NE(error.find("out.csv"), std::string::npos) << error;
    // Searching by part of the name also finds a leftover such as out.csv.part.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(db.Dir.Dir()))
        EXPECT_EQ(entry.path().filename().string().find("out.csv"), std::string::npos) << entry.path();
    EXPECT_EQ(ReadFileBytes(notAFolder), "x");
}

TEST(RecordCsvFile, DatabaseFailureLeavesNoFileAndKeepsAnOldOne)
{
    TempDir dir;
    const std::string dbFile = dir.File("Client.db");
    SqliteExec(dbFile, "create table T_Room(RoomNo text, LastCheckInTime text);");
    TDoorlockRecordManager manager(MakeRecordStore(dbFile), nullptr);
    const std::string file = dir.File("out.csv");
    WriteFileBytes(file, "old");
    std::string error;
    EXPECT_FALSE(ExportRecordsCsvFile(manager, nullptr, {}, file, error));
    EXPECT_NE(error.find("T_IssueCardRecord"), std::string::npos) << error;
    EXPECT_EQ(ReadFileBytes(file), "old");
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
}

TEST(RecordCsvFile, AStoppedExportLeavesNoFileAndKeepsAnOldOne)
{
    TRecordsDatabase db;
    db.Add({"R", "0312", "x", At(2024, 3, 5)});
    const std::string file = db.Dir.File("out.csv");
    WriteFileBytes(file, "old");
    std::stop_source stop;
    // Stopping before the call makes the outcome independent of how fast the export runs.
    stop.request_stop();
    std::string error;
    EXPECT_FALSE(ExportRecordsCsvFile(*db.Manager, nullptr, {}, file, error, stop.get_token()));
    EXPECT_EQ(error, ExportStoppedText);
    EXPECT_EQ(ReadFileBytes(file), "old");
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
}

TEST(RecordCsvLimit, StopsAtTheLimitAcrossPages)
{
    TRecordsDatabase db;
    // Written in one transaction: a commit per record would take seconds.
    std::string sql = "begin;";
    // Ids rise with the time, one second apart, and the five extra records force a second page.
    for (int i = 0; i < RecordScanPage + 5; ++i)
        sql += "insert into T_IssueCardRecord(RegisterId, RoomNo, OpratingTime) values('" + std::to_string(i) +
               "', '0101', '" + FormatStoredDateTime(At(2024, 3, 5) + i / 86400.0) + "');";
    SqliteExec(db.File, sql + "commit;");
    // RecordScanPage + 1 ends one record into the second page, and -1 means no limit.
    for (const int64_t limit : {int64_t{3}, int64_t{RecordScanPage + 1}, int64_t{-1}}) {
        std::ostringstream out;
        std::string error;
        ASSERT_TRUE(WriteRecordsCsv(*db.Manager, nullptr, {}, limit, out, error)) << error;
        const auto rows = ParseCsv(out.str().substr(3));
        const int64_t expected = limit < 0 ? RecordScanPage + 5 : limit;
        ASSERT_EQ(static_cast<int64_t>(rows.size()), expected + 1) << limit;
        // Column 8 is the RegisterId. The newest is RecordScanPage + 4; with a limit of 3 the last
        // one written is RecordScanPage + 2, and without a limit it is 0.
        EXPECT_EQ(rows[1][8], std::to_string(RecordScanPage + 4));
        EXPECT_EQ(rows.back()[8], std::to_string(RecordScanPage + 5 - expected));
    }
}

} // namespace
} // namespace doorlock

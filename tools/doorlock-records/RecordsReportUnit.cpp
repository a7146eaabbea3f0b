/*
 * Turns a command line into a record query, runs it on the data folder's database and prints what
 * it finds. RunRecordsReport has three ways to do so: CSV with progress, plain CSV, and a table,
 * which needs all its records in memory because the column widths depend on every row. Query texts
 * go from UTF-8 to CP936 on the way in, and error texts go back on the way out. The exit status is
 * settled only after the output has been flushed.
 */
#include "records/postgres/RecordStoreFactoryUnit.h"
#include "tools/doorlock-records/RecordsReportUnit.h"

#include "platform/CodePageUnit.h"
#include "config/OptionUnit.h"
#include "platform/ProgramDirUnit.h"
#include "records/RecordCsvUnit.h"
#include "records/ExportProgressUnit.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>

namespace doorlock {

namespace {

const char* const Usage =
    "usage: doorlock-records [--data-dir DIR] [--room PREFIX] [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "                        [--guest TEXT] [--csv] [--limit N]\n";

bool ParseLimit(const std::string& text, int64_t& limit)
{
    // Eighteen digits at most keep the value below the int64_t limit of about 9.2e18, so stoll
    // cannot throw. Signs are refused, so -1, which stands for no limit, cannot be typed; 0 is
    // accepted.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return false;
    limit = std::stoll(text);
    return true;
}

// Columns a UTF-8 text takes in a terminal: East Asian characters take two.
size_t DisplayWidth(const std::string& utf8)
{
    size_t width = 0;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // The lead byte alone gives the length of the sequence. A letter followed by one Chinese
        // character is 1 + 3 bytes and comes to 1 + 2 = 3 columns; a two-byte letter such as é
        // counts as one.
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        width += length >= 3 ? 2 : 1;
        i += length;
    }
    return width;
}

} // namespace

// Only the fields of options that were given are set, so result must arrive with its defaults. A
// repeated option overrides the earlier one, and after an error result may be partly filled.
std::string ParseRecordsCommandLine(const std::vector<std::string>& args, TRecordsCommandLine& result)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--csv") {
            result.Csv = true;
            continue;
        }
        if (option == "--help" || option == "-h") {
            result.Help = true;
            continue;
        }
        // Names are checked before the value is asked for, so a mistyped last option is reported
        // as unknown. It also means that the final else below can only be --from or --to.
        if (option != "--data-dir" && option != "--room" && option != "--from" && option != "--to" &&
            option != "--guest" && option != "--limit")
            return "unknown option: " + option;
        if (i + 1 >= args.size())
            return option + " needs a value";
        const std::string& value = args[++i];
        if (option == "--data-dir") {
            result.DataDir = value;
        } else if (option == "--room") {
            result.Query.RoomPrefix = Utf8ToCp936(value);
        } else if (option == "--guest") {
            result.Query.GuestText = Utf8ToCp936(value);
        } else if (option == "--limit") {
            if (!ParseLimit(value, result.Limit))
                return "--limit: '" + value + "' is not a number of records";
        } else {
            TDateTime day = 0;
            if (!ParseIsoDay(value, day))
                return option + ": '" + value + "' is not a date that exists (YYYY-MM-DD)";
            if (option == "--from") {
                result.Query.HasFrom = true;
                result.Query.From = day;
            } else {
                result.Query.HasTo = true;
                // A day is 1 in TDateTime: --to 2024-03-31 gives the start of 1 April.
                result.Query.To = day + 1;
            }
        }
    }
    return {};
}

std::string FormatRecordsTable(const std::vector<TIssueCardRecord>& records)
{
    std::vector<std::vector<std::string>> rows;
    rows.reserve(records.size() + 1);
    // The header is a row like the others, so it counts for the widths, and rows[0] exists even
    // without records.
    rows.push_back(RecordColumnNames());
    for (const TIssueCardRecord& record : records)
        rows.push_back(RecordCells(record));
    // Sized by the header: a record must not have more cells than there are column names.
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            if (c > 0)
                line += "  ";
            line += row[c];
            // Padding is counted in columns, not bytes: in a column 4 wide, "101" gets one space
            // and two Chinese characters get none. The width is the column's maximum, so the
            // subtraction never goes below zero.
            line.append(widths[c] - DisplayWidth(row[c]), ' ');
        }
        // For a line of nothing but spaces the search gives npos, and npos + 1 wraps to 0, which
        // clears the line.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

int RunRecordsReport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress)
{
    TRecordsCommandLine commandLine;
    if (const std::string problem = ParseRecordsCommandLine(args, commandLine); !problem.empty()) {
        err << "doorlock-records: " << problem << "\n" << Usage;
        return RecordsReportUsageError;
    }
    if (commandLine.Help) {
        out << Usage;
        return RecordsReportOk;
    }
    const std::string dir = DataDirectory(commandLine.DataDir);
    TOption option(dir + "Option.ini");
    option.Load();
    // No log: the report must not write into the server's log.
    TDoorlockRecordManager manager(MakeRecordStore(dir + "Client.db", option.DatabaseUrl), nullptr);
    std::string error;
    bool ok = false;
    if (commandLine.Csv && progress) {
        // A negative count means that the query failed; the export is then skipped and error is
        // reported at the end.
        int64_t total = manager.CountIssueCardRecords(commandLine.Query, &error);
        ok = total >= 0;
        if (ok) {
            // With 5000 matches and --limit 200 the progress runs to 200; a negative limit leaves
            // the count as it is.
            if (commandLine.Limit >= 0)
                total = std::min(total, commandLine.Limit);
            TExportProgressMeter meter(total, std::chrono::milliseconds(200));
            // The carriage return goes back to the start of the line so that the next figures
            // overwrite it; without a newline the flush is what makes them appear.
            const auto show = [&err, &meter] { err << "\r" << ExportProgressLine(meter.Figures()) << std::flush; };
            ok = WriteRecordsCsv(manager, nullptr, commandLine.Query, commandLine.Limit, out, error, {},
                                 DefaultRecordWords(), [&meter, &show] {
                                     if (meter.Count())
                                         show();
                                 });
            // Shows the last figures even if the final Count asked for no redraw. The newline
            // keeps a following error message off the progress line.
            show();
            err << "\n";
        }
    } else if (commandLine.Csv) {
        ok = WriteRecordsCsv(manager, nullptr, commandLine.Query, commandLine.Limit, out, error);
    } else {
        std::vector<TIssueCardRecord> records;
        ok = ScanIssueCardRecords(
            manager, nullptr, commandLine.Query, commandLine.Limit,
            [&records](const TIssueCardRecord& record) {
                records.push_back(record);
                return true;
            },
            error);
        // No part of the table is printed after a failed scan.
        if (ok)
            out << FormatRecordsTable(records);
    }
    // A full disk or a closed pipe shows only here, at the latest when the buffer is flushed:
    // a listing cut short must not look like a whole one.
    out.flush();
    // Tested before ok, so when both output and database fail only the output is reported. A
    // stream that failed earlier is still in that state here.
    if (!out) {
        err << "doorlock-records: the output could not be written in full\n";
        return RecordsReportDatabaseError;
    }
    if (!ok) {
        err << "doorlock-records: " << Cp936ToUtf8(error) << "\n";
        return RecordsReportDatabaseError;
    }
    return RecordsReportOk;
}

} // namespace doorlock

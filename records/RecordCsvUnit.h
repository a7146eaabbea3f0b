#pragma once
// The card records as text: the columns every listing shows (the window, the report, the
// CSV), CSV lines a spreadsheet opens safely, and the whole listing of a query read a page
// at a time.
#include "records/DoorlockRecordManagerUnit.h"

#include <functional>
#include <iosfwd>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace doorlock {

// The UTF-8 byte-order mark that makes spreadsheet programs read the file as UTF-8.
inline constexpr const char* Utf8Bom = "\xEF\xBB\xBF";

// "YYYY-MM-DD HH:MM:SS"; the empty text for a time not known (0).
std::string FormatRecordTime(TDateTime value);

// The column titles and one record's cells, in the same order, as UTF-8.
const std::vector<std::string>& RecordColumnNames();

// The words of a listing (UTF-8): its column titles and the copy column's two values. The
// windows give their own in the language chosen; the report keeps the defaults.
struct TRecordWords {
    std::vector<std::string> Columns;
    std::string Yes;
    std::string No;
};
// RecordColumnNames, "是" and "否".
const TRecordWords& DefaultRecordWords();

std::vector<std::string> RecordCells(const TIssueCardRecord& record, const TRecordWords& words = DefaultRecordWords());

// One CSV cell (RFC 4180): a text beginning with "=", "+", "-", "@", tab or CR gets a "'"
// in front so that no spreadsheet takes it for a formula; a text with a quote, comma, CR or
// LF is quoted, its quotes doubled.
std::string CsvCell(const std::string& utf8);
// The cells joined by commas, ended by CRLF.
std::string CsvLine(const std::vector<std::string>& cells);

// How many records one page of a long listing reads (one statement under the lock).
constexpr int RecordScanPage = 2000;

// Calls each for the records of the query, newest first, at most limit of them (all when
// limit < 0), reading a page per statement and holding lock (when given) only around it.
// each returns false to stop. Returns false with the database's message (CP936) in error
// when a page could not be read. A stop requested through stop ends the listing before the
// next record or statement: false, error left as it was.
bool ScanIssueCardRecords(TDoorlockRecordManager& manager, std::mutex* lock, const TRecordQuery& query, int64_t limit,
                          const std::function<bool(const TIssueCardRecord&)>& each, std::string& error,
                          std::stop_token stop = {});

// Told after each record written (progress meters).
using TRecordWritten = std::function<void()>;

// The BOM, the header row and a row per record; stops early as ScanIssueCardRecords does.
bool WriteRecordsCsv(TDoorlockRecordManager& manager, std::mutex* lock, const TRecordQuery& query, int64_t limit,
                     std::ostream& out, std::string& error, std::stop_token stop = {},
                     const TRecordWords& words = DefaultRecordWords(), const TRecordWritten& written = {});

// What ExportRecordsCsvFile's error says when it was stopped (UTF-8).
inline constexpr const char* ExportStoppedText = "导出已取消";

// Writes every matching record to the file: into a temporary file beside it, renamed over it
// at the end, so that a failure leaves no half-written file. error (UTF-8) says why it failed.
// A stop requested through stop (the records window closing) ends the export within a record
// or a statement; the temporary file is removed, the file is left as it was, and error is
// ExportStoppedText.
bool ExportRecordsCsvFile(TDoorlockRecordManager& manager, std::mutex* lock, const TRecordQuery& query,
                          const std::string& fileName, std::string& error, std::stop_token stop = {},
                          const TRecordWords& words = DefaultRecordWords(), const TRecordWritten& written = {});

} // namespace doorlock

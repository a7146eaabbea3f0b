/*
 * Turns card records into CSV text and streams the result of a query to a file.
 * ExportRecordsCsvFile opens a temporary file and calls WriteRecordsCsv, which writes the header
 * and gives ScanIssueCardRecords a callback that writes one row. The scan reads pages through the
 * manager and fetches the next page in the background while the callback works through the current
 * one. The caller's mutex is held around a page's query and not while rows are written.
 */
#include "records/RecordCsvUnit.h"

#include "platform/CodePageUnit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <unistd.h>

namespace doorlock {

std::string FormatRecordTime(TDateTime value)
{
    return value == 0 ? std::string() : FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

const std::vector<std::string>& RecordColumnNames()
{
    static const std::vector<std::string> names = {"操作时间",   "房号",   "客人姓名", "入住时间", "离店时间",
                                                   "卡起始时间", "复制卡", "卡号",     "登记号",   "CardType"};
    return names;
}

// The static lives until the program ends, so default arguments can bind a reference to it.
const TRecordWords& DefaultRecordWords()
{
    static const TRecordWords words = {RecordColumnNames(), "是", "否"};
    return words;
}

std::vector<std::string> RecordCells(const TIssueCardRecord& r, const TRecordWords& words)
{
    // The order must match RecordColumnNames: titles and cells are paired by position alone.
    return {FormatRecordTime(r.OpratingTime), Cp936ToUtf8(r.RoomNo),
            Cp936ToUtf8(r.GuestName),         FormatRecordTime(r.CheckInTime),
            FormatRecordTime(r.CheckOutTime), FormatRecordTime(r.LastCheckInTime),
            r.IsCopy ? words.Yes : words.No,  Cp936ToUtf8(r.CardNo),
            Cp936ToUtf8(r.RegisterId),        std::to_string(r.CardType)};
}

std::string CsvCell(const std::string& utf8)
{
    std::string text = utf8;
    // This runs before the quoting test, so the apostrophe ends up inside the quotes: =A1,"x"
    // becomes "'=A1,""x""".
    if (!text.empty() && std::strchr("=+-@\t\r", text.front()) != nullptr)
        text.insert(0, 1, '\'');
    if (text.find_first_of("\",\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string CsvLine(const std::vector<std::string>& cells)
{
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            line += ',';
        line += CsvCell(cells[i]);
    }
    line += "\r\n";
    return line;
}

bool ScanIssueCardRecords(TDoorlockRecordManager& manager, std::mutex* lock, const TRecordQuery& query, int64_t limit,
                          const std::function<bool(const TIssueCardRecord&)>& each, std::string& error,
                          std::stop_token stop)
{
    // One page: the statement under the lock, or nothing when a stop was asked, also after the
    // wait for the lock, which a long card request may make long.
    const auto read = [&](std::optional<TRecordPosition> after, int size) -> std::optional<TRecordPage> {
        std::unique_lock<std::mutex> guard;
        if (lock)
            guard = std::unique_lock<std::mutex>(*lock);
        if (stop.stop_requested())
            return std::nullopt;
        return manager.QueryIssueCardRecords(query, after ? &*after : nullptr, size);
    };
    // A limit of 4500 is read as pages of 2000, 2000 and 500; a negative limit asks for full pages
    // throughout.
    const auto pageSize = [limit](int64_t left) {
        return limit < 0 || left > RecordScanPage ? RecordScanPage : static_cast<int>(left);
    };

    int64_t left = limit;
    int size = pageSize(left);
    std::optional<TRecordPage> page = read(std::nullopt, size);
    for (;;) {
        if (!page)
            return false;
        if (!page->Ok) {
            error = page->Error;
            return false;
        }
        left -= static_cast<int64_t>(page->Records.size());
        // A short page is the end of the listing. Without a limit, exactly 2000 matches cost a
        // second query, which returns an empty page.
        const bool more = page->Records.size() == static_cast<size_t>(size) && (limit < 0 || left > 0);
        // The next page is read while this one is handed out, so that the database's time and
        // ours overlap. Both hold the manager in turn, never at once: the next statement starts
        // only once this page's rows are all in memory. (When no thread can be started, the
        // read runs when its result is asked for.)
        std::future<std::optional<TRecordPage>> next;
        if (more) {
            size = pageSize(left);
            // The read uses this call's locals by reference. If the loop below returns early, the
            // destructor of next waits for a read already running, so those locals outlive it; a
            // deferred read is dropped without running.
            next = std::async(std::launch::async | std::launch::deferred, read, page->Next, size);
        }
        for (const TIssueCardRecord& record : page->Records) {
            if (stop.stop_requested())
                return false;
            // Ending by the callback counts as success, so true does not prove that the whole
            // listing was handed out.
            if (!each(record))
                return true;
        }
        if (!more)
            return true;
        // Waits for the background read. If that read failed, the error is reported after the
        // current page's rows have been handed out.
        page = next.get();
    }
}

bool WriteRecordsCsv(TDoorlockRecordManager& manager, std::mutex* lock, const TRecordQuery& query, int64_t limit,
                     std::ostream& out, std::string& error, std::stop_token stop, const TRecordWords& words,
                     const TRecordWritten& written)
{
    out << Utf8Bom << CsvLine(words.Columns);
    return ScanIssueCardRecords(
        manager, lock, query, limit,
        [&out, &words, &written](const TIssueCardRecord& record) {
            out << CsvLine(RecordCells(record, words));
            if (written)
                written();
            // A stream that fails here ends the scan with true; ExportRecordsCsvFile finds the
            // failure when it flushes.
            return static_cast<bool>(out);
        },
        error, stop);
}

bool ExportRecordsCsvFile(TDoorlockRecordManager& manager, std::mutex* lock, const TRecordQuery& query,
                          const std::string& fileName, std::string& error, std::stop_token stop,
                          const TRecordWords& words, const TRecordWritten& written)
{
    const std::string part = fileName + ".part";
    bool ok = false;
    {
        // The enclosing block closes the stream before the file is renamed or removed.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = std::strerror(errno) + (": " + fileName);
            return false;
        }
        std::string databaseError;
        ok = WriteRecordsCsv(manager, lock, query, -1, out, databaseError, stop, words, written);
        // A stopped scan also returns false but leaves databaseError empty, so the stop is tested
        // first.
        if (!ok && stop.stop_requested())
            error = ExportStoppedText;
        else if (!ok)
            error = Cp936ToUtf8(databaseError);
        else if (!out.flush()) {
            ok = false;
            error = "cannot write " + part;
        }
    }
    // rename replaces an existing file in one step, so a reader finds the old listing or the new
    // one.
    if (ok && std::rename(part.c_str(), fileName.c_str()) != 0) {
        ok = false;
        error = std::strerror(errno) + (": " + fileName);
    }
    if (!ok)
        ::unlink(part.c_str());
    return ok;
}

} // namespace doorlock

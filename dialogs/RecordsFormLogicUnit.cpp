/*
 * Checks the typed filter fields and turns them into a record query, and words the count label.
 * BuildRecordsQuery takes each field through Trimmed, and the dates through ParseDay too; an empty
 * date leaves its HasFrom or HasTo flag unset.
 */
#include "RecordsFormLogicUnit.h"

#include "CodePageUnit.h"
#include "DateTimeUnit.h"

#include <cctype>

namespace doorlock {

namespace {

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Exactly "YYYY-MM-DD" naming a day that exists.
bool ParseDay(const std::string& text, TDateTime& day)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    // With digits assured here, stoi cannot throw below, and a sign or blank as in "+024" is
    // refused.
    for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int dayOfMonth = std::stoi(text.substr(8, 2));
    // Digits alone would let 2023-02-29 through to EncodeDate.
    if (!IsValidDate(year, month, dayOfMonth))
        return false;
    day = EncodeDate(year, month, dayOfMonth);
    return true;
}

} // namespace

std::string BuildRecordsQuery(const TRecordsFilterText& fields, TRecordQuery& query)
{
    // Filled apart and copied out at the end, so a bad date leaves the caller's query unchanged.
    TRecordQuery result;
    result.RoomPrefix = Utf8ToCp936(Trimmed(fields.Room));
    result.GuestText = Utf8ToCp936(Trimmed(fields.Guest));
    const std::string from = Trimmed(fields.From);
    if (!from.empty()) {
        if (!ParseDay(from, result.From))
            return "起始日期“" + from + "”不是存在的日期(YYYY-MM-DD)";
        result.HasFrom = true;
    }
    const std::string to = Trimmed(fields.To);
    if (!to.empty()) {
        TDateTime day = 0;
        if (!ParseDay(to, day))
            return "截止日期“" + to + "”不是存在的日期(YYYY-MM-DD)";
        // The whole of the last day counts.
        result.HasTo = true;
        // An end date of 2024-05-31 becomes 2024-06-01 00:00.
        result.To = day + 1;
    }
    query = result;
    return {};
}

std::string RecordsCountText(int64_t count)
{
    return "共 " + std::to_string(count) + " 条记录";
}

} // namespace doorlock

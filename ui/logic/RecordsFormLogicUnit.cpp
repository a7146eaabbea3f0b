/*
 * Typed filter fields are trimmed, converted and checked in turn, From before To, and the first
 * date that fails ends the work.
 */
#include "ui/logic/RecordsFormLogicUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"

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

} // namespace

TRecordsFilterProblem BuildRecordsQuery(const TRecordsFilterText& fields, TRecordQuery& query)
{
    // Filled apart from query, so a bad To after a good From leaves the caller's query untouched.
    TRecordQuery result;
    result.RoomPrefix = Utf8ToCp936(Trimmed(fields.Room));
    result.GuestText = Utf8ToCp936(Trimmed(fields.Guest));
    const std::string from = Trimmed(fields.From);
    // An empty date leaves its Has flag unset, which keeps that end of the range open.
    if (!from.empty()) {
        if (!ParseIsoDay(from, result.From))
            return {TRecordsFilterProblem::TField::From, from};
        result.HasFrom = true;
    }
    const std::string to = Trimmed(fields.To);
    if (!to.empty()) {
        TDateTime day = 0;
        if (!ParseIsoDay(to, day))
            return {TRecordsFilterProblem::TField::To, to};
        // The whole of the last day counts.
        result.HasTo = true;
        // For 2024-05-31 this stores 2024-06-01, since one day is 1 in a TDateTime.
        result.To = day + 1;
    }
    query = result;
    return {};
}

} // namespace doorlock

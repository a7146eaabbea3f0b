#pragma once
// What the card records window decides without a window: its filter fields turned into a
// record query. The window words what it shows in the language chosen.
#include "records/DoorlockRecordManagerUnit.h"

#include <cstdint>
#include <string>

namespace doorlock {

// The filter fields as typed (UTF-8). The dates are "YYYY-MM-DD" or empty (open).
struct TRecordsFilterText {
    std::string Room;
    std::string From;
    std::string To;
    std::string Guest;
};

// A date field that does not hold a day that exists, and what it holds (trimmed, UTF-8).
struct TRecordsFilterProblem {
    enum class TField { None, From, To };
    TField Field = TField::None;
    std::string Text;
};

// Fills query from the fields: texts trimmed and turned into CP936, the end date counting
// its whole day. Returns a problem whose Field is None, or the date that is wrong (query is
// then left as it was).
TRecordsFilterProblem BuildRecordsQuery(const TRecordsFilterText& fields, TRecordQuery& query);

} // namespace doorlock

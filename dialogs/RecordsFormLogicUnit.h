#pragma once
// What the card records window decides without a window: its filter fields turned into a
// record query, and the text of its count label.
#include "storage/DoorlockRecordManagerUnit.h"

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

// Fills query from the fields: texts trimmed and turned into CP936, the end date counting
// its whole day. Returns the empty text, or what is wrong (UTF-8) when a date is not a day
// that exists.
std::string BuildRecordsQuery(const TRecordsFilterText& fields, TRecordQuery& query);

// The count label's text (UTF-8).
std::string RecordsCountText(int64_t count);

} // namespace doorlock

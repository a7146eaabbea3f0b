#pragma once
// The text form of date-times in the card databases.
#include "platform/DateTimeUnit.h"

#include <string>

namespace doorlock {

// What the server writes: local time to the millisecond, "YYYY-MM-DD HH:MM:SS.SSS".
std::string FormatStoredDateTime(TDateTime value);

// Reads "YYYY-MM-DD", optionally followed by " HH:MM" (or "T" as SQLite allows), ":SS" and
// ".SSS". Returns false for anything else or for a day or time that does not exist.
bool ParseStoredDateTime(const std::string& text, TDateTime& result);

} // namespace doorlock

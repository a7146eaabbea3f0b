#pragma once
// TDateTime: days since 30 December 1899 at midnight, local wall time, the time of day as
// the fraction. No time-zone arithmetic is ever done on it.
#include <cstdint>
#include <functional>
#include <string>

namespace doorlock {

using TDateTime = double;

struct TDateTimeParts {
    int Year = 0, Month = 0, Day = 0;
    int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

constexpr double MinutesPerDay = 1440.0;

bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int milliSecond);
// Throw EConvertError for a day or time that does not exist.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int milliSecond);
TDateTime EncodeDateTime(const TDateTimeParts& parts);
// Rounds to the millisecond; a value that rounds up to midnight belongs to the next day.
TDateTimeParts DecodeDateTime(TDateTime value);

// Shifts a date-time by a number of minutes (negative: earlier).
TDateTime IncMinutes(TDateTime value, int64_t minutes);

// Formats with the pattern letters the program uses, without regard to their case:
// yyyy, mm (month, or minute right after an hour), dd, hh, nn, ss, zzz; every other
// character stands for itself. Examples: "yyyymmddhhnn", "yyyy-mm-dd hh:nn:ss ".
std::string FormatDateTime(const std::string& pattern, TDateTime value);

// The process's text to date-time conversion: "yyyy-MM-dd" with "-", then an optional
// time "hh:mm" with optional ":ss", 24-hour clock, leading zeros optional, blanks around
// and between allowed. Anything else, or a day or time that does not exist, throws
// EConvertError "'<text>' is not a valid date and time". The locale is never consulted.
TDateTime StrToDateTime(const std::string& text);

// Exactly "YYYY-MM-DD" naming a day that exists: day is set to its midnight and true is
// returned; anything else returns false and leaves day alone.
bool ParseIsoDay(const std::string& text, TDateTime& day);

// The current local date and time, as the system clock gives it.
TDateTime Now();

// Where a component reads "now" from; the program hands every component the system clock
// (Now), a test a clock it controls.
using TClock = std::function<TDateTime()>;

} // namespace doorlock

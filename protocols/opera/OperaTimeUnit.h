#pragma once
// The date-times of OPERA Cloud's door-lock call and this machine's local time (TDateTime).
// OPERA writes ISO 8601: "2027-01-04T14:00:00", with a fraction of a second, and with "Z" or an
// offset ("+01:00", "-0500", "+08"). The lock keeps local wall time, so a time with an offset is
// converted to the local time zone through the C library (TZ when set, else the system's zone),
// which knows every change of daylight saving time; a time without one already is local wall time.
#include "platform/DateTimeUnit.h"

#include <optional>
#include <string>
#include <string_view>

namespace doorlock {

// "YYYY-MM-DDThh:mm[:ss[.fraction]][Z|+hh[:mm]|-hh[:mm]]", "T" in either case, the fraction
// rounded to the millisecond, years 1900 to 9999. Nothing for any other text, a day or time that
// does not exist, or an offset past 23:59; a day without a time is not a date-time either (a
// card ending at that day's midnight would lock the guest out on the morning of departure).
std::optional<TDateTime> ParseOperaDateTime(std::string_view text);

// A local date-time as "YYYY-MM-DDThh:mm:ss+hh:mm" with the offset the local zone has at that
// moment (whole seconds; the milliseconds are dropped).
std::string FormatOperaDateTime(TDateTime local);

} // namespace doorlock

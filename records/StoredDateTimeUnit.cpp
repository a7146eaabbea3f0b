/*
 * Converts date-times to and from fixed-width text; parsing checks length, then characters, then
 * ranges, and writes result only once all have passed.
 */
#include "records/StoredDateTimeUnit.h"

#include <cctype>

namespace doorlock {

std::string FormatStoredDateTime(TDateTime value)
{
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value);
}

bool ParseStoredDateTime(const std::string& text, TDateTime& result)
{
    static const std::string full = "0000-00-00 00:00:00.000";
    // The lengths at which a stored value may end: date, minutes, seconds, milliseconds.
    if (text.size() != 10 && text.size() != 16 && text.size() != 19 && text.size() != 23)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A '0' in full accepts any digit, and other characters must match exactly, so std::stoi
        // below only ever sees digits.
        const bool ok = full[i] == '0' ? std::isdigit(c) != 0 : (c == full[i] || (i == 10 && c == 'T'));
        if (!ok)
            return false;
    }
    // Fields beyond a shorter text become 0: "2024-05-01 08:30" has 16 characters, so number(17,
    // 2) gives 0 seconds.
    const auto number = [&text](size_t pos, size_t length) {
        return length == 0 || pos >= text.size() ? 0 : std::stoi(text.substr(pos, length));
    };
    TDateTimeParts p;
    p.Year = number(0, 4);
    p.Month = number(5, 2);
    p.Day = number(8, 2);
    p.Hour = number(11, 2);
    p.Minute = number(14, 2);
    p.Second = number(17, 2);
    p.MilliSecond = number(20, 3);
    if (!IsValidDate(p.Year, p.Month, p.Day) || !IsValidTime(p.Hour, p.Minute, p.Second, p.MilliSecond))
        return false;
    result = EncodeDateTime(p);
    return true;
}

} // namespace doorlock

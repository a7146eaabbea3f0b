#include "protocols/opera/OperaTimeUnit.h"

#include <cstdio>
#include <ctime>

namespace doorlock {

namespace {

constexpr double MilliSecondsPerDay = 86400000.0;

// Reads exactly count digits at pos; false when any is not a digit.
bool Digits(std::string_view text, size_t pos, size_t count, int& value)
{
    if (pos + count > text.size())
        return false;
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The local wall time of a UTC instant given in seconds; nothing past the last day a
// TDateTime holds (an offset can carry 9999-12-31 into the year 10000).
std::optional<TDateTime> LocalOf(time_t instant)
{
    tm local{};
    if (localtime_r(&instant, &local) == nullptr || local.tm_year + 1900 > 9999)
        return std::nullopt;
    return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
           EncodeTime(local.tm_hour, local.tm_min, local.tm_sec, 0);
}

} // namespace

std::optional<TDateTime> ParseOperaDateTime(std::string_view text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, 0, 4, year) || text.size() < 16 || text[4] != '-' || !Digits(text, 5, 2, month) ||
        text[7] != '-' || !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute))
        return std::nullopt;
    size_t pos = 16;
    if (pos < text.size() && text[pos] == ':') {
        if (!Digits(text, pos + 1, 2, second))
            return std::nullopt;
        pos += 3;
    }
    // The fraction in milliseconds, rounded; 1000 carries into the next second.
    int milliSeconds = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',') && pos == 19) {
        double fraction = 0, scale = 0.1;
        size_t end = pos + 1;
        for (; end < text.size() && text[end] >= '0' && text[end] <= '9'; ++end, scale /= 10)
            fraction += (text[end] - '0') * scale;
        if (end == pos + 1)
            return std::nullopt;
        milliSeconds = static_cast<int>(fraction * 1000.0 + 0.5);
        pos = end;
    }
    if (year < 1900 || !IsValidDate(year, month, day) || !IsValidTime(hour, minute, second, 0))
        return std::nullopt;

    if (pos == text.size()) // local wall time as it stands
        return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, 0) + milliSeconds / MilliSecondsPerDay;

    int offsetSeconds = 0;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        if (pos + 1 != text.size())
            return std::nullopt;
    } else if (text[pos] == '+' || text[pos] == '-') {
        int offsetHours = 0, offsetMinutes = 0;
        const size_t rest = text.size() - pos - 1;
        bool ok = Digits(text, pos + 1, 2, offsetHours);
        if (rest == 5)
            ok = ok && text[pos + 3] == ':' && Digits(text, pos + 4, 2, offsetMinutes);
        else if (rest == 4)
            ok = ok && Digits(text, pos + 3, 2, offsetMinutes);
        else
            ok = ok && rest == 2;
        if (!ok || offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60 * (text[pos] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }

    tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    const time_t instant = timegm(&utc) - offsetSeconds + milliSeconds / 1000;
    const std::optional<TDateTime> local = LocalOf(instant);
    if (!local)
        return std::nullopt;
    return *local + (milliSeconds % 1000) / MilliSecondsPerDay;
}

std::string FormatOperaDateTime(TDateTime local)
{
    const TDateTimeParts parts = DecodeDateTime(local);
    tm wall{};
    wall.tm_year = parts.Year - 1900;
    wall.tm_mon = parts.Month - 1;
    wall.tm_mday = parts.Day;
    wall.tm_hour = parts.Hour;
    wall.tm_min = parts.Minute;
    wall.tm_sec = parts.Second;
    wall.tm_isdst = -1; // the zone decides whether daylight saving time is in force
    const time_t instant = mktime(&wall);
    // mktime has normalised wall: a time inside a spring-forward gap comes out as the real
    // time it names, so the text and its offset always give one existing instant.
    tm shown{};
    if (localtime_r(&instant, &shown) == nullptr)
        shown = wall;
    const long offset = shown.tm_gmtoff;
    const long offsetMinutes = (offset < 0 ? -offset : offset) / 60;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", shown.tm_year + 1900,
                  shown.tm_mon + 1, shown.tm_mday, shown.tm_hour, shown.tm_min, shown.tm_sec, offset < 0 ? '-' : '+',
                  offsetMinutes / 60, offsetMinutes % 60);
    return text;
}

} // namespace doorlock

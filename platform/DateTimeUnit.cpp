/*
 * Converts between calendar fields, text and a date-time held as one double. Encoding checks the
 * fields, counts the days and adds the time as a fraction of a day; decoding splits the number
 * again and rounds to the millisecond. Formatting starts from the decoded fields, and both parsers
 * and the clock end in the encoding functions, so the day arithmetic exists in one place. The two
 * helpers for it count from 1 January 1970, and UnixDateDelta shifts their result to the day zero
 * used here. Nothing is kept between calls.
 */
#include "platform/DateTimeUnit.h"

#include "platform/ExceptionsUnit.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>

namespace doorlock {

namespace {

constexpr long long MSecsPerDay = 86400000LL;
// Days between 30 December 1899 and 1 January 1970.
constexpr long long UnixDateDelta = 25569;

// Counts days in years that start in March, which puts the leap day at the very end, where it
// moves no other month. An era is 400 years or 146097 days, after which the calendar repeats. The
// final 719468 makes 1 January 1970 day 0.
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // January and February belong to the year that began the March before.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March to July is 153 days, and the pattern of month lengths repeats every five months.
    // January, as month 10 from March, starts at (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March years and eras.
void CivilFromDays(long long z, int& year, int& month, int& day)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before the division by 365. Day 1460 is the leap day
    // closing the fourth year: (1460 - 1) / 365 is 3, where a plain division would give 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Day 306 gives (5 * 306 + 2) / 153 = 10, which is January, and the next line makes it the
    // 1st.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

// Pads to at least width digits and never cuts. The sign comes on top of the width: -5 with width
// 2 gives "-05".
std::string Pad(long long value, int width)
{
    std::string digits = std::to_string(value < 0 ? -value : value);
    while (static_cast<int>(digits.size()) < width)
        digits.insert(digits.begin(), '0');
    return value < 0 ? "-" + digits : digits;
}

// Only the text is lowered, so token must be in lower case.
bool StartsWithNoCase(const std::string& text, size_t pos, const char* token)
{
    for (size_t i = 0; token[i]; ++i) {
        if (pos + i >= text.size())
            return false;
        if (std::tolower(static_cast<unsigned char>(text[pos + i])) != token[i])
            return false;
    }
    return true;
}

} // namespace

bool IsValidDate(int year, int month, int day)
{
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 was a leap year, 1900 was not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int length = lengths[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= length;
}

bool IsValidTime(int hour, int minute, int second, int milliSecond)
{
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 && milliSecond >= 0 &&
           milliSecond < 1000;
}

TDateTime EncodeDate(int year, int month, int day)
{
    if (!IsValidDate(year, month, day))
        throw EConvertError("Invalid argument to date encode");
    return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                               UnixDateDelta);
}

TDateTime EncodeTime(int hour, int minute, int second, int milliSecond)
{
    if (!IsValidTime(hour, minute, second, milliSecond))
        throw EConvertError("Invalid argument to time encode");
    // The sum stays in whole milliseconds so that only the one division below can round.
    const long long ms = ((hour * 60LL + minute) * 60LL + second) * 1000LL + milliSecond;
    return static_cast<double>(ms) / static_cast<double>(MSecsPerDay);
}

TDateTime EncodeDateTime(const TDateTimeParts& p)
{
    const TDateTime date = EncodeDate(p.Year, p.Month, p.Day);
    const TDateTime time = EncodeTime(p.Hour, p.Minute, p.Second, p.MilliSecond);
    // Before day zero the fraction still counts forward within its day, so it is subtracted: 29
    // December 1899 06:00 is -1.25. Adding would give -0.75, which DecodeDateTime reads as 18:00
    // on the 30th.
    return date >= 0 ? date + time : date - time;
}

TDateTimeParts DecodeDateTime(TDateTime value)
{
    TDateTimeParts p;
    // Infinity and NaN have no integer form, so they are read as day zero.
    if (!std::isfinite(value))
        value = 0;
    long long days = static_cast<long long>(std::trunc(value));
    long long ms = std::llround(std::fabs(value - static_cast<double>(days)) * static_cast<double>(MSecsPerDay));
    // Rounding can fill up the day: 1.9999999999 gives 86400000 ms, which has to become day 2 at
    // 00:00 because there is no hour 24.
    if (ms >= MSecsPerDay) {
        ms -= MSecsPerDay;
        days += value >= 0 ? 1 : -1;
    }
    CivilFromDays(days - UnixDateDelta, p.Year, p.Month, p.Day);
    p.Hour = static_cast<int>(ms / 3600000);
    p.Minute = static_cast<int>(ms / 60000 % 60);
    p.Second = static_cast<int>(ms / 1000 % 60);
    p.MilliSecond = static_cast<int>(ms % 1000);
    return p;
}

TDateTime IncMinutes(TDateTime value, int64_t minutes)
{
    // Most minute counts have no exact binary fraction. DecodeDateTime's rounding to the
    // millisecond absorbs the small error.
    return value + static_cast<double>(minutes) / MinutesPerDay;
}

std::string FormatDateTime(const std::string& pattern, TDateTime value)
{
    const TDateTimeParts p = DecodeDateTime(value);
    std::string out;
    // Decides what "mm" means. Every field sets or clears it, but literal characters leave it
    // alone, so "hh:mm" gives minutes despite the colon, while the "mm" in "hh:nn mm" is the
    // month.
    bool afterHour = false;
    size_t i = 0;
    while (i < pattern.size()) {
        if (StartsWithNoCase(pattern, i, "yyyy")) {
            out += Pad(p.Year, 4);
            i += 4;
            afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "mm")) {
            out += afterHour ? Pad(p.Minute, 2) : Pad(p.Month, 2);
            i += 2;
            afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "dd")) {
            out += Pad(p.Day, 2);
            i += 2;
            afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "hh")) {
            out += Pad(p.Hour, 2);
            i += 2;
            afterHour = true;
        } else if (StartsWithNoCase(pattern, i, "nn")) {
            out += Pad(p.Minute, 2);
            i += 2;
            afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "ss")) {
            out += Pad(p.Second, 2);
            i += 2;
            afterHour = false;
        } else if (StartsWithNoCase(pattern, i, "zzz")) {
            out += Pad(p.MilliSecond, 3);
            i += 3;
            afterHour = false;
        } else {
            // Letters that do not complete a field land here too, so "yyy" is copied as it stands.
            out += pattern[i];
            ++i;
        }
    }
    return out;
}

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads 1 to maxDigits decimal digits.
bool ReadNumber(const std::string& s, size_t& pos, int maxDigits, int& value)
{
    size_t start = pos;
    value = 0;
    // The digit limit also keeps the value small: the callers ask for at most four digits.
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) &&
           static_cast<int>(pos - start) < maxDigits) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos == start)
        return false;
    // More digits than allowed make the text invalid rather than being cut.
    return !(pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])));
}

// One cursor, pos, moves through the text from field to field. result is written only on success.
bool ParseDateTime(const std::string& s, TDateTime& result)
{
    size_t pos = 0;
    while (pos < s.size() && IsBlank(s[pos]))
        ++pos;
    // All fields start at 0, so a date without a time means midnight and a missing ":ss" means
    // second 0.
    TDateTimeParts p;
    if (!ReadNumber(s, pos, 4, p.Year) || pos >= s.size() || s[pos] != '-')
        return false;
    ++pos;
    if (!ReadNumber(s, pos, 2, p.Month) || pos >= s.size() || s[pos] != '-')
        return false;
    ++pos;
    if (!ReadNumber(s, pos, 2, p.Day))
        return false;
    // Kept to tell whether a blank followed the date. Blanks that run to the end of the text are
    // accepted as trailing ones.
    size_t afterDate = pos;
    while (pos < s.size() && IsBlank(s[pos]))
        ++pos;
    if (pos < s.size()) {
        if (pos == afterDate)
            return false; // the time must be set apart from the date by a blank
        if (!ReadNumber(s, pos, 2, p.Hour) || pos >= s.size() || s[pos] != ':')
            return false;
        ++pos;
        if (!ReadNumber(s, pos, 2, p.Minute))
            return false;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!ReadNumber(s, pos, 2, p.Second))
                return false;
        }
        while (pos < s.size() && IsBlank(s[pos]))
            ++pos;
        if (pos != s.size())
            return false;
    }
    // Checked here so that a day like 2023-02-30 returns false instead of making EncodeDateTime
    // throw its own message.
    if (!IsValidDate(p.Year, p.Month, p.Day) || !IsValidTime(p.Hour, p.Minute, p.Second, 0))
        return false;
    result = EncodeDateTime(p);
    return true;
}

} // namespace

TDateTime StrToDateTime(const std::string& text)
{
    TDateTime result = 0;
    if (!ParseDateTime(text, result))
        throw EConvertError("'" + text + "' is not a valid date and time");
    return result;
}

TDateTime Now()
{
    const auto now = std::chrono::system_clock::now();
    // Seconds and milliseconds both come from this one reading. Asking the clock twice could pair
    // the old second with the new millisecond.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&secs, &local);
    TDateTimeParts parts;
    parts.Year = local.tm_year + 1900;
    parts.Month = local.tm_mon + 1;
    parts.Day = local.tm_mday;
    parts.Hour = local.tm_hour;
    parts.Minute = local.tm_min;
    // tm_sec may be 60 in a leap second, which EncodeTime would refuse with an exception.
    parts.Second = local.tm_sec > 59 ? 59 : local.tm_sec;
    parts.MilliSecond = static_cast<int>(ms % 1000);
    return EncodeDateTime(parts);
}

bool ParseIsoDay(const std::string& text, TDateTime& day)
{
    // The length is tested first, which makes the fixed positions below valid. Unlike
    // StrToDateTime, this takes no blanks and no shortened numbers such as "2024-1-05".
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    // std::stoi would accept a sign or leading blanks and throw on letters, so all eight places
    // must be digits before it runs.
    for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int dayOfMonth = std::stoi(text.substr(8, 2));
    if (!IsValidDate(year, month, dayOfMonth))
        return false;
    day = EncodeDate(year, month, dayOfMonth);
    return true;
}

} // namespace doorlock

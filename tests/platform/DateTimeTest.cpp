/*
 * Checks the conversions between a TDateTime, a number of days whose fraction is the time of day,
 * and calendar parts or text. Encoding is pinned to plain numbers first and the formatter to
 * literal texts; the tests of shifting and parsing then compare formatted text, so a broken
 * formatter fails them as well. The clock test stands apart: it brackets one reading of Now
 * between two readings of the system clock, in that order.
 */
#include "platform/DateTimeUnit.h"
#include "platform/ExceptionsUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace doorlock {

namespace {

TEST(DateTime, EncodesDaysSince1899AndRoundTrips)
{
    EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDate(1900, 1, 1), 2.0);
    EXPECT_DOUBLE_EQ(EncodeDate(2024, 3, 5), 45356.0);
    // The last millisecond of a leap day has the fraction 0.99999998843, one part in 86,400,000
    // short of the next day. A decoder that rounds too coarsely gives 1 March here, and one that
    // merely cuts off can give 998.
    const TDateTime t = EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 59, 999);
    const TDateTimeParts p = DecodeDateTime(t);
    EXPECT_EQ(p.Year, 2024);
    EXPECT_EQ(p.Month, 2);
    EXPECT_EQ(p.Day, 29);
    EXPECT_EQ(p.Hour, 23);
    EXPECT_EQ(p.Minute, 59);
    EXPECT_EQ(p.Second, 59);
    EXPECT_EQ(p.MilliSecond, 999);
    EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
}

TEST(DateTime, FormatsThePatternsTheProgramUses)
{
    const TDateTime t = EncodeDate(2024, 3, 5) + EncodeTime(9, 7, 3, 0);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss ", t), "2024-03-05 09:07:03 ");
    EXPECT_EQ(FormatDateTime("yyyymmdd", t), "20240305");
    EXPECT_EQ(FormatDateTime("yyyymmddhhnn", t), "202403050907");
    EXPECT_EQ(FormatDateTime("YYYY-MM-DD HH:NN:SS", t), "2024-03-05 09:07:03");
    // "mm" right after an hour is the minute.
    EXPECT_EQ(FormatDateTime("hh:mm", t), "09:07");
}

TEST(DateTime, ShiftingByMinutesCrossesMidnight)
{
    // Only five minutes of the day have passed when ten are taken off, so the whole part of the
    // number has to drop by one as well.
    const TDateTime t = EncodeDate(2024, 3, 5) + EncodeTime(0, 5, 0, 0);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinutes(t, -10)), "2024-03-04 23:55:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinutes(t, 30)), "2024-03-05 00:35:00");
}

struct ParseCase {
    const char* name;
    const char* text;
    const char* expected; // "yyyy-mm-dd hh:nn:ss", or nullptr for a conversion error
};

// googletest finds this by argument lookup and prints a failing row by its name instead of the
// struct's raw bytes.
inline void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class StrToDateTimeTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(StrToDateTimeTable, ReadsOrRefuses)
{
    const ParseCase& c = GetParam();
    if (c.expected) {
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", StrToDateTime(c.text)), c.expected);
    } else {
        // The message is checked too, which EXPECT_THROW cannot do. An exception of another type
        // passes this handler and fails the test in googletest.
        try {
            StrToDateTime(c.text);
            FAIL() << "no error for " << c.text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("'") + c.text + "' is not a valid date and time");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrToDateTimeTable,
    ::testing::Values(
        ParseCase{"Full", "2024-03-05 14:30:15", "2024-03-05 14:30:15"},
        ParseCase{"NoSeconds", "2024-03-05 14:30", "2024-03-05 14:30:00"},
        ParseCase{"NoLeadingZeros", "2024-3-5 9:7:3", "2024-03-05 09:07:03"},
        ParseCase{"DateOnly", "2024-03-05", "2024-03-05 00:00:00"},
        ParseCase{"BlanksAround", "  2024-03-05   14:30  ", "2024-03-05 14:30:00"},
        ParseCase{"LeapDay", "2024-02-29 00:00", "2024-02-29 00:00:00"},
        ParseCase{"LastMinute", "2024-12-31 23:59:59", "2024-12-31 23:59:59"}, ParseCase{"Empty", "", nullptr},
        ParseCase{"Blanks", "   ", nullptr}, ParseCase{"Feb30", "2024-02-30 10:00", nullptr},
        ParseCase{"NotLeap", "2023-02-29", nullptr}, ParseCase{"Hour24", "2024-03-05 24:00", nullptr},
        ParseCase{"Minute60", "2024-03-05 10:60", nullptr}, ParseCase{"TrailingText", "2024-03-05 14:30x", nullptr},
        ParseCase{"HourOnly", "2024-03-05 14", nullptr}, ParseCase{"SlashDate", "2024/03/05 14:30", nullptr},
        ParseCase{"DayFirst", "05-03-2024", nullptr}, ParseCase{"LongNumber", "2024-003-05", nullptr},
        ParseCase{"NoBlankBeforeTime", "2024-03-0514:30", nullptr}, ParseCase{"Words", "tomorrow", nullptr}),
    [](const ::testing::TestParamInfo<ParseCase>& row) { return std::string(row.param.name); });

// The second the system's local time shows.
TDateTime LocalSecond(std::time_t time)
{
    std::tm local{};
    localtime_r(&time, &local);
    // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2. tm_sec may
    // be 60 in a leap second and is held at 59.
    return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
           EncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), 0);
}

// The system clock's second. std::time reads the kernel's coarse clock, which
// shows the old second for a few milliseconds after the fine clock has turned,
// so it cannot bracket a reading of the fine clock.
std::time_t SystemSecond()
{
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

TEST(DateTime, NowIsTheSystemsLocalTime)
{
    const std::time_t before = SystemSecond();
    const TDateTime now = Now();
    const std::time_t after = SystemSecond();
    EXPECT_GE(now, LocalSecond(before));
    // LocalSecond drops the fraction of a second, so the upper bound is the end of the later
    // second: with both readings at 10:00:05, a result of 10:00:05.700 lies between 10:00:05 and
    // 10:00:06.
    EXPECT_LT(now, LocalSecond(after) + EncodeTime(0, 0, 1, 0));
}

} // namespace

} // namespace doorlock

// OPERA's ISO 8601 times to and from this machine's local time, in several zones and across
// both changes of daylight saving time; texts that are no date-time.
#include "protocols/opera/OperaTimeUnit.h"
#include "tests/protocols/opera/OperaCases.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <string>

namespace doorlock {
namespace {

// Comparing text down to the millisecond makes a rounded fraction or a carry visible in the
// digits.
std::string Shown(TDateTime value)
{
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value);
}

struct TParseCase {
    const char* name;
    const char* Zone;
    const char* Text;
    const char* Local;
};

class OperaTimeParse : public ::testing::TestWithParam<TParseCase> {};

TEST_P(OperaTimeParse, GivesTheLocalWallTime)
{
    const TParseCase& row = GetParam();
    // Set before the parse, since a text with an offset is turned into the wall time of this zone;
    // the destructor puts TZ back even when an assertion ends the test early.
    const TLocalZone zone(row.Zone);
    const std::optional<TDateTime> value = ParseOperaDateTime(row.Text);
    // Ends the test on a refused text, so the next line does not read an empty optional.
    ASSERT_TRUE(value.has_value()) << row.Text;
    EXPECT_EQ(Shown(*value), row.Local);
}

// Several rows sit on both sides of a clock change. In Berlin 00:59:59Z is 01:59:59 at +01:00, and
// one second later 01:00:00Z is 03:00:00 at +02:00. In autumn 00:30Z and 01:30Z both give 02:30,
// so the wall time alone no longer tells them apart. Rounding can carry: 22:59:59.9996Z is
// 23:59:59.9996 in Berlin and becomes midnight of the 5th. With -0500, 14:00 is 19:00Z and so
// 03:00 the next day in Shanghai.
const TParseCase ParseCases[] = {
    {"berlin_local_as_it_stands", "Europe/Berlin", "2027-07-01T12:00:00", "2027-07-01 12:00:00.000"},
    {"berlin_winter_from_utc", "Europe/Berlin", "2027-01-04T13:00:00Z", "2027-01-04 14:00:00.000"},
    {"berlin_summer_from_utc", "Europe/Berlin", "2027-07-01T10:00:00Z", "2027-07-01 12:00:00.000"},
    {"berlin_last_second_before_spring", "Europe/Berlin", "2027-03-28T00:59:59Z", "2027-03-28 01:59:59.000"},
    {"berlin_spring_skips_an_hour", "Europe/Berlin", "2027-03-28T01:00:00Z", "2027-03-28 03:00:00.000"},
    {"berlin_autumn_first_half_past_two", "Europe/Berlin", "2027-10-31T00:30:00Z", "2027-10-31 02:30:00.000"},
    {"berlin_autumn_second_half_past_two", "Europe/Berlin", "2027-10-31T01:30:00Z", "2027-10-31 02:30:00.000"},
    {"berlin_fraction_and_offset_carry_past_midnight", "Europe/Berlin", "2027-01-04T22:59:59.9996Z",
     "2027-01-05 00:00:00.000"},
    {"berlin_from_shanghai_offset", "Europe/Berlin", "2027-01-04T14:00:00+08:00", "2027-01-04 07:00:00.000"},
    {"shanghai_from_utc", "Asia/Shanghai", "2027-01-04T06:00:00Z", "2027-01-04 14:00:00.000"},
    {"shanghai_offset_without_colon", "Asia/Shanghai", "2027-01-04T14:00:00-0500", "2027-01-05 03:00:00.000"},
    {"shanghai_offset_hours_only", "Asia/Shanghai", "2027-01-04T14:00:00+01", "2027-01-04 21:00:00.000"},
    {"shanghai_lower_case_t_and_z", "Asia/Shanghai", "2027-01-04t06:00:00z", "2027-01-04 14:00:00.000"},
    {"new_york_before_spring", "America/New_York", "2027-03-14T06:59:00Z", "2027-03-14 01:59:00.000"},
    {"new_york_after_spring", "America/New_York", "2027-03-14T07:00:00Z", "2027-03-14 03:00:00.000"},
    {"new_york_autumn_daylight", "America/New_York", "2027-11-07T05:30:00Z", "2027-11-07 01:30:00.000"},
    {"new_york_autumn_standard", "America/New_York", "2027-11-07T06:30:00Z", "2027-11-07 01:30:00.000"},
    {"new_york_across_new_year", "America/New_York", "2027-01-01T03:00:00+00:00", "2026-12-31 22:00:00.000"},
    {"utc_fraction_rounded", "UTC", "2027-01-04T14:00:00.1236Z", "2027-01-04 14:00:00.124"},
    {"utc_fraction_with_comma", "UTC", "2027-01-04T14:00:00,5", "2027-01-04 14:00:00.500"},
    {"utc_fraction_carries_to_next_day", "UTC", "2027-01-04T23:59:59.9996Z", "2027-01-05 00:00:00.000"},
    {"utc_without_seconds", "UTC", "2027-01-04T14:00Z", "2027-01-04 14:00:00.000"},
    {"utc_leap_day", "UTC", "2028-02-29T08:15:00", "2028-02-29 08:15:00.000"},
};
INSTANTIATE_TEST_SUITE_P(Cases, OperaTimeParse, ::testing::ValuesIn(ParseCases), RowName);

// Local is the wall time in Zone, given as parts from the year down to the milliseconds; Text is
// what formatting must give, and it is also parsed back.
struct TFormatCase {
    const char* name;
    const char* Zone;
    TDateTimeParts Local;
    const char* Text;
};

class OperaTimeFormat : public ::testing::TestWithParam<TFormatCase> {};

TEST_P(OperaTimeFormat, CarriesTheLocalOffsetAndReadsBack)
{
    const TFormatCase& row = GetParam();
    const TLocalZone zone(row.Zone);
    const TDateTime local = EncodeDateTime(row.Local);
    EXPECT_EQ(FormatOperaDateTime(local), row.Text);
    // Parses the row's own text, so the way back is checked even when the formatting above came
    // out different.
    const std::optional<TDateTime> back = ParseOperaDateTime(row.Text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Shown(*back), Shown(local));
}

// The offset is the one in force at that moment, so Berlin goes from +01:00 to +02:00 between
// 01:59:59 and 03:00:00 on 28 March. UTC is written +00:00, not Z. No row uses an hour that occurs
// twice, because its wall time would fit two offsets.
const TFormatCase FormatCases[] = {
    {"berlin_winter", "Europe/Berlin", {2027, 1, 4, 14, 0, 0, 0}, "2027-01-04T14:00:00+01:00"},
    {"berlin_summer", "Europe/Berlin", {2027, 7, 1, 12, 0, 0, 0}, "2027-07-01T12:00:00+02:00"},
    {"berlin_just_before_spring", "Europe/Berlin", {2027, 3, 28, 1, 59, 59, 0}, "2027-03-28T01:59:59+01:00"},
    {"berlin_just_after_spring", "Europe/Berlin", {2027, 3, 28, 3, 0, 0, 0}, "2027-03-28T03:00:00+02:00"},
    {"berlin_after_autumn", "Europe/Berlin", {2027, 10, 31, 3, 0, 0, 0}, "2027-10-31T03:00:00+01:00"},
    {"shanghai", "Asia/Shanghai", {2027, 1, 4, 14, 0, 0, 0}, "2027-01-04T14:00:00+08:00"},
    {"new_york_winter", "America/New_York", {2027, 1, 4, 14, 0, 0, 0}, "2027-01-04T14:00:00-05:00"},
    {"new_york_summer", "America/New_York", {2027, 7, 1, 9, 30, 0, 0}, "2027-07-01T09:30:00-04:00"},
    {"utc", "UTC", {2027, 1, 4, 14, 0, 0, 0}, "2027-01-04T14:00:00+00:00"},
    {"half_hour_zone", "Asia/Kolkata", {2027, 1, 4, 14, 0, 0, 0}, "2027-01-04T14:00:00+05:30"},
};
INSTANTIATE_TEST_SUITE_P(Cases, OperaTimeFormat, ::testing::ValuesIn(FormatCases), RowName);

TEST(OperaTimeGap, AWallTimeInsideTheSpringGapNamesTheRealTime)
{
    const TLocalZone zone("Europe/Berlin");
    // On this day Berlin's clocks jump from 02:00 to 03:00, so 02:30 does not exist. Taken at
    // +01:00 it is 01:30Z, shown as 03:30+02:00; taken at +02:00 it is 00:30Z, shown as
    // 01:30+01:00. Both name a real instant, and the test leaves the choice open.
    const std::string text = FormatOperaDateTime(EncodeDateTime({2027, 3, 28, 2, 30, 0, 0}));
    EXPECT_TRUE(text == "2027-03-28T03:30:00+02:00" || text == "2027-03-28T01:30:00+01:00") << text;
}

class OperaTimeInvalid : public ::testing::TestWithParam<const char*> {};

TEST_P(OperaTimeInvalid, GivesNothing)
{
    const TLocalZone zone("Europe/Berlin");
    EXPECT_FALSE(ParseOperaDateTime(GetParam()).has_value()) << GetParam();
}

// Fields are held to their width and range, and a blank at either end is refused. 29 February
// fails in 2027, though the table above accepts it in 2028. A fraction needs digits and must
// follow seconds. The last hour of 9999 at -05:00 is 04:00Z on 1 January 10000, which a four-digit
// year cannot hold.
INSTANTIATE_TEST_SUITE_P(Cases, OperaTimeInvalid,
                         ::testing::Values("", "2027-01-04", "2027-01-04T", "2027-01-04T14", "2027-1-4T14:00:00",
                                           "2027-01-04 14:00:00", " 2027-01-04T14:00:00", "2027-01-04T14:00:00 ",
                                           "2027-02-29T10:00:00", "2027-01-04T24:00:00", "2027-01-04T14:60:00",
                                           "2027-01-04T14:00:60", "2027-01-04T14:00:00.", "2027-01-04T14:00.5",
                                           "2027-01-04T14:00:00+24:00", "2027-01-04T14:00:00+01:60",
                                           "2027-01-04T14:00:00+1", "2027-01-04T14:00:00+01:0",
                                           "2027-01-04T14:00:00Z+01:00", "2027-01-04T14:00:00UTC",
                                           "1899-12-31T12:00:00", "9999-12-31T23:00:00-05:00", "04/01/2027 14:00",
                                           "2027-01-04T14:00:00\xEF\xBC\xBA"));

} // namespace
} // namespace doorlock

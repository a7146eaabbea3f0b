/*
 * Checks how the FIAS link's settings are read from an ini file, and the small lookups that use
 * them. The file tests write an Option.ini into a temporary directory, read it back and compare
 * both the settings and the list of problems, because a bad line is reported there rather than
 * thrown. Settings is empty when there is to be no link, so tests assert it before they
 * dereference it. Two tables cover encoder matching and clock parsing, which need no file.
 */
#include "config/FiasSettingsUnit.h"
#include "platform/ProfileFileUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace doorlock {
namespace {

// Gives the encoders as "KC=target" joined by blanks, in the order they are held, so one
// comparison covers number, keys, targets and order.
std::string Encoders(const TFiasSettings& settings)
{
    std::string text;
    for (const TFiasEncoder& encoder : settings.Encoders)
        text += (text.empty() ? "" : " ") + encoder.Kc + "=" + encoder.Name();
    return text;
}

TEST(FiasSettings, AbsentHostOrPortMeansNoLink)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "[FiasOption]\nFiasHost=10.0.0.5\n");
    EXPECT_FALSE(ReadFiasSettings(file).Settings);
    WriteFileBytes(file, "[FiasOption]\nFiasPort=5010\n");
    EXPECT_FALSE(ReadFiasSettings(file).Settings);
    // 70000 is above 65535, the highest TCP port. Host and port are both there this time, so the
    // one problem comes from the port's value.
    WriteFileBytes(file, "[FiasOption]\nFiasHost=10.0.0.5\nFiasPort=70000\n");
    const TFiasSettingsRead bad = ReadFiasSettings(file);
    EXPECT_FALSE(bad.Settings);
    EXPECT_EQ(bad.Problems.size(), 1u);
}

// The input mixes what hand-edited files contain: a section name in lower case, both kinds of line
// end, blanks around the equals sign and a comment line. DelayMinutes and room 999 stand in other
// sections and must not leak into the result.
TEST(FiasSettings, ReadsEveryKeyAndTheRoomMap)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "[SysOption]\nDelayMinutes=5\n"
                         "[fiasoption]\r\nFiasHost = pms.local\r\nFiasPort=5010\r\nFiasEncoder=3\r\n"
                         "FiasCodePage=UTF-8\r\nFiasCheckOutTime=11:30\r\nFiasEraseOnDelete=1\r\n"
                         "[FiasRooms]\n; comment\n0412=A,04,412\n1001 = B,10,01\nbad=1,2\n0412=Z,9,9\n"
                         "[Other]\n999=X,1,1\n");
    const TFiasSettingsRead read = ReadFiasSettings(file);
    ASSERT_TRUE(read.Settings);
    const TFiasSettings& s = *read.Settings;
    EXPECT_EQ(s.Host, "pms.local");
    EXPECT_EQ(s.Port, 5010);
    EXPECT_EQ(Encoders(s), "3=local");
    EXPECT_EQ(s.CodePage, "UTF-8");
    EXPECT_EQ(s.CheckOutMinutes, 11 * 60 + 30);
    EXPECT_TRUE(s.EraseOnDelete);
    ASSERT_EQ(s.Rooms.size(), 2u); // the first 0412 wins; "bad" is reported
    EXPECT_EQ(read.Problems, (std::vector<std::string>{"[FiasRooms] bad=1,2 is not building,floor,room; ignored"}));
    const TFiasRoom mapped = MapFiasRoom(s, "0412");
    EXPECT_EQ(mapped.BuildingCode + "|" + mapped.FloorCode + "|" + mapped.RoomNo, "A|04|412");
    // A room without a line in the map keeps its own number, and its building and floor stay
    // empty.
    const TFiasRoom plain = MapFiasRoom(s, "0555");
    EXPECT_EQ(plain.BuildingCode + "|" + plain.FloorCode + "|" + plain.RoomNo, "||0555");
    // The way back goes by the lock's room number: 01 is the third part of "1001 = B,10,01", so it
    // gives 1001. A number that is not in the map comes back unchanged.
    EXPECT_EQ(FiasRoomOfCard(s, "01"), "1001");
    EXPECT_EQ(FiasRoomOfCard(s, "777"), "777");
}

// A wrong time does not cost the link: 25:00 is reported as the one problem and noon, 720 minutes,
// is used. The other checks pin the values that apply when a key is absent.
TEST(FiasSettings, DefaultsAndABadCheckOutTime)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "[FiasOption]\nFiasHost=127.0.0.1\nFiasPort=5010\nFiasCheckOutTime=25:00\n");
    const TFiasSettingsRead read = ReadFiasSettings(file);
    ASSERT_TRUE(read.Settings);
    EXPECT_EQ(Encoders(*read.Settings), "1=local");
    EXPECT_EQ(read.Settings->Mode, TFiasMode::Connect);
    EXPECT_EQ(read.Settings->CheckInMinutes, 14 * 60);
    EXPECT_EQ(read.Settings->BusyWait, std::chrono::seconds(10));
    EXPECT_EQ(read.Settings->CodePage, "CP936");
    EXPECT_EQ(read.Settings->CheckOutMinutes, 12 * 60);
    EXPECT_FALSE(read.Settings->EraseOnDelete);
    EXPECT_EQ(read.Settings->Timings.StationConnect, std::chrono::seconds(5));
    EXPECT_FALSE(read.Settings->LinkClients);
    EXPECT_EQ(read.Problems.size(), 1u);
}

// The four sources in order of rank: [Encoders], then [FiasEncoders], then the single FiasEncoder
// key, then encoder 1 as the local one. A higher source replaces the lower ones and is not merged
// with them, which is why 9=local does not appear in the first result.
TEST(EncoderMap, EncodersServeEveryLinkAndFiasEncodersStayReadable)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    // Writes the content as the whole file and returns the map as text, with each problem after a
    // bar, so a case with no bar also proves that nothing was reported.
    const auto read = [&](const std::string& content) {
        WriteFileBytes(file, content);
        const TEncoderMapRead map = ReadEncoderMap(TProfileFile(file));
        std::string text;
        for (const TFiasEncoder& encoder : map.Encoders)
            text += (text.empty() ? "" : " ") + encoder.Kc + "=" + encoder.Name();
        for (const std::string& problem : map.Problems)
            text += " | " + problem;
        return text;
    };
    // Without a FIAS link too: the map is the site's, not the link's.
    EXPECT_EQ(read("[Encoders]\n1=local\n2=10.0.0.2:8886\n3=nowhere\n[FiasEncoders]\n9=local\n"),
              "1=local 2=10.0.0.2:8886 | [Encoders] 3=nowhere is neither local nor HOST:PORT; encoder 3 is unknown");
    // The KC keeps its leading zero as written; only the comparison in FindFiasEncoder treats 02
    // and 2 as equal.
    EXPECT_EQ(read("[FiasEncoders]\n1=local\n02=10.0.0.2:8886\n"), "1=local 02=10.0.0.2:8886");
    EXPECT_EQ(read("[FiasOption]\nFiasEncoder=7\n"), "7=local");
    EXPECT_EQ(read(""), "1=local");
    // The FIAS link reads the same map.
    WriteFileBytes(file, "[FiasOption]\nFiasHost=pms\nFiasPort=5010\n[Encoders]\nA=local\n[FiasEncoders]\nB=local\n");
    const TFiasSettingsRead fias = ReadFiasSettings(file);
    ASSERT_TRUE(fias.Settings);
    EXPECT_EQ(Encoders(*fias.Settings), "A=local");
}

TEST(FiasSettings, EncodersOfAWholeHotelAndTheirUnreadableLines)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "[FiasOption]\nFiasHost=pms\nFiasPort=5010\nFiasEncoder=7\nFiasBusySeconds=4\n"
                         "FiasCheckInTime=1500\nFiasStationConnectSeconds=2\n"
                         "[FiasEncoders]\n1=local\n02 = 10.0.0.2:8886\nENC3=desk3.hotel:9000\n4=10.0.0.4\n"
                         "5=10.0.0.5:99999\n6=LOCAL\n");
    const TFiasSettingsRead read = ReadFiasSettings(file);
    ASSERT_TRUE(read.Settings);
    // The section replaces FiasEncoder; the lines that cannot be read leave their KC unknown.
    EXPECT_EQ(Encoders(*read.Settings), "1=local 02=10.0.0.2:8886 ENC3=desk3.hotel:9000 6=local");
    EXPECT_EQ(read.Problems, (std::vector<std::string>{
                                 "[FiasEncoders] 4=10.0.0.4 is neither local nor HOST:PORT; KC 4 is unknown",
                                 "[FiasEncoders] 5=10.0.0.5:99999 is neither local nor HOST:PORT; KC 5 is unknown",
                             }));
    EXPECT_EQ(read.Settings->BusyWait, std::chrono::seconds(4));
    EXPECT_EQ(read.Settings->CheckInMinutes, 15 * 60);
    EXPECT_EQ(read.Settings->Timings.StationConnect, std::chrono::seconds(2));
    // Zero seconds is refused like text that is no number: the default of 5 stays, the problem
    // names the value, and the link is still set up.
    WriteFileBytes(file, "[FiasOption]\nFiasHost=pms\nFiasPort=5010\nFiasStationConnectSeconds=0\n");
    const TFiasSettingsRead bad = ReadFiasSettings(file);
    ASSERT_TRUE(bad.Settings);
    EXPECT_EQ(bad.Settings->Timings.StationConnect, std::chrono::seconds(5));
    EXPECT_EQ(bad.Problems,
              std::vector<std::string>{"FiasStationConnectSeconds '0' is not a number of seconds; 5 is used"});
}

struct EncoderMatchCase {
    const char* name;
    std::string kc;
    std::string found; // "KC=target" of the encoder found, or "" for none
};

class EncoderMatchTable : public ::testing::TestWithParam<EncoderMatchCase> {};

// A KC of digits alone matches by value, so 0000002 finds 02. Anything else must be equal
// character by character: ENC3 does not find Enc3, and " 1" does not find 1 because the blank
// makes it text.
TEST_P(EncoderMatchTable, DigitsCompareAsNumbersOthersExactly)
{
    TFiasSettings settings;
    settings.Encoders = {{"1", true, {}, {}}, {"02", false, "10.0.0.2", "8886"}, {"Enc3", false, "h", "1"}};
    const std::optional<TFiasEncoder> found = FindFiasEncoder(settings, GetParam().kc);
    EXPECT_EQ(found ? found->Kc + "=" + found->Name() : "", GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncoderMatchTable,
                         ::testing::ValuesIn(std::vector<EncoderMatchCase>{
                             {"Same", "1", "1=local"},
                             {"LeadingZero", "01", "1=local"},
                             {"ManyLeadingZeros", "0000002", "02=10.0.0.2:8886"},
                             {"WithoutZero", "2", "02=10.0.0.2:8886"},
                             {"OtherNumber", "10", ""},
                             {"TextExact", "Enc3", "Enc3=h:1"},
                             {"TextOtherCase", "ENC3", ""},
                             {"DigitsWithBlank", " 1", ""},
                             {"Empty", "", ""},
                         }),
                         RowName);

struct ClockCase {
    const char* name;
    std::string text;
    int minutes; // -1: not a time
};

class ClockTable : public ::testing::TestWithParam<ClockCase> {};

// The result is minutes after midnight, so 23:59:59 gives 23 * 60 + 59 = 1439 and the seconds are
// dropped. They are still checked, as 11:00:60 is refused. No result becomes -1 here, since 0 is a
// real time, midnight.
TEST_P(ClockTable, DepartureTimesInEveryUsualForm)
{
    EXPECT_EQ(ParseFiasClock(GetParam().text).value_or(-1), GetParam().minutes);
}

// Hours need two digits, and seconds are accepted only with colons: 1130 is 690 minutes, but
// 110000 is no time.
INSTANTIATE_TEST_SUITE_P(Cases, ClockTable,
                         ::testing::ValuesIn(std::vector<ClockCase>{
                             {"HourColonMinute", "11:00", 660},
                             {"WithoutColon", "1130", 690},
                             {"WithSeconds", "23:59:59", 1439},
                             {"Midnight", "0000", 0},
                             {"HourTooLarge", "24:00", -1},
                             {"MinuteTooLarge", "1160", -1},
                             {"SecondTooLarge", "11:00:60", -1},
                             {"OneDigitHour", "9:30", -1},
                             {"Letters", "ab:cd", -1},
                             {"SecondsWithoutColons", "110000", -1},
                             {"Empty", "", -1},
                         }),
                         RowName);

// In listen mode the missing host is no problem, because the other side connects. An unknown mode
// gives no link at all instead of falling back to connect, and the mode is the only problem
// reported although the host is missing too.
TEST(FiasSettings, ListenModeNeedsNoHost)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "[FiasOption]\nFiasMode=listen\nFiasPort=5010\nFiasListenAddress=127.0.0.2\n");
    const TFiasSettingsRead read = ReadFiasSettings(file);
    ASSERT_TRUE(read.Settings);
    EXPECT_EQ(read.Settings->Mode, TFiasMode::Listen);
    EXPECT_EQ(read.Settings->ListenAddress, "127.0.0.2");
    WriteFileBytes(file, "[FiasOption]\nFiasMode=both\nFiasPort=5010\n");
    const TFiasSettingsRead bad = ReadFiasSettings(file);
    EXPECT_FALSE(bad.Settings);
    EXPECT_EQ(bad.Problems, std::vector<std::string>{"FiasMode 'both' is neither connect nor listen; no FIAS link"});
}

} // namespace
} // namespace doorlock

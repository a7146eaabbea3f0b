// The encoder driver, run against the simulated encoder library.
#include "platform/DateTimeUnit.h"
#include "platform/ExceptionsUnit.h"
#include "encoder/FileOptionUnit.h"
#include "platform/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/SimulatedEncoderTest.h"
#include "encoder/VardaneKX3DoorlockUnit.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace doorlock {

namespace {

// 5 March 2024, 14:30:45: card numbers made at this moment begin with 202403051430.
TDateTime WriteMoment()
{
    return EncodeDate(2024, 3, 5) + EncodeTime(14, 30, 45, 0);
}

using Call = std::vector<std::string>;

// Runs a driver of its own against the simulated encoder, with its own settings and log and
// a clock that reads WriteMoment() unless a test says otherwise.
class DriverTest : public SimulatedEncoderTest {
protected:
    void SetUp() override
    {
        SimulatedEncoderTest::SetUp();
        option.PortName = "COM3";
        option.LockSystemCode = "AB12";
    }

    // The library calls so far, each without its two times: name, arguments, "=result".
    std::vector<Call> Calls() const
    {
        std::vector<Call> calls;
        for (const std::string& line : CallLines()) {
            Call fields = SplitText(line, "\t");
            fields.erase(fields.begin(), fields.begin() + std::min<size_t>(2, fields.size()));
            calls.push_back(fields);
        }
        return calls;
    }
    // The log's entries without their time stamps.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& entry : SplitText(ReadFileBytes(log.FileName), "\r\n"))
            if (!entry.empty())
                lines.push_back(entry.substr(std::min<size_t>(20, entry.size())));
        return lines;
    }
    bool Write(const std::string& roomNo, bool isCopy, int64_t& cardNo)
    {
        const TDateTime start = EncodeDate(2024, 3, 5) + EncodeTime(14, 20, 0, 0);
        const TDateTime end = EncodeDate(2024, 3, 7) + EncodeTime(12, 30, 0, 0);
        return driver.WriteCard({"R1", "B", "F", roomNo, "Guest", start, end, isCopy}, cardNo);
    }

    TClock now = WriteMoment;
    TOption option{work.File("Option.ini")};
    TLogFile log{work.File("test.LOG")};
    TVardaneKX3Doorlock driver{&option, &log, [this] { return now(); }};
};

// Counter and new-card flag of each W03_Card call so far.
std::vector<std::pair<std::string, std::string>> CountersAndFlags(const std::vector<Call>& calls)
{
    std::vector<std::pair<std::string, std::string>> result;
    for (const Call& call : calls)
        if (call.size() == 9 && call[0] == "W03_Card")
            result.emplace_back(call[2], call[7]);
    return result;
}

TEST_F(DriverTest, CounterStartsAtOneWithEveryDriver)
{
    EXPECT_EQ(TVardaneKX3Doorlock(nullptr, nullptr).CopyCounter, 1);
}

TEST_F(DriverTest, NewCardResetsTheCounterAndEachCopyRaisesIt)
{
    int64_t cardNo = 0;
    EXPECT_TRUE(Write("0101", false, cardNo));
    EXPECT_TRUE(Write("0101", true, cardNo));
    EXPECT_TRUE(Write("0101", true, cardNo));
    // The counter is not per room.
    EXPECT_TRUE(Write("0202", false, cardNo));
    EXPECT_TRUE(Write("0303", true, cardNo));
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(CountersAndFlags(Calls()),
              (std::vector<P>{P{"1", "1"}, P{"2", "0"}, P{"3", "0"}, P{"1", "1"}, P{"2", "0"}}));
    EXPECT_EQ(driver.CopyCounter, 2);
}

TEST_F(DriverTest, FirstCopyAfterStartPassesTwo)
{
    int64_t cardNo = 0;
    EXPECT_TRUE(Write("0101", true, cardNo));
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(CountersAndFlags(Calls()), (std::vector<P>{P{"2", "0"}}));
}

TEST_F(DriverTest, RefusedWriteStillMovesTheCounter)
{
    InjectResults("-7\n-7\n");
    driver.CopyCounter = 5;
    int64_t cardNo = 42;
    EXPECT_FALSE(Write("0101", false, cardNo));
    EXPECT_EQ(driver.CopyCounter, 1);
    EXPECT_FALSE(Write("0101", true, cardNo));
    EXPECT_EQ(driver.CopyCounter, 2);
    EXPECT_EQ(cardNo, 42);
    EXPECT_FALSE(std::filesystem::exists(StateFile("card")));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{Gbk("发卡失败-7"), Gbk("发卡失败-7")}));
}

TEST_F(DriverTest, ValidityIsTheMinuteOfTheStartAndOfTheEnd)
{
    const TDateTime start = EncodeDate(2024, 3, 5) + EncodeTime(9, 7, 59, 0);
    const TDateTime end = EncodeDate(2024, 3, 7) + EncodeTime(12, 30, 59, 900);
    int64_t cardNo = 0;
    EXPECT_TRUE(driver.WriteCard({"R1", "B", "F", "0101", "Guest", start, end, false}, cardNo));
    EXPECT_EQ(Calls(),
              (std::vector<Call>{{"W03_Card", "3", "1", "0101", "202403050907", "202403071230", "AB12", "1", "=1"}}));
}

struct CardNumberCase {
    const char* name;
    const char* roomNo;
    int64_t cardNo;
};
inline void PrintTo(const CardNumberCase& c, std::ostream* os)
{
    *os << c.name;
}

class CardNumberTest : public DriverTest, public ::testing::WithParamInterface<CardNumberCase> {};

TEST_P(CardNumberTest, IsTheMinuteOfWritingFollowedByTheRoomDigits)
{
    const CardNumberCase& c = GetParam();
    int64_t cardNo = 0;
    ASSERT_TRUE(Write(c.roomNo, false, cardNo));
    EXPECT_EQ(cardNo, c.cardNo);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{Gbk("发卡成功,卡号为:") + std::to_string(c.cardNo)}));
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0][3], c.roomNo) << "the room number goes to the encoder unchanged";
}

INSTANTIATE_TEST_SUITE_P(Rooms, CardNumberTest,
                         ::testing::Values(CardNumberCase{"FourDigits", "0101", 2024030514300101},
                                           CardNumberCase{"LeadingZeroStays", "01", 20240305143001},
                                           CardNumberCase{"EmptyRoom", "", 202403051430},
                                           CardNumberCase{"SevenDigits", "1234567", 2024030514301234567}),
                         RowName);

TEST_F(DriverTest, CardNumberIsTakenAfterTheEncoderReturns)
{
    const TDateTime nextMinute = WriteMoment() + 1.0 / MinutesPerDay;
    now = [this, nextMinute] { return std::filesystem::exists(StateFile("calls.log")) ? nextMinute : WriteMoment(); };
    int64_t cardNo = 0;
    ASSERT_TRUE(Write("0101", false, cardNo));
    EXPECT_EQ(cardNo, 2024030514310101);
}

struct BadRoomCase {
    const char* name;
    const char* roomNo;
};
inline void PrintTo(const BadRoomCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadRoomTest : public DriverTest, public ::testing::WithParamInterface<BadRoomCase> {};

TEST_P(BadRoomTest, CardIsWrittenThenTheConversionFails)
{
    const BadRoomCase& c = GetParam();
    driver.CopyCounter = 5;
    int64_t cardNo = 42;
    try {
        Write(c.roomNo, true, cardNo);
        ADD_FAILURE() << "no conversion error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), "'202403051430" + std::string(c.roomNo) + "' is not a valid integer value");
    }
    EXPECT_EQ(cardNo, 42);
    EXPECT_EQ(driver.CopyCounter, 6);
    EXPECT_EQ(ReadFileBytes(StateFile("card")).substr(0, std::string(c.roomNo).size() + 1),
              std::string(c.roomNo) + "+");
    EXPECT_EQ(LogLines(), std::vector<std::string>()) << "no success line";
}

INSTANTIATE_TEST_SUITE_P(Rooms, BadRoomTest,
                         ::testing::Values(BadRoomCase{"Letter", "A01"}, BadRoomCase{"Sign", "-1"},
                                           BadRoomCase{"Blank", " 1"},
                                           BadRoomCase{"TooLargeForSixtyFourBits", "12345678"}),
                         RowName);

TEST_F(DriverTest, PortIsAskedForAtEveryCall)
{
    PutCard("0101+1+202403051420+202403071230+1+3+2024-03-05 14:30:00");
    int64_t cardNo = 0;
    EXPECT_TRUE(driver.ReadCard(cardNo));
    EXPECT_TRUE(Write("0101", false, cardNo));
    EXPECT_TRUE(driver.EraseCard());
    option.PortName = "COM4";
    EXPECT_FALSE(driver.EraseCard());
    const std::vector<Call> calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], (Call{"R03_Card", "3", "=1"}));
    EXPECT_EQ(calls[1].at(1), "3");
    EXPECT_EQ(calls[2], (Call{"L03_Card", "3", "=1"}));
    EXPECT_EQ(calls[3], (Call{"L03_Card", "4", "=-2"}));
}

TEST_F(DriverTest, PortOutsideTheSixNamesIsRefusedByTheEncoder)
{
    option.PortName = "COM7";
    int64_t cardNo = 42;
    EXPECT_FALSE(Write("0101", false, cardNo));
    EXPECT_EQ(cardNo, 42);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].at(1), "0");
    EXPECT_EQ(LogLines(), (std::vector<std::string>{Gbk("发卡失败-3")}));
}

struct SystemCodeCase {
    const char* name;
    const char* code;
    bool isCopy;
    int32_t counterAfter;
};
inline void PrintTo(const SystemCodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SystemCodeTest : public DriverTest, public ::testing::WithParamInterface<SystemCodeCase> {};

TEST_P(SystemCodeTest, WithoutAFourCharacterCodeTheEncoderIsNotCalled)
{
    const SystemCodeCase& c = GetParam();
    option.LockSystemCode = c.code;
    driver.CopyCounter = 5;
    int64_t cardNo = 42;
    EXPECT_FALSE(Write("0101", c.isCopy, cardNo));
    EXPECT_EQ(cardNo, 42);
    EXPECT_EQ(driver.CopyCounter, c.counterAfter);
    EXPECT_FALSE(std::filesystem::exists(StateFile("calls.log")));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{Gbk("门锁系统码未配置(LockSystemCode)")}));
}

INSTANTIATE_TEST_SUITE_P(Codes, SystemCodeTest,
                         ::testing::Values(SystemCodeCase{"Missing", "", false, 1},
                                           SystemCodeCase{"ThreeCharacters", "AB1", true, 6},
                                           SystemCodeCase{"FiveCharacters", "AB123", false, 1}),
                         RowName);

TEST_F(DriverTest, ReadCardFormsTheNumberFromTheWriteTimeAndTheRoom)
{
    const std::string line = "0101+5+202403051420+202403071230+1+3+2024-03-05 14:30:00+extra";
    PutCard(line);
    driver.CardData = "earlier";
    int64_t cardNo = 0;
    EXPECT_TRUE(driver.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 2024030514300101);
    EXPECT_EQ(driver.CardData, line);
    EXPECT_EQ(ReadFileBytes("R_card.txt"), line + "\r\n") << "the file is left as the encoder wrote it";
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Data=" + line, Gbk("读卡成功,卡号为:") + "2024030514300101"}));
}

TEST_F(DriverTest, CardWrittenByTheDriverReadsBackWithItsRoom)
{
    int64_t written = 0, read = 0;
    ASSERT_TRUE(Write("0101", false, written));
    ASSERT_TRUE(driver.ReadCard(read));
    // The encoder stamps the card with its own clock; the number takes that minute.
    const std::vector<std::string> fields = SplitText(driver.CardData, "+");
    ASSERT_EQ(fields.size(), 7u);
    const std::string stamp = fields[6].substr(0, 4) + fields[6].substr(5, 2) + fields[6].substr(8, 2) +
                              fields[6].substr(11, 2) + fields[6].substr(14, 2);
    EXPECT_EQ(std::to_string(read), stamp + "0101");
}

struct BadCardCase {
    const char* name;
    const char* line;
    std::function<void(TVardaneKX3Doorlock&, int64_t&)> read;
};
inline void PrintTo(const BadCardCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadCardDataTest : public DriverTest, public ::testing::WithParamInterface<BadCardCase> {};

TEST_P(BadCardDataTest, RaisesAfterTheDataLine)
{
    const BadCardCase& c = GetParam();
    PutCard(c.line);
    int64_t cardNo = 42;
    c.read(driver, cardNo);
    EXPECT_EQ(cardNo, 42);
    EXPECT_EQ(driver.CardData, c.line);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{std::string("Data=") + c.line}));
}

void ExpectListError(TVardaneKX3Doorlock& driver, int64_t& cardNo)
{
    EXPECT_THROW(driver.ReadCard(cardNo), EListError);
}

void ExpectConvertError(TVardaneKX3Doorlock& driver, int64_t& cardNo)
{
    EXPECT_THROW(driver.ReadCard(cardNo), EConvertError);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadCardDataTest,
    ::testing::Values(
        BadCardCase{"SixFields", "0101+5+202403051420+202403071230+1+3", ExpectListError},
        BadCardCase{"EmptyLine", "", ExpectListError},
        BadCardCase{"WriteTimeNotADate", "0101+5+202403051420+202403071230+1+3+yesterday", ExpectConvertError},
        BadCardCase{"WriteTimeImpossible", "0101+5+202403051420+202403071230+1+3+2024-02-30 10:00:00",
                    ExpectConvertError},
        BadCardCase{"RoomNotDigits", "A01+5+202403051420+202403071230+1+3+2024-03-05 14:30:00", ExpectConvertError}),
    RowName);

TEST_F(DriverTest, MissingCardDataFileRaisesAndKeepsTheLastData)
{
    InjectResults("1\n"); // the encoder says it read, but leaves no file
    driver.CardData = "earlier";
    int64_t cardNo = 42;
    EXPECT_THROW(driver.ReadCard(cardNo), EInOutError);
    EXPECT_EQ(driver.CardData, "earlier");
    EXPECT_EQ(cardNo, 42);
    EXPECT_EQ(LogLines(), std::vector<std::string>());
}

struct FailureCase {
    const char* name;
    const char* injected;
    std::function<bool(TVardaneKX3Doorlock&, int64_t&)> operation;
    const char* logLine; // UTF-8
};
inline void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailureLogTest : public DriverTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureLogTest, FailureIsLoggedAndReported)
{
    const FailureCase& c = GetParam();
    InjectResults(c.injected);
    int64_t cardNo = 42;
    EXPECT_FALSE(c.operation(driver, cardNo));
    EXPECT_EQ(cardNo, 42);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{Gbk(c.logLine)}));
}

bool WriteNewCard(TVardaneKX3Doorlock& driver, int64_t& cardNo)
{
    const TDateTime start = WriteMoment(), end = WriteMoment() + 2;
    return driver.WriteCard({"R1", "B", "F", "0101", "Guest", start, end, false}, cardNo);
}

bool ReadCard(TVardaneKX3Doorlock& driver, int64_t& cardNo)
{
    return driver.ReadCard(cardNo);
}

bool EraseCard(TVardaneKX3Doorlock& driver, int64_t&)
{
    return driver.EraseCard();
}

INSTANTIATE_TEST_SUITE_P(Results, FailureLogTest,
                         ::testing::Values(FailureCase{"WriteThree", "3\n", WriteNewCard, "发卡失败3"},
                                           FailureCase{"WriteZero", "0\n", WriteNewCard, "发卡失败0"},
                                           FailureCase{"ReadMinusOne", "-1\n", ReadCard, "读卡失败-1"},
                                           FailureCase{"ReadNoCard", "", ReadCard, "读卡失败-2"},
                                           FailureCase{"EraseNoCard", "", EraseCard, "注销失败"},
                                           FailureCase{"EraseFive", "5\n", EraseCard, "注销失败"}),
                         RowName);

TEST_F(DriverTest, EraseRemovesTheCard)
{
    PutCard("0101+1+202403051420+202403071230+1+3+2024-03-05 14:30:00");
    EXPECT_TRUE(driver.EraseCard());
    EXPECT_FALSE(std::filesystem::exists(StateFile("card")));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{Gbk("注销成功")}));
}

TEST_F(DriverTest, PortOperationsSucceedWithoutTheEncoder)
{
    EXPECT_TRUE(driver.OpenPort());
    driver.Beep();
    EXPECT_TRUE(driver.ClosePort());
    EXPECT_FALSE(std::filesystem::exists(StateFile("calls.log")));
    EXPECT_EQ(LogLines(), std::vector<std::string>());
}

int optionsShown = 0;

TEST_F(DriverTest, ShowOptionsOpensTheDialogWhenOneIsSet)
{
    optionsShown = 0;
    driver.ShowOptions();
    driver.ShowLockOptionsDialog = [] { ++optionsShown; };
    driver.ShowOptions();
    EXPECT_EQ(optionsShown, 1);
}

struct SplitCase {
    const char* name;
    const char* text;
    const char* separator;
    std::vector<std::string> parts;
};
inline void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name;
}

class SplitStringTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStringTest, GivesThePartsBetweenSeparators)
{
    const SplitCase& c = GetParam();
    EXPECT_EQ(TVardaneKX3Doorlock::SplitString(c.text, c.separator), c.parts);
}

using Parts = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(Texts, SplitStringTest,
                         ::testing::Values(SplitCase{"Empty", "", "+", Parts{}},
                                           SplitCase{"OnlySeparator", "+", "+", Parts{"", ""}},
                                           SplitCase{"TwoParts", "a+b", "+", Parts{"a", "b"}},
                                           SplitCase{"LeadingSeparator", "+a", "+", Parts{"", "a"}},
                                           SplitCase{"TrailingSeparator", "a+", "+", Parts{"a", ""}},
                                           SplitCase{"DoubleSeparator", "a++b", "+", Parts{"a", "", "b"}},
                                           SplitCase{"NoSeparator", "abc", "+", Parts{"abc"}},
                                           SplitCase{"CardLine", "0101+2+x+y+0+3+2024-03-05 14:30:00", "+",
                                                     Parts{"0101", "2", "x", "y", "0", "3", "2024-03-05 14:30:00"}},
                                           SplitCase{"LongSeparator", "a<>b<c>", "<>", Parts{"a", "b<c>"}},
                                           SplitCase{"EmptySeparator", "ab", "", Parts{"ab"}}),
                         RowName);

} // namespace

} // namespace doorlock

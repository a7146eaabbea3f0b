// Key records mapped onto the card operations: what the driver and the database are asked,
// and the answer, for each kind of request; then the same on the simulated encoder.
#include "tests/support/CallLog.h"
#include "storage/DoorlockRecordManagerUnit.h"
#include "storage/RecordStoreFactoryUnit.h"
#include "fias/FiasKeyServiceUnit.h"
#include "storage/OptionUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/ServiceObjects.h"
#include "tests/support/SimulatedEncoderTest.h"
#include "driver/VardaneKX3DoorlockUnit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace doorlock {
namespace {

// A text that does not parse is reported with EXPECT, because gtest's fatal ASSERT macros cannot
// be used in a function that returns a value. The test then goes on with whatever record the
// parser left, so a typing error in a case shows up as a parse failure first and possibly as a
// wrong answer after it.
TFiasRecord Record(const std::string& text)
{
    const TFiasParse parse = ParseFiasRecord(text);
    EXPECT_EQ(parse.Status, TFiasParseStatus::Ok) << text;
    return parse.Record;
}

// "Now" for every test here: 14 March 2025, 09:20.
const TDateTime Morning = EncodeDateTime({2025, 3, 14, 9, 20, 0, 0});

// Holds the clock at Morning, because start times missing from a request and the century of
// two-digit years depend on the current date. Tests shape a case by changing settings, objects or
// driver, and then compare the text that Answer returns.
class FiasKeyService : public ::testing::Test {
protected:
    void SetUp() override { Clock::SetFixed(Morning); }
    void TearDown() override { Clock::Reset(); }

    // The answer's text, or "(none)".
    std::string Answer(const std::string& request)
    {
        // The service is built anew for each request, so a setting changed between two calls of
        // Answer takes effect at the next one. Whatever carries over from one request to the next
        // lives in driver, objects or settings.
        TFiasKeyService service(settings, objects.Context());
        const std::optional<TFiasRecord> answer = service.Handle(Record(request));
        return answer ? BuildFiasRecord(*answer) : "(none)";
    }

    // The order of these members matters: objects is initialised from dir and from the address of
    // driver, so both must be declared before it, which also makes them outlive it.
    TempDir dir;
    TRecordingDoorlock driver;
    TServiceObjects objects{dir, &driver};
    TFiasSettings settings;
};

// The start, DA250314 with TI092010, lies ten seconds after the fixed clock. The expected 09:20:10
// in the driver's call therefore proves that the start came from the record and not from the
// clock.
const std::string NewKey = "KR|WSFO1|KC1|KTN|RN0412|G#70311|GNSilva, Ana|GA250314|GD250316|DT11:00|DA250314|TI092010|";

// One refused request and the full text of its answer. The name becomes part of the gtest name, so
// it must be unique in the list and made of letters and digits only.
struct RefusalCase {
    const char* name;
    std::string request;
    std::string answer;
};

class Refusals : public FiasKeyService, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AnswerUrWithoutTouchingTheEncoder)
{
    settings.Rooms.emplace_back("X1", TFiasRoom{"A", "1", "ABC"}); // maps onto a room no card holds
    EXPECT_EQ(Answer(GetParam().request), GetParam().answer);
    // Both call lists must stay empty: a request is refused before the driver or the card database
    // is asked for anything.
    EXPECT_EQ(driver.Calls, std::vector<std::string>{});
    EXPECT_EQ(objects.Database->Calls, std::vector<std::string>{});
}

// The answers put KC before WS whatever the order in the request, and add G# only if it was sent;
// a missing WS still comes back as an empty field. A read is refused with a KZ record, the other
// kinds with KA. KC01 is refused although KC1 is the known encoder, so the number is not compared
// by value. GD250230 fails as a day that does not exist, while GD250313 is a real day but lies
// before the fixed 14 March.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        {"UnknownEncoder", "KR|WSFO1|KC2|KTN|RN0412|G#7|GD250316|", "KA|ASUR|CTUnknown encoder|KC2|WSFO1|G#7|"},
        {"EncoderWithLeadingZero", "KR|WSFO1|KC01|KTN|RN0412|GD250316|", "KA|ASUR|CTUnknown encoder|KC01|WSFO1|"},
        {"OneShotKey", "KR|WSFO1|KC1|KTO|RN0412|GD250316|", "KA|ASUR|CTOne-shot keys not supported|KC1|WSFO1|"},
        {"UnknownKeyType", "KR|WSFO1|KC1|KTX|RN0412|GD250316|", "KA|ASUR|CTUnknown key type|KC1|WSFO1|"},
        {"TwoKeys", "KR|WSFO1|KC1|KTN|RN0412|K#2|GD250316|", "KA|ASUR|CTOne key per request|KC1|WSFO1|"},
        {"KeyCountNotANumber", "KR|WSFO1|KC1|KTN|RN0412|K#x|GD250316|", "KA|ASUR|CTOne key per request|KC1|WSFO1|"},
        {"ExtraRooms", "KR|WSFO1|KC1|KTN|RN0412|SI0413|GD250316|", "KA|ASUR|CTExtra rooms not supported|KC1|WSFO1|"},
        {"ExtraArea", "KR|WSFO1|KC1|KTN|RN0412|KO 01|GD250316|", "KA|ASUR|CTExtra areas not supported|KC1|WSFO1|"},
        {"RoomNotDigits", "KR|WSFO1|KC1|KTN|RN04A2|GD250316|", "KA|ASUR|CTUnknown room 04A2|KC1|WSFO1|"},
        {"RoomTooLongForTheCard", "KR|WSFO1|KC1|KTN|RN12345678|GD250316|",
         "KA|ASUR|CTUnknown room 12345678|KC1|WSFO1|"},
        {"MappedRoomNotOnACard", "KR|WSFO1|KC1|KTN|RNX1|GD250316|", "KA|ASUR|CTUnknown room X1|KC1|WSFO1|"},
        {"MissingRoom", "KR|WSFO1|KC1|KTN|GD250316|", "KA|ASUR|CTMissing field RN|KC1|WSFO1|"},
        {"MissingWorkstation", "KR|KC1|KTN|RN0412|GD250316|", "KA|ASUR|CTMissing field WS|KC1|WS|"},
        {"MissingDeparture", "KR|WSFO1|KC1|KTN|RN0412|", "KA|ASUR|CTMissing departure date|KC1|WSFO1|"},
        {"BadDeparture", "KR|WSFO1|KC1|KTN|RN0412|GD250230|", "KA|ASUR|CTBad departure date or time|KC1|WSFO1|"},
        {"BadDepartureTime", "KR|WSFO1|KC1|KTN|RN0412|GD250316|DT1100|",
         "KA|ASUR|CTBad departure date or time|KC1|WSFO1|"},
        {"BadStartTime", "KR|WSFO1|KC1|KTN|RN0412|GD250316|DA250314|TI250000|",
         "KA|ASUR|CTBad start date or time|KC1|WSFO1|"},
        {"DepartureBeforeStart", "KR|WSFO1|KC1|KTN|RN0412|GD250313|", "KA|ASUR|CTDeparture before start|KC1|WSFO1|"},
        {"KeyChange", "KM|WSFO1|KC1|RN0412|G#7|", "KA|ASUR|CTKey changes not supported|KC1|WSFO1|G#7|"},
        {"ReadOnOtherEncoder", "KZ|WSFO1|KC9|", "KZ|ASUR|CTUnknown encoder|KC9|WSFO1|"},
        {"DeleteUnknownRoom", "KD|WSFO1|KC1|RNABC|", "KA|ASUR|CTUnknown room ABC|KC1|WSFO1|"},
        {"DeleteOnOtherEncoder", "KD|WSFO1|KC2|RN0412|", "KA|ASUR|CTUnknown encoder|KC2|WSFO1|"},
    }),
    RowName);

struct IssueCase {
    const char* name;
    std::string request;
    // Minutes that shift the stay in opposite directions: delay is taken off the start and delay2
    // is added to the departure. With 10 and 30, a start of 10:00 is written as 09:50 and a
    // departure of 11:00 as 11:30.
    int delay = 0, delay2 = 0;
    std::string write; // the driver's call
    std::string answer;
};

class Issues : public FiasKeyService, public ::testing::WithParamInterface<IssueCase> {};

TEST_P(Issues, WriteTheCardAsTheXmlRequestWould)
{
    // The departure time for requests without DT: 13 * 60 is 780 minutes after midnight, so
    // GD250316 alone gives 2025-03-16 13:00. A DT in the request takes precedence, as the cases
    // with DT11:00 and DT10:00 show.
    settings.CheckOutMinutes = 13 * 60;
    settings.Rooms.emplace_back("R1001", TFiasRoom{"B", "10", "01"});
    // The delays belong to the program's own settings in objects, not to the link's settings
    // above. They have to be in place before Answer runs the request.
    objects.Settings.DelayMinutes = GetParam().delay;
    objects.Settings.DelayMinutes2 = GetParam().delay2;
    EXPECT_EQ(Answer(GetParam().request), GetParam().answer);
    // The expected call is written in this source's encoding and converted to GBK, the encoding in
    // which the driver gets the guest's name. Comparing the whole list also proves that the card
    // was written exactly once.
    EXPECT_EQ(driver.Calls, std::vector<std::string>{Gbk(GetParam().write)});
}

// Without DA the start is the fixed clock's 09:20, but DA without TI means midnight of that day.
// GD741231 becomes 2074, which is under 50 years ahead, while 1974 is over 50 years back. The case
// with the Chinese name also carries K#1, KO 0 and an empty SI: these ask for nothing extra and
// are accepted, where K#2, KO 01 and SI0413 are refused.
INSTANTIATE_TEST_SUITE_P(Cases, Issues,
                         ::testing::ValuesIn(std::vector<IssueCase>{
                             {"NewKeyWithEveryField", NewKey, 0, 0,
                              "WriteCard 70311|||0412|Silva, Ana|2025-03-14 09:20:10.000|2025-03-14 09:20:10.000|"
                              "2025-03-16 11:00:00.000|2025-03-16 11:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|"},
                             {"DuplicateStartsNowWithoutDate", "KR|WSFO1|KC1|KTD|RN0412|G#70311|GD250316|", 0, 0,
                              "WriteCard 70311|||0412||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-16 13:00:00.000|2025-03-16 13:00:00.000|copy|0",
                              "KA|ASOK|CTDuplicate issued|KC1|WSFO1|G#70311|"},
                             {"ShiftedLikeXml", "KR|WSFO1|KC1|KTN|RN0412|DA250314|TI100000|GD250316|DT11:00|", 10, 30,
                              "WriteCard |||0412||2025-03-14 09:50:00.000|2025-03-14 09:50:00.000|"
                              "2025-03-16 11:30:00.000|2025-03-16 11:30:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"MappedRoom", "KR|WSFO1|KC1|KTN|RNR1001|GD250316|DT10:00|", 0, 0,
                              "WriteCard |B|10|01||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-16 10:00:00.000|2025-03-16 10:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"StartDateWithoutTimeIsMidnight", "KR|WSFO1|KC1|KTN|RN0412|DA250314|GD250315|", 0, 0,
                              "WriteCard |||0412||2025-03-14 00:00:00.000|2025-03-14 00:00:00.000|"
                              "2025-03-15 13:00:00.000|2025-03-15 13:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"YearNearestToday", "KR|WSFO1|KC1|KTN|RN0412|GD741231|", 0, 0,
                              "WriteCard |||0412||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2074-12-31 13:00:00.000|2074-12-31 13:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"ChineseGuestName", "KR|WSFO1|KC1|KTN|RN0412|GN\xC0\xEE\xCB\xC4|K#1|KO 0|SI|GD250316|", 0,
                              0,
                              "WriteCard |||0412|李四|2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-16 13:00:00.000|2025-03-16 13:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                         }),
                         RowName);

TEST_F(FiasKeyService, EncoderFailureAnswersRetry)
{
    driver.WriteResult = false;
    EXPECT_EQ(Answer(NewKey), "KA|ASRY|CTEncoder failed, retry|KC1|WSFO1|G#70311|");
    // Writing is set to succeed again, so that the second failure can come only from the
    // exception.
    driver.WriteResult = true;
    // An exception out of the driver must not escape from Handle. The link gets the same retry
    // answer as for a plain failure, and the exception's text goes to the log, where the last
    // check looks for it.
    driver.DuringWrite = [] { throw std::runtime_error("card data unreadable"); };
    EXPECT_EQ(Answer(NewKey), "KA|ASRY|CTEncoder failed, retry|KC1|WSFO1|G#70311|");
    // Two requests made two calls: the service does not repeat a failed write itself but leaves
    // the retry to the sender.
    EXPECT_EQ(driver.Calls.size(), 2u);
    EXPECT_NE(ReadFileBytes(objects.Log->FileName).find("card data unreadable"), std::string::npos);
}

TEST_F(FiasKeyService, CardOperationsRunUnderTheRequestLockOnly)
{
    // The call log is given the request lock so that it can tell, for each driver call, whether
    // the lock was held at that moment.
    TCallLog calls(objects.RequestLock);
    TRecordingDoorlock watched(calls);
    objects.Driver = &watched;
    // Without this the KD request would be answered without a driver call, and the count below
    // would be 2.
    settings.EraseOnDelete = true;
    Answer(NewKey);
    Answer("KZ|WSFO1|KC1|");
    Answer("KD|WSFO1|KC1|RN0412|");
    // One write, one read and one erase. The count is needed beside the lock check, which would
    // prove nothing if no call had been logged.
    EXPECT_EQ(calls.Count(), 3u);
    EXPECT_TRUE(calls.AllUnderLock());
    EXPECT_FALSE(LockHeld(objects.RequestLock)); // released once each answer is ready
}

TEST_F(FiasKeyService, ReadAnswersTheRoomMappedBack)
{
    settings.Rooms.emplace_back("R412", TFiasRoom{"A", "04", "0412"});
    // The last four digits, 0412, are the room, and the twelve before them are the time 2025-03-14
    // 09:20. The number holds no building or floor, so the room alone has to lead back to the name
    // R412.
    driver.ReadCardNo = 2025031409200412;
    EXPECT_EQ(Answer("KZ|DA250314|TI092000|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|");
    // Room 0555 has no entry in the map, so it is answered as it stands on the card.
    driver.ReadCardNo = 2025031409200555;
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|G#9|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|G#9|RN0555|");
    driver.ReadResult = false;
    // The driver reports failure and yet leaves a plausible card number behind. The answer must go
    // by the failure and carry no RN.
    driver.CardNoOnFailure = 2025031409200412;
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASRY|CTNo card read, retry|KC1|WSFO1|");
}

// A Client.db made from the shipped schema.
void CreateCardDatabase(const std::string& file)
{
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // If opening failed, its error code is passed on and the schema is not run, so the one check
    // below covers both steps.
    const int rc = opened == SQLITE_OK
                       ? sqlite3_exec(db, ReadFileBytes(DOORLOCK_SCHEMA_FILE).c_str(), nullptr, nullptr, nullptr)
                       : opened;
    // Closed before the check, because SQLite usually hands out a handle even when opening fails;
    // closing a null handle does nothing.
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("cannot create " + file);
}

TEST_F(FiasKeyService, ReadAnswersTheStayOfTheCardsRecord)
{
    const std::string file = dir.File("Client.db");
    CreateCardDatabase(file);
    // A real SQLite store takes the place of the recording database, so from here on the records
    // are judged by what a KZ request answers, not by a list of calls.
    objects.Records = std::make_unique<TDoorlockRecordManager>(MakeRecordStore(file), objects.Log.get());
    objects.Database = nullptr;
    settings.Rooms.emplace_back("R412", TFiasRoom{"A", "04", "0412"});
    objects.Settings.UseNativeDoorlockDb = true;

    // A card issued while no records are kept has none: the answer names no stay.
    driver.WrittenCardNo = driver.ReadCardNo = 2025031409200412;
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RNR412|G#70311|GNSilva, Ana|GD250316|DT11:00|"),
              "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|");
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|");

    // Recorded cards are answered with their stay, the newest record of the card winning;
    // the guest's name comes back in the link's code page.
    objects.Settings.SaveDoorlockRecord = true;
    // A card number one minute later than the unrecorded card's. Both issues that follow write
    // this same number, which gives one card two records.
    driver.WrittenCardNo = driver.ReadCardNo = 2025031409210412;
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RNR412|G#70312|GNSilva, Ana|GD250316|DT11:00|"),
              "KA|ASOK|CTKey issued|KC1|WSFO1|G#70312|");
    // The second record is made a minute after the first, so it is the newer one by its time as
    // well as by its order of insertion.
    Clock::SetFixed(IncMinutes(Morning, 1));
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RNR412|G#70313|GN\xC0\xEE\xCB\xC4|GD250317|DT10:30|"),
              "KA|ASOK|CTKey issued|KC1|WSFO1|G#70313|");
    const std::string stay = "GN\xC0\xEE\xCB\xC4|GD250317|DT10:30|";
    // The reservation number, name and departure all come from the second issue, G#70313, and
    // nothing of G#70312 remains. G# stands after RN here because it comes from the record; a
    // number sent in the request is echoed before RN instead.
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|G#70313|" + stay);
    // The request's own reservation number stays the only G#.
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|G#9|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|G#9|RNR412|" + stay);

    // A failed write is recorded with card number 0, which is never a read card's record.
    driver.WriteResult = false;
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RNR412|G#70314|GNLost|GD250318|"),
              "KA|ASRY|CTEncoder failed, retry|KC1|WSFO1|G#70314|");
    // Card number 0 matches the record just made for the failed write. The answer must still show
    // neither G#70314 nor the name Lost, and RN is empty because 0 has no room digits.
    driver.ReadCardNo = 0;
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RN|");
    // A card the database does not know.
    driver.ReadCardNo = 2025031409220412;
    // The room is still answered, since it is taken from the card number itself and needs no
    // record.
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|");
}

TEST_F(FiasKeyService, DeleteErasesOnlyWhenConfigured)
{
    // With EraseOnDelete off, the deletion is confirmed to the sender although the encoder is
    // never called and the card keeps its data.
    EXPECT_EQ(Answer("KD|WSFO1|KC1|RN0412|G#70311|"), "KA|ASOK|CTKeys deleted|KC1|WSFO1|G#70311|");
    EXPECT_EQ(driver.Calls, std::vector<std::string>{});
    settings.EraseOnDelete = true;
    EXPECT_EQ(Answer("KD|WSFO1|KC1|RN0412|G#70311|"), "KA|ASOK|CTCard erased|KC1|WSFO1|G#70311|");
    driver.EraseResult = false;
    EXPECT_EQ(Answer("KD|WSFO1|KC1|RN0412|"), "KA|ASRY|CTNo card erased, retry|KC1|WSFO1|");
    // Two calls for three requests: the first KD made none, and the erase that failed still counts
    // as one.
    EXPECT_EQ(driver.Calls, (std::vector<std::string>{"EraseCard", "EraseCard"}));
}

TEST_F(FiasKeyService, OtherRecordTypesHaveNoAnswer)
{
    // Neither an unknown type nor a KA, which is itself an answer, gets a reply, not even a
    // refusal.
    EXPECT_EQ(Answer("XX|RN1|"), "(none)");
    EXPECT_EQ(Answer("KA|ASOK|"), "(none)");
}

TEST(FiasDates, TwoDigitYearsTakeTheNearestCentury)
{
    const TDateTime reference = EncodeDate(2025, 3, 14);
    // Seen from March 2025, 1 January 2075 is a little under 50 years ahead and 1 January 1975 a
    // little over 50 years back, so 75 gives 2075. For 76 it is the other way round, and 1976 is
    // nearer.
    EXPECT_EQ(*ParseFiasDate("750101", reference), EncodeDate(2075, 1, 1));
    EXPECT_EQ(*ParseFiasDate("760101", reference), EncodeDate(1976, 1, 1));
    EXPECT_EQ(*ParseFiasDate("990101", EncodeDate(2001, 1, 1)), EncodeDate(1999, 1, 1));
    EXPECT_EQ(*ParseFiasDate("010101", EncodeDate(1999, 6, 1)), EncodeDate(2001, 1, 1));
    // 2025 is not a leap year, so 29 February is refused. The others fail on seven digits instead
    // of six, on five digits instead of six, and on a minute of 60.
    EXPECT_FALSE(ParseFiasDate("250229", reference));
    EXPECT_FALSE(ParseFiasDate("2503141", reference));
    EXPECT_FALSE(ParseFiasTime("12345"));
    EXPECT_FALSE(ParseFiasTime("126000"));
    EXPECT_EQ(RoomNoOfCardNo(2025031409200412), "0412");
    // Twelve digits are the time part alone, which leaves no room to return.
    EXPECT_EQ(RoomNoOfCardNo(202503140920), "");
}

// The same records on the simulated encoder, through the program's own driver.
class FiasOnSimulatedEncoder : public SimulatedEncoderTest {
protected:
    void SetUp() override
    {
        // The base class is set up first and, in TearDown, taken down last, so the simulated
        // encoder's surroundings exist for as long as this fixture uses them.
        SimulatedEncoderTest::SetUp();
        option.PortName = "COM3";
        option.LockSystemCode = "AB12";
        settings.Rooms.emplace_back("R412", TFiasRoom{"A", "04", "0412"});
        Clock::SetFixed(Morning);
    }
    void TearDown() override
    {
        Clock::Reset();
        SimulatedEncoderTest::TearDown();
    }
    std::string Answer(const std::string& request)
    {
        TFiasKeyService service(settings, objects.Context());
        const std::optional<TFiasRecord> answer = service.Handle(Record(request));
        return answer ? BuildFiasRecord(*answer) : "(none)";
    }
    // The arguments of each encoder call: "W03_Card COM3... " without the times of the call.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        for (const std::string& line : CallLines()) {
            const std::vector<std::string> parts = SplitText(line, "\t");
            std::string call;
            // The first two fields are the times of the call, which change from run to run, so
            // joining starts at index 2. A space goes before every part but the first, giving for
            // example "R03_Card 3 =1".
            for (size_t i = 2; i < parts.size(); ++i)
                call += (i > 2 ? " " : "") + parts[i];
            calls.push_back(call);
        }
        return calls;
    }

    TempDir dir;
    // Each of these members uses the ones before it: option needs dir, encoder keeps to option,
    // and objects takes both dir and encoder. Changing the order would hand out objects that are
    // not yet constructed.
    TOption option{dir.File("Option.ini")};
    TVardaneKX3Doorlock encoder{&option, nullptr};
    TServiceObjects objects{dir, &encoder};
    TFiasSettings settings;
};

TEST_F(FiasOnSimulatedEncoder, NewDuplicateReadAndDelete)
{
    objects.Settings.UseNativeDoorlockDb = true;
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RNR412|G#70311|GD250316|DT11:00|"), "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|");
    // An hour later the copy starts where the stay's first card started.
    Clock::SetFixed(IncMinutes(Morning, 60));
    // The request itself names 10:20 as its start, but the second call below carries 202503140920:
    // for a copy the start of the stay's first card wins over the request's.
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTD|RNR412|G#70311|GD250316|DT11:00|DA250314|TI102000|"),
              "KA|ASOK|CTDuplicate issued|KC1|WSFO1|G#70311|");
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|");
    EXPECT_EQ(Answer("KD|WSFO1|KC1|RNR412|"), "KA|ASOK|CTKeys deleted|KC1|WSFO1|");
    // The simulator keeps the written card as a file. It must outlive the first KD, sent with
    // EraseOnDelete off, and be gone after the second.
    EXPECT_TRUE(std::filesystem::exists(StateFile("card")));
    settings.EraseOnDelete = true;
    EXPECT_EQ(Answer("KD|WSFO1|KC1|RNR412|"), "KA|ASOK|CTCard erased|KC1|WSFO1|");
    EXPECT_FALSE(std::filesystem::exists(StateFile("card")));
    // Five requests made four calls, as the first KD never reached the encoder. Port COM3 appears
    // as 3, and the new card and its copy differ only in the second and the second-last argument.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "W03_Card 3 1 0412 202503140920 202503161100 AB12 1 =1",
                           "W03_Card 3 2 0412 202503140920 202503161100 AB12 0 =1",
                           "R03_Card 3 =1",
                           "L03_Card 3 =1",
                       }));
}

TEST_F(FiasOnSimulatedEncoder, InjectedFailureAnswersRetryAndTheRetryWorks)
{
    // One injected line spoils one encoder call: the first request fails, and the same request
    // sent again succeeds without further preparation.
    InjectResults("-2\n");
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RN0412|GD250316|"), "KA|ASRY|CTEncoder failed, retry|KC1|WSFO1|");
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RN0412|GD250316|"), "KA|ASOK|CTKey issued|KC1|WSFO1|");
    InjectResults("-2\n");
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASRY|CTNo card read, retry|KC1|WSFO1|");
    // The failed read did not harm the card written above. The key was asked for as room 0412 but
    // is read back as R412, since the map is applied to the number on the card.
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|");
}

} // namespace
} // namespace doorlock

// Key records mapped onto the card operations: what the driver and the database are asked,
// and the answer, for each kind of request; then the same on the simulated encoder.
#include "tests/support/FiasTestSupport.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/CallLog.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "protocols/fias/FiasCodePageUnit.h"
#include "records/postgres/RecordStoreFactoryUnit.h"
#include "protocols/fias/FiasKeyServiceUnit.h"
#include "config/OptionUnit.h"
#include "tests/support/FixedClock.h"
#include "tests/support/RowName.h"
#include "tests/support/ServiceObjects.h"
#include "tests/support/SimulatedEncoderTest.h"
#include "encoder/VardaneKX3DoorlockUnit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace doorlock {
namespace {

// Turns a test's literal text into the record a service takes. A text that does not parse fails
// the test with the text shown, but EXPECT_EQ does not stop there, so the unusable record still
// goes on to the caller and a second mismatch may follow from the first.
TFiasRecord Record(const std::string& text)
{
    const TFiasParse parse = ParseFiasRecord(text);
    EXPECT_EQ(parse.Status, TFiasParseStatus::Ok) << text;
    return parse.Record;
}

// "Now" for every test here: 14 March 2025, 09:20.
const TDateTime Morning = EncodeDateTime({2025, 3, 14, 9, 20, 0, 0});

// Holds everything a request needs, with a recording driver in place of an encoder and a clock
// that stands still. A test first adjusts settings, objects or driver, then sends texts through
// Answer, and last compares the answer's text and the calls the driver noted. gtest builds a new
// fixture for each test and each table row, so nothing carries over between them.
class FiasKeyService : public ::testing::Test {
protected:
    // The answer's text, or "(none)".
    std::string Answer(const std::string& request)
    {
        // The service is built anew for each request, so changes a test makes to settings, clock
        // or objects between two requests take effect. What one request leaves for the next is
        // therefore kept in the driver, the objects or the card database, not in the service.
        TFiasKeyService service(settings, objects.Desk(), objects.Layout(), objects.Log.get(), objects.Clock);
        const std::optional<TFiasRecord> answer = service.Handle(Record(request));
        return answer ? BuildFiasRecord(*answer) : "(none)";
    }

    TempDir dir;
    TRecordingDoorlock driver;
    TFixedClock clock{Morning};
    // Takes the address of driver and the clock's function, so both, and dir, must be declared
    // above it: members are built in the order of declaration and destroyed in reverse.
    TServiceObjects objects{dir, &driver, clock.Clock()};
    TFiasSettings settings;
};

// A request with all the usual fields. Its stamp DA250314, TI092010 reads 09:20:10 while the fixed
// clock says 09:20:00, so a card starting at 09:20:00 shows that the clock and not the stamp was
// used.
const std::string NewKey = "KR|WSFO1|KC1|KTN|RN0412|G#70311|GNSilva, Ana|GA250314|GD250316|DT11:00|DA250314|TI092010|";

// One refused request and its answer. The name becomes part of the gtest name through RowName, so
// it must be unique in its table and made of letters and digits.
struct RefusalCase {
    const char* name;
    std::string request;
    std::string answer;
};

// Joins the fixture with the table's row, so that TEST_P bodies can use both Answer and GetParam.
class Refusals : public FiasKeyService, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal has to be decided from the record and the settings alone. Both call lists must be
// empty: a request turned down after a card was written or a record stored would leave the hotel
// with a key the management system believes was never made.
TEST_P(Refusals, AnswerUrWithoutTouchingTheEncoder)
{
    // Only the MappedRoomNotOnACard row uses this entry. It shows that being in the room map is
    // not enough: the mapped room ABC must pass the card's own check too, and the answer names X1,
    // the room as the request gave it.
    settings.Rooms.emplace_back("X1", TFiasRoom{"A", "1", "ABC"}); // maps onto a room no card holds
    EXPECT_EQ(Answer(GetParam().request), GetParam().answer);
    EXPECT_EQ(driver.Calls, std::vector<std::string>{});
    EXPECT_EQ(objects.Database->Calls, std::vector<std::string>{});
}

// Each row has one reason to be refused. KC10 must not pass for encoder 1 by its first digit;
// GA251340 has month 13 and day 40, and GD250230 is 30 February. GD250313 ends before the clock's
// 14 March, while GD250319 is after today but before the arrival on 20 March. A G# in the request
// comes back in the answer, and a missing WS is answered as an empty one. A refused KZ is answered
// with KZ, the other types with KA.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        {"UnknownEncoder", "KR|WSFO1|KC2|KTN|RN0412|G#7|GD250316|", "KA|ASUR|CTUnknown encoder|KC2|WSFO1|G#7|"},
        {"EncoderOfAnotherNumber", "KR|WSFO1|KC10|KTN|RN0412|GD250316|", "KA|ASUR|CTUnknown encoder|KC10|WSFO1|"},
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
        {"BadArrival", "KR|WSFO1|KC1|KTN|RN0412|GA251340|GD251350|", "KA|ASUR|CTBad arrival date|KC1|WSFO1|"},
        {"BadDeparture", "KR|WSFO1|KC1|KTN|RN0412|GD250230|", "KA|ASUR|CTBad departure date or time|KC1|WSFO1|"},
        {"BadDepartureTime", "KR|WSFO1|KC1|KTN|RN0412|GD250316|DT11.00|",
         "KA|ASUR|CTBad departure date or time|KC1|WSFO1|"},
        {"DepartureBeforeStart", "KR|WSFO1|KC1|KTN|RN0412|GD250313|", "KA|ASUR|CTDeparture before start|KC1|WSFO1|"},
        {"DepartureBeforeLaterArrival", "KR|WSFO1|KC1|KTN|RN0412|GA250320|GD250319|",
         "KA|ASUR|CTDeparture before start|KC1|WSFO1|"},
        {"KeyChange", "KM|WSFO1|KC1|RN0412|G#7|", "KA|ASUR|CTKey changes not supported|KC1|WSFO1|G#7|"},
        {"ReadOnOtherEncoder", "KZ|WSFO1|KC9|", "KZ|ASUR|CTUnknown encoder|KC9|WSFO1|"},
        {"DeleteUnknownRoom", "KD|WSFO1|KC1|RNABC|", "KA|ASUR|CTUnknown room ABC|KC1|WSFO1|"},
        {"DeleteOnOtherEncoder", "KD|WSFO1|KC2|RN0412|", "KA|ASUR|CTUnknown encoder|KC2|WSFO1|"},
    }),
    RowName);

// One accepted request, the single driver call it must lead to and its answer. Rows without a time
// shift pass 0 for both delays.
struct IssueCase {
    const char* name;
    std::string request;
    // Minutes by which the card's times are shifted: delay moves the start back and delay2 moves
    // the end on. With 10 and 30, a start of 09:20 becomes 09:10 and a departure of 11:00 becomes
    // 11:30.
    int delay = 0, delay2 = 0;
    std::string write; // the driver's call
    std::string answer;
};

// Rows run on the same fixture as the plain tests; the delays and the room map are set in the test
// body before the request is sent.
class Issues : public FiasKeyService, public ::testing::WithParamInterface<IssueCase> {};

TEST_P(Issues, WriteTheCardAsTheXmlRequestWould)
{
    // 780 minutes after midnight, 13:00: the end of the stay for the rows whose request has no DT.
    settings.CheckOutMinutes = 13 * 60;
    settings.Rooms.emplace_back("R1001", TFiasRoom{"B", "10", "01"});
    objects.Settings.DelayMinutes = GetParam().delay;
    objects.Settings.DelayMinutes2 = GetParam().delay2;
    EXPECT_EQ(Answer(GetParam().request), GetParam().answer);
    // Exactly one write is expected, with no read before it. The table's texts are in the source
    // file's encoding, while the driver gets the name in GBK, so the expected call is converted
    // before the comparison.
    EXPECT_EQ(driver.Calls, std::vector<std::string>{Gbk(GetParam().write)});
}

// In the driver's call the reservation number comes first, then the three parts of the room, the
// guest, the start twice, the end twice, and new or copy. An unmapped room fills only the last
// room part, as in |||0412, and R1001 fills all three, as in |B|10|01. Without GD the stay ends
// the day after it starts: 15 March for today, 21 March for an arrival on the 20th. GD741231 is
// read as 2074, just under 50 years ahead, since 1974 is just over 50 back. Seconds in DT are
// dropped.
INSTANTIATE_TEST_SUITE_P(Cases, Issues,
                         ::testing::ValuesIn(std::vector<IssueCase>{
                             // DA and TI stamp the record; the card starts by this machine's clock.
                             {"NewKeyWithEveryField", NewKey, 0, 0,
                              "WriteCard 70311|||0412|Silva, Ana|2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-16 11:00:00.000|2025-03-16 11:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|"},
                             {"EncoderWithLeadingZero", "KR|WSFO1|KC01|KTN|RN0412|GD250316|", 0, 0,
                              "WriteCard |||0412||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-16 13:00:00.000|2025-03-16 13:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC01|WSFO1|"},
                             {"StampsAreNotTheStart", "KR|WSFO1|KC1|KTN|RN0412|GD250316|DA250320|TI250000|", 0, 0,
                              "WriteCard |||0412||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-16 13:00:00.000|2025-03-16 13:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"WithoutDepartureTheNextDay", "KR|WSFO1|KC1|KTN|RN0412|", 0, 0,
                              "WriteCard |||0412||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-15 13:00:00.000|2025-03-15 13:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"LaterArrivalStartsAtCheckIn", "KR|WSFO1|KC1|KTN|RN0412|GA250320|GD250322|", 0, 0,
                              "WriteCard |||0412||2025-03-20 14:00:00.000|2025-03-20 14:00:00.000|"
                              "2025-03-22 13:00:00.000|2025-03-22 13:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"LaterArrivalWithoutDeparture", "KR|WSFO1|KC1|KTN|RN0412|GA250320|", 0, 0,
                              "WriteCard |||0412||2025-03-20 14:00:00.000|2025-03-20 14:00:00.000|"
                              "2025-03-21 13:00:00.000|2025-03-21 13:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"ArrivalTodayStartsNow", "KR|WSFO1|KC1|KTN|RN0412|GA250314|GD250315|", 0, 0,
                              "WriteCard |||0412||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-15 13:00:00.000|2025-03-15 13:00:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"DepartureTimeWithoutColon", "KR|WSFO1|KC1|KTN|RN0412|GD250316|DT1130|", 0, 0,
                              "WriteCard |||0412||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-16 11:30:00.000|2025-03-16 11:30:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"DepartureTimeWithSeconds", "KR|WSFO1|KC1|KTN|RN0412|GD250316|DT11:45:30|", 0, 0,
                              "WriteCard |||0412||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-16 11:45:00.000|2025-03-16 11:45:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"DuplicateStartsNowWithoutDate", "KR|WSFO1|KC1|KTD|RN0412|G#70311|GD250316|", 0, 0,
                              "WriteCard 70311|||0412||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-16 13:00:00.000|2025-03-16 13:00:00.000|copy|0",
                              "KA|ASOK|CTDuplicate issued|KC1|WSFO1|G#70311|"},
                             {"ShiftedLikeXml", "KR|WSFO1|KC1|KTN|RN0412|DA250314|TI100000|GD250316|DT11:00|", 10, 30,
                              "WriteCard |||0412||2025-03-14 09:10:00.000|2025-03-14 09:10:00.000|"
                              "2025-03-16 11:30:00.000|2025-03-16 11:30:00.000|new|0",
                              "KA|ASOK|CTKey issued|KC1|WSFO1|"},
                             {"MappedRoom", "KR|WSFO1|KC1|KTN|RNR1001|GD250316|DT10:00|", 0, 0,
                              "WriteCard |B|10|01||2025-03-14 09:20:00.000|2025-03-14 09:20:00.000|"
                              "2025-03-16 10:00:00.000|2025-03-16 10:00:00.000|new|0",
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

// The driver can fail in two ways, by returning false or by throwing, and the management system
// must get the same retry answer for both. An exception that left Handle would give the request no
// answer at all.
TEST_F(FiasKeyService, EncoderFailureAnswersRetry)
{
    driver.WriteResult = false;
    EXPECT_EQ(Answer(NewKey), "KA|ASRY|CTEncoder failed, retry|KC1|WSFO1|G#70311|");
    driver.WriteResult = true;
    // Runs inside the driver's write, so the exception comes from the middle of the card
    // operation.
    driver.DuringWrite = [] { throw std::runtime_error("card data unreadable"); };
    EXPECT_EQ(Answer(NewKey), "KA|ASRY|CTEncoder failed, retry|KC1|WSFO1|G#70311|");
    // One call per request: the service does not repeat a failed write itself but leaves that to
    // the sender.
    EXPECT_EQ(driver.Calls.size(), 2u);
    // The answer carries only the general text, so the log is the one place where the cause can be
    // found.
    EXPECT_NE(ReadFileBytes(objects.Log->FileName).find("card data unreadable"), std::string::npos);
}

// Every driver call must be made with the request lock held, and the lock must be free again once
// the answer is back; otherwise two requests could use the encoder at once, or the next one would
// wait forever.
TEST_F(FiasKeyService, CardOperationsRunUnderTheRequestLockOnly)
{
    // Notes for each driver call whether RequestLock was held at that moment, which the answers
    // alone could not show.
    TCallLog calls(objects.RequestLock);
    TRecordingDoorlock watched(calls);
    // The number ends in 0412, the room of the KD below. With another room the delete would stop
    // after its read and the count would be 3 instead of 4.
    watched.ReadCardNo = 2025031409200412;
    // Replaces the fixture's driver before the first request. The new one is a local of this test,
    // so no request may be sent after the test body ends.
    objects.Driver = &watched;
    settings.EraseOnDelete = true;
    Answer(NewKey);
    Answer("KZ|WSFO1|KC1|");
    Answer("KD|WSFO1|KC1|RN0412|");
    EXPECT_EQ(calls.Count(), 4u); // write, read, and the erase's read and erase
    EXPECT_TRUE(calls.AllUnderLock());
    EXPECT_FALSE(LockHeld(objects.RequestLock)); // released once each answer is ready
}

// The room is taken from the last four digits of the card number and then looked up in the room
// map in reverse: 0412 is answered as R412, and 0555, which has no entry, as itself.
TEST_F(FiasKeyService, ReadAnswersTheRoomMappedBack)
{
    settings.Rooms.emplace_back("R412", TFiasRoom{"A", "04", "0412"});
    driver.ReadCardNo = 2025031409200412;
    EXPECT_EQ(Answer("KZ|DA250314|TI092000|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|");
    driver.ReadCardNo = 2025031409200555;
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|G#9|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|G#9|RN0555|");
    driver.ReadResult = false;
    // The driver leaves a card number behind although the read failed. The answer must go by the
    // result and name no room, or the desk would be told of a card that was not read.
    driver.CardNoOnFailure = 2025031409200412;
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASRY|CTNo card read, retry|KC1|WSFO1|");
}

// The objects keep their cards in a real Client.db from now on.
void UseCardDatabase(const TempDir& dir, TServiceObjects& objects)
{
    const std::string file = dir.File("Client.db");
    CreateCardDatabase(file);
    // Replaces the recording store with one on the file just created, so that a later read can
    // find what an earlier write stored.
    objects.Records = std::make_unique<TDoorlockRecordManager>(MakeRecordStore(file), objects.Log.get());
    // From here on a test must not look at objects.Database->Calls; it has to judge by the answers
    // and the driver's calls.
    objects.Database = nullptr;
}

// The steps build on each other in one database: a card without a record, two records for one
// card, a failed write, then an unknown card. Their order matters, because each answer depends on
// what the steps before it stored.
TEST_F(FiasKeyService, ReadAnswersTheStayOfTheCardsRecord)
{
    UseCardDatabase(dir, objects);
    settings.Rooms.emplace_back("R412", TFiasRoom{"A", "04", "0412"});
    objects.Settings.UseNativeDoorlockDb = true;

    // A card issued while no records are kept has none: the answer names no stay.
    driver.WrittenCardNo = driver.ReadCardNo = 2025031409200412;
    // SaveDoorlockRecord is still off here, so the card is made without a record and the read
    // below can name only the room.
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RNR412|G#70311|GNSilva, Ana|GD250316|DT11:00|"),
              "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|");
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|");

    // Recorded cards are answered with their stay, the newest record of the card winning;
    // the guest's name comes back in the link's code page.
    objects.Settings.SaveDoorlockRecord = true;
    // A new card number, with minute 21 in place of 20, separates the recorded cards from the
    // unrecorded one above. Both of the next two writes get this number, so two records compete
    // for it.
    driver.WrittenCardNo = driver.ReadCardNo = 2025031409210412;
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RNR412|G#70312|GNSilva, Ana|GD250316|DT11:00|"),
              "KA|ASOK|CTKey issued|KC1|WSFO1|G#70312|");
    // Moves the second record a minute later than the first, so that it is clear which one is the
    // newest.
    clock.Set(IncMinutes(Morning, 1));
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RNR412|G#70313|GN\xC0\xEE\xCB\xC4|GD250317|DT10:30|"),
              "KA|ASOK|CTKey issued|KC1|WSFO1|G#70313|");
    const std::string stay = "GN\xC0\xEE\xCB\xC4|GD250317|DT10:30|";
    // The second guest's data must come back. G#70312 or Silva, Ana here would mean the older
    // record was picked.
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|G#70313|" + stay);
    // The request's own reservation number stays the only G#.
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|G#9|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|G#9|RNR412|" + stay);

    // A failed write is recorded with card number 0, which is never a read card's record.
    driver.WriteResult = false;
    // This write fails but still leaves a record, with the guest name Lost, which the next read
    // must not bring up.
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RNR412|G#70314|GNLost|GD250318|"),
              "KA|ASRY|CTEncoder failed, retry|KC1|WSFO1|G#70314|");
    // A read that succeeds with number 0 would match the failed write's record if the search were
    // by number alone. The answer has an empty room and no stay.
    driver.ReadCardNo = 0;
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RN|");
    // A card the database does not know.
    driver.ReadCardNo = 2025031409220412;
    // The room can still be told, since it comes from the card number and needs no record.
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|");
}

// The example exchange of the interface's own documentation, record by record, on one encoder
// that keeps card records: a new key, a duplicate that leaves it valid (the sharing guest's
// card), the read, the delete; then KC01 for encoder 1, and KO rights the link description
// no longer announces.
struct SampleCase {
    // Shown in the failure message, as these cases run in a loop within one test and have no gtest
    // names of their own.
    const char* name;
    std::string request;
    std::string answer;
};

// One test rather than a table of rows, because the samples share a database: the Read sample gets
// its guest and departure from the records the two samples before it stored.
TEST_F(FiasKeyService, SampleRecordsOfTheInterfaceGetTheirAnswers)
{
    UseCardDatabase(dir, objects);
    objects.Settings.UseNativeDoorlockDb = true;
    objects.Settings.SaveDoorlockRecord = true;
    // All samples use one card number, so the read finds the records of the writes before it.
    driver.WrittenCardNo = driver.ReadCardNo = 2025031409200412;
    const std::vector<SampleCase> samples = {
        {"NewKey", NewKey, "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|"},
        {"SharingGuestsDuplicate", "KR|WSFO1|KC1|KTD|RN0412|G#70311|GNSilva, Ana|GA250314|GD250316|DT11:00|",
         "KA|ASOK|CTDuplicate issued|KC1|WSFO1|G#70311|"},
        {"Read", "KZ|DA250316|TI103500|KC1|WSFO1|",
         "KZ|ASOK|CTRead OK|KC1|WSFO1|RN0412|G#70311|GNSilva, Ana|GD250316|DT11:00|"},
        {"Delete", "KD|WSFO1|KC1|RN0412|G#70311|", "KA|ASOK|CTKeys deleted|KC1|WSFO1|G#70311|"},
        {"EncoderAsTwoDigits", "KR|WSFO1|KC01|KTD|RN0412|G#70311|GD250316|DT11:00|",
         "KA|ASOK|CTDuplicate issued|KC01|WSFO1|G#70311|"},
        {"ExtraAreasNotAnnounced", "KR|WSFO1|KC1|KTD|RN0412|G#70311|GD250316|KO1 2 1|",
         "KA|ASUR|CTExtra areas not supported|KC1|WSFO1|G#70311|"},
    };
    for (const SampleCase& sample : samples)
        EXPECT_EQ(Answer(sample.request), sample.answer) << sample.name;
    // The duplicates are written as copies: the first guest's card stays valid.
    std::vector<std::string> kinds;
    // Cuts each call down to its first word and marks copies: "WriteCard 70311|||0412|...|copy|0"
    // becomes "WriteCard copy", and "ReadCard 0" becomes "ReadCard".
    for (const std::string& call : driver.Calls)
        kinds.push_back(call.substr(0, call.find(' ')) + (call.find("|copy|") != std::string::npos ? " copy" : ""));
    // Six samples give four calls. The delete does not reach the driver because EraseOnDelete is
    // off, and the request with KO is refused before any card is touched.
    EXPECT_EQ(kinds, (std::vector<std::string>{"WriteCard", "WriteCard copy", "ReadCard", "WriteCard copy"}));
}

// Guest names whose CP936 bytes end in 0x7C, the byte of "|", from the wire to the card and
// back in the read's answer.
TEST_F(FiasKeyService, GuestNamesWithTheSeparatorsByteRoundTrip)
{
    // A real database is needed because the names must also survive being stored and found again,
    // not just the way to the driver.
    UseCardDatabase(dir, objects);
    objects.Settings.SaveDoorlockRecord = true;
    TFiasCodePage wire("CP936");
    // Unlike Answer, this starts from the link's bytes and ends with them: decode, handle, build,
    // encode. The decoding has to find the field ends itself, so a name ending in 0x7C is tested
    // where it could be split.
    const auto exchange = [&](const std::string& request) {
        const TFiasCodePage::TDecodedRecord decoded = wire.DecodeRecord(request);
        EXPECT_EQ(decoded.Parse.Status, TFiasParseStatus::Ok) << request;
        TFiasKeyService service(settings, objects.Desk(), objects.Layout(), objects.Log.get(), objects.Clock);
        const std::optional<TFiasRecord> answer = service.Handle(decoded.Parse.Record);
        return answer ? wire.Encode(BuildFiasRecord(*answer)) : "(none)";
    };
    int minute = 0;
    for (const std::string name : {"\x96\x7C", "\x83\x7C", "\xEA\x90\xD6\xBE\xAC\x7C"}) { // 東, 億, 陳志瑋
        clock.Set(IncMinutes(Morning, ++minute));
        // Adding 10000 raises the minutes in the number and leaves the room alone: for the first
        // name 2025031409200412 becomes 2025031409210412. Each name thus gets a card of its own,
        // and a read cannot find the previous name's record.
        driver.WrittenCardNo = driver.ReadCardNo = 2025031409200412 + minute * 10000;
        // The name comes before RN: split on its 0x7C, the record would name another room.
        EXPECT_EQ(exchange("KR|WSFO1|KC1|KTN|GN" + name + "|RN0412|GD250316|DT11:00|"),
                  "KA|ASOK|CTKey issued|KC1|WSFO1|");
        // 22 is the 18 characters of "WriteCard |||0412|" before the name plus the 4 of "|202"
        // after it. The start of the year shows that the name ended where it should and the next
        // field follows directly.
        EXPECT_EQ(driver.Calls.back().substr(0, 22 + name.size()), "WriteCard |||0412|" + name + "|202");
        // The key was made without a reservation number, so the read's answer carries the record's
        // empty G#.
        EXPECT_EQ(exchange("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RN0412|G#|GN" + name + "|GD250316|DT11:00|");
    }
}

// With EraseOnDelete left at its default, a KD is answered as done without any encoder call, so a
// card lying on the encoder is neither read nor erased.
TEST_F(FiasKeyService, DeleteErasesOnlyWhenConfigured)
{
    EXPECT_EQ(Answer("KD|WSFO1|KC1|RN0412|G#70311|"), "KA|ASOK|CTKeys deleted|KC1|WSFO1|G#70311|");
    EXPECT_EQ(driver.Calls, std::vector<std::string>{});
}

// What the driver is set to return for one KD and which calls that must lead to. The list of calls
// matters as much as the answer, since a wrong erase could still be answered correctly.
struct EraseCase {
    const char* name;
    bool cardThere;
    int64_t cardNo;
    // Matters only in rows whose read finds the right room; the others never get as far as the
    // erase.
    bool eraseResult;
    std::string request;
    std::vector<std::string> calls;
    std::string answer;
};

// Same fixture, with a row that sets the driver's results before the one request is sent.
class Erases : public FiasKeyService, public ::testing::WithParamInterface<EraseCase> {};

// The card on the encoder is read first and erased only when it is for the record's room.
TEST_P(Erases, ReadFirstEraseOnlyTheRoomsCard)
{
    settings.EraseOnDelete = true;
    settings.Rooms.emplace_back("R412", TFiasRoom{"A", "04", "0412"});
    driver.ReadResult = GetParam().cardThere;
    driver.ReadCardNo = GetParam().cardNo;
    driver.EraseResult = GetParam().eraseResult;
    EXPECT_EQ(Answer(GetParam().request), GetParam().answer);
    EXPECT_EQ(driver.Calls, GetParam().calls);
}

// R412 and 0412 name the same room, so either one in the request allows the erase. In a refusal
// the card's room is mapped back: the card of 0412 is reported as R412, while 0413, without an
// entry, stays as it is. No card on the encoder counts as done and is answered ASOK, unlike a
// failed KZ read, which asks for a retry; a failed erase does ask for one.
INSTANTIATE_TEST_SUITE_P(Cases, Erases,
                         ::testing::ValuesIn(std::vector<EraseCase>{
                             {"CardOfTheRoom",
                              true,
                              2025031409200412,
                              true,
                              "KD|WSFO1|KC1|RN0412|G#70311|",
                              {"ReadCard 0", "EraseCard"},
                              "KA|ASOK|CTCard erased|KC1|WSFO1|G#70311|"},
                             {"CardOfTheMappedRoom",
                              true,
                              2025031409200412,
                              true,
                              "KD|WSFO1|KC1|RNR412|",
                              {"ReadCard 0", "EraseCard"},
                              "KA|ASOK|CTCard erased|KC1|WSFO1|"},
                             {"CardOfAnotherRoom",
                              true,
                              2025031409200413,
                              true,
                              "KD|WSFO1|KC1|RN0412|",
                              {"ReadCard 0"},
                              "KA|ASUR|CTCard is for room 0413|KC1|WSFO1|"},
                             {"OtherRoomNamedAsMapped",
                              true,
                              2025031409200412,
                              true,
                              "KD|WSFO1|KC1|RN0555|",
                              {"ReadCard 0"},
                              "KA|ASUR|CTCard is for room R412|KC1|WSFO1|"},
                             {"NoCard",
                              false,
                              0,
                              true,
                              "KD|WSFO1|KC1|RN0412|",
                              {"ReadCard 0"},
                              "KA|ASOK|CTNo card on the encoder|KC1|WSFO1|"},
                             {"EraseFails",
                              true,
                              2025031409200412,
                              false,
                              "KD|WSFO1|KC1|RN0412|",
                              {"ReadCard 0", "EraseCard"},
                              "KA|ASRY|CTNo card erased, retry|KC1|WSFO1|"},
                         }),
                         RowName);

// Neither an unknown type nor an answer type leads to an answer. Answering a KA with another KA
// could set two sides replying to each other.
TEST_F(FiasKeyService, OtherRecordTypesHaveNoAnswer)
{
    EXPECT_EQ(Answer("XX|RN1|"), "(none)");
    EXPECT_EQ(Answer("KA|ASOK|"), "(none)");
}

// The century is the one that puts the date closest to the reference, before or after it, so dates
// around a turn of the century fall on the right side.
TEST(FiasDates, TwoDigitYearsTakeTheNearestCentury)
{
    const TDateTime reference = EncodeDate(2025, 3, 14);
    // 1 January 2075 is a little under 50 years after the reference and 1975 a little over 50
    // before it, so 2075 is nearer. One year on it turns round: 2076 is more than 50 years ahead,
    // and 1976 is taken.
    EXPECT_EQ(*ParseFiasDate("750101", reference), EncodeDate(2075, 1, 1));
    EXPECT_EQ(*ParseFiasDate("760101", reference), EncodeDate(1976, 1, 1));
    EXPECT_EQ(*ParseFiasDate("990101", EncodeDate(2001, 1, 1)), EncodeDate(1999, 1, 1));
    EXPECT_EQ(*ParseFiasDate("010101", EncodeDate(1999, 6, 1)), EncodeDate(2001, 1, 1));
    // 2025 is no leap year, so 29 February does not exist. The next lines refuse a date of seven
    // digits, a time of five, and 12:60:00 with its minute of 60.
    EXPECT_FALSE(ParseFiasDate("250229", reference));
    EXPECT_FALSE(ParseFiasDate("2503141", reference));
    EXPECT_FALSE(ParseFiasTime("12345"));
    EXPECT_FALSE(ParseFiasTime("126000"));
    EXPECT_EQ(TVardaneKX3Doorlock::RoomNoInCardNo(2025031409200412), "0412");
    // A number of 12 digits ends after the time and has no room. It must give an empty text, not
    // its last four digits, 0920, which would look like a room.
    EXPECT_EQ(TVardaneKX3Doorlock::RoomNoInCardNo(202503140920), "");
}

// The same records on the simulated encoder, through the program's own driver.
class FiasOnSimulatedEncoder : public SimulatedEncoderTest {
protected:
    // The base class prepares the simulated encoder first. The options are filled in after the
    // driver was built with a pointer to them, which is early enough because no card call has been
    // made yet.
    void SetUp() override
    {
        SimulatedEncoderTest::SetUp();
        // Appears in the expected calls as the plain port number 3, and the lock system code as
        // AB12.
        option.PortName = "COM3";
        option.LockSystemCode = "AB12";
        settings.Rooms.emplace_back("R412", TFiasRoom{"A", "04", "0412"});
    }
    // Does the same as the recording fixture's Answer, but here the driver behind objects is the
    // program's own, so a request runs all the way to the encoder library's calls.
    std::string Answer(const std::string& request)
    {
        TFiasKeyService service(settings, objects.Desk(), objects.Layout(), objects.Log.get(), objects.Clock);
        const std::optional<TFiasRecord> answer = service.Handle(Record(request));
        return answer ? BuildFiasRecord(*answer) : "(none)";
    }
    // The arguments of each encoder call: "W03_Card COM3... " without the times of the call.
    std::vector<std::string> Calls() const
    {
        // Each log line is split at its tabs and the first two parts, the times, are left out,
        // because they differ from run to run. The rest is joined with spaces, as in "R03_Card 3
        // =1".
        std::vector<std::string> calls;
        for (const std::string& line : CallLines()) {
            const std::vector<std::string> parts = SplitText(line, "\t");
            std::string call;
            for (size_t i = 2; i < parts.size(); ++i)
                call += (i > 2 ? " " : "") + parts[i];
            calls.push_back(call);
        }
        return calls;
    }

    TempDir dir;
    TFixedClock clock{Morning};
    TOption option{dir.File("Option.ini")};
    TVardaneKX3Doorlock encoder{&option, nullptr, clock.Clock()};
    // Needs the encoder, which in turn needs option and clock, so these members must stay in this
    // order.
    TServiceObjects objects{dir, &encoder, clock.Clock()};
    TFiasSettings settings;
};

// Follows one card through its life. Each step relies on the card the steps before it left on the
// simulated encoder, so they cannot be reordered.
TEST_F(FiasOnSimulatedEncoder, NewDuplicateReadAndDelete)
{
    objects.Settings.UseNativeDoorlockDb = true;
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RNR412|G#70311|GD250316|DT11:00|"), "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|");
    // An hour later the copy starts where the stay's first card started.
    clock.Set(IncMinutes(Morning, 60));
    // The clock now says 10:20 and so does the stamp, yet the second W03_Card below must start at
    // 202503140920.
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTD|RNR412|G#70311|GD250316|DT11:00|DA250314|TI102000|"),
              "KA|ASOK|CTDuplicate issued|KC1|WSFO1|G#70311|");
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|");
    EXPECT_EQ(Answer("KD|WSFO1|KC1|RNR412|"), "KA|ASOK|CTKeys deleted|KC1|WSFO1|");
    // The first KD is answered as done while the card stays, because EraseOnDelete is still off;
    // only the second one removes it.
    EXPECT_TRUE(std::filesystem::exists(StateFile("card")));
    settings.EraseOnDelete = true;
    EXPECT_EQ(Answer("KD|WSFO1|KC1|RNR412|"), "KA|ASOK|CTCard erased|KC1|WSFO1|");
    EXPECT_FALSE(std::filesystem::exists(StateFile("card")));
    // The first KD leaves no line here, and the second leaves two. New key and duplicate have the
    // same room, times and code and differ only in the second argument and the last one.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "W03_Card 3 1 0412 202503140920 202503161100 AB12 1 =1",
                           "W03_Card 3 2 0412 202503140920 202503161100 AB12 0 =1",
                           "R03_Card 3 =1",
                           "R03_Card 3 =1", // the erase reads the card's room first
                           "L03_Card 3 =1",
                       }));
}

TEST_F(FiasOnSimulatedEncoder, InjectedFailureAnswersRetryAndTheRetryWorks)
{
    // One line is one result, used up by the next encoder call. The same request sent again
    // therefore succeeds, just as a retry by the management system would.
    InjectResults("-2\n");
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RN0412|GD250316|"), "KA|ASRY|CTEncoder failed, retry|KC1|WSFO1|");
    EXPECT_EQ(Answer("KR|WSFO1|KC1|KTN|RN0412|GD250316|"), "KA|ASOK|CTKey issued|KC1|WSFO1|");
    InjectResults("-2\n");
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASRY|CTNo card read, retry|KC1|WSFO1|");
    // The card is the one written by the repeated request above. It was ordered as 0412 and is
    // answered as R412, since a read gives the mapped name whenever the room has one.
    EXPECT_EQ(Answer("KZ|WSFO1|KC1|"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RNR412|");
}

} // namespace
} // namespace doorlock

// OPERA's calls carried out on the card desk: what the driver is asked, and the answer's code,
// text and card number, for each key type; the calls refused before the encoder.
#include "protocols/opera/OperaKeyServiceUnit.h"

#include "platform/CodePageUnit.h"
#include "tests/support/FixedClock.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/RowName.h"
#include "tests/support/ServiceObjects.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace doorlock {
namespace {

// "Now" for every test here: 14 March 2025, 09:20 in the test's zone.
const TDateTime Morning = EncodeDateTime({2025, 3, 14, 9, 20, 0, 0});

// A call of OPERA's with the given key type, for room 0412 on encoder 1; more: properties
// added or replaced.
std::string Call(const std::string& keyType, const nlohmann::json& more = nlohmann::json::object())
{
    // The doubled braces of the reservation make an array holding one object; its id R77 comes
    // back as the first field of the expected WriteCard calls.
    nlohmann::json body = {
        {"keyType", keyType},
        {"encoderId", "1"},
        {"encoderTerminal", "FD1"},
        {"roomId", "0412"},
        {"noOfKeys", 1},
        {"reservationIdList", {{{"id", "R77"}, {"type", "Reservation"}}}},
        {"keyValidityStart", "2025-03-14T14:00:00"},
        {"keyValidityEnd", "2025-03-16T12:00:00"},
        {"keyRequestTime", "2025-03-14T09:20:00"},
        {"roomKeyType", "HardKey"},
        {"keyUserType", "Guest"},
    };
    for (const auto& [key, value] : more.items()) {
        // A null value takes the property out of the body, so a case can also leave out a default.
        if (value.is_null())
            body.erase(key);
        else
            body[key] = value;
    }
    return body.dump();
}

// A test sets up the recording driver, sends one body through Answer and compares a short text.
// Google Test builds a new fixture for each test, so recorded calls do not run from one case into
// the next.
class OperaKeyService : public ::testing::Test {
protected:
    // The case with an offset rests on this zone: its start of 06:00Z is 14:00 here, the wall time
    // of the default body, so both expect 13:50 on the card.
    OperaKeyService() { ::setenv("TZ", "Asia/Shanghai", 1); }

    // "CODE text [card] [room]" of the answer, or "STATUS" for a refusal.
    std::string Answer(const std::string& body)
    {
        // The service is built anew for each call; what two calls of one test share is the driver,
        // the log and the settings.
        TOperaKeyService service(encoders, objects.Desk(), objects.Layout(), objects.Log.get(), objects.Clock,
                                 std::chrono::milliseconds(300), std::chrono::milliseconds(300));
        const TOperaHttpAnswer answer = service.Handle(body);
        // Only a 201 carries an answer to take apart; for a refusal the status alone is compared,
        // as in "400".
        if (answer.Status != 201)
            return std::to_string(answer.Status);
        const nlohmann::json json = nlohmann::json::parse(answer.Body);
        std::string text = json.at("responseCode").get<std::string>() + " " + json.value("responseText", "");
        if (json.contains("keyTrack"))
            text += " card " + json.at("keyTrack").at(0).at("keyTrack2").get<std::string>();
        // 0412 is the room Call asks for by default, so another room is spelled out even when the
        // request itself named it: Remove for 202 gives "OK Card erased room 202".
        if (json.at("roomId") != "0412")
            text += " room " + json.at("roomId").get<std::string>();
        return text;
    }

    TempDir dir;
    TRecordingDoorlock driver;
    TFixedClock clock{Morning};
    // Must stay below dir, driver and clock: members are built in the order they are declared, and
    // this one is given all three.
    TServiceObjects objects{dir, &driver, clock.Clock()};
    // Encoder 1 is the one the recording driver serves. Encoder 2 names a network station, and the
    // retry test needs nothing to answer there.
    std::vector<TFiasEncoder> encoders{{"1", true, {}, {}}, {"2", false, "127.0.0.1", "9"}};
};

// One row: the body sent, whether the driver finds a card, the text Answer must give, and the
// driver's calls in exact order. An empty list demands that the driver was not asked at all.
struct CarryCase {
    const char* name;
    std::string body;
    bool cardOnEncoder = true;
    std::string answer;
    std::vector<std::string> calls;
};

// WithParamInterface adds only the parameter, because the fixture already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class Carries : public OperaKeyService, public ::testing::WithParamInterface<CarryCase> {};

TEST_P(Carries, OnTheCardDeskAsAnyCard)
{
    const CarryCase& c = GetParam();
    // Ten minutes come off the start written to the card, so 14:00 becomes 13:50, while the end
    // stays at 12:00.
    objects.Settings.DelayMinutes = 10;
    driver.ReadResult = c.cardOnEncoder;
    EXPECT_EQ(Answer(c.body), c.answer);
    EXPECT_EQ(driver.Calls, c.calls);
}

// The read card is for room 202 (the recording driver's number 202403041000202).
INSTANTIATE_TEST_SUITE_P(
    Cases, Carries,
    ::testing::ValuesIn(std::vector<CarryCase>{
        {"NewWritesANewCardFromTheStartLessTheDelay",
         Call("New"),
         true,
         "OK Key issued card 202403051450101",
         {"WriteCard R77|||0412||2025-03-14 13:50:00.000|2025-03-14 13:50:00.000|2025-03-16 12:00:00.000|"
          "2025-03-16 12:00:00.000|new|0"}},
        {"LostToo",
         Call("Lost"),
         true,
         "OK Key issued card 202403051450101",
         {"WriteCard R77|||0412||2025-03-14 13:50:00.000|2025-03-14 13:50:00.000|2025-03-16 12:00:00.000|"
          "2025-03-16 12:00:00.000|new|0"}},
        {"DuplicateWritesACopy",
         Call("Duplicate"),
         true,
         "OK Duplicate issued card 202403051450101",
         {"WriteCard R77|||0412||2025-03-14 13:50:00.000|2025-03-14 13:50:00.000|2025-03-16 12:00:00.000|"
          "2025-03-16 12:00:00.000|copy|0"}},
        {"AnOffsetIsTheLocksTime",
         Call("ReEncode", {{"keyValidityStart", "2025-03-14T06:00:00Z"}}),
         true,
         "OK Duplicate issued card 202403051450101",
         {"WriteCard R77|||0412||2025-03-14 13:50:00.000|2025-03-14 13:50:00.000|2025-03-16 12:00:00.000|"
          "2025-03-16 12:00:00.000|copy|0"}},
        {"ReadAnswersTheCardsRoomAndNumber",
         Call("Read"),
         true,
         "OK Read OK card 202403041000202 room 202",
         {"ReadCard 0"}},
        {"ReadWithoutACard", Call("Read"), false, "UR No card on the encoder", {"ReadCard 0"}},
        {"RemoveOfAnotherRoomsCard", Call("Remove"), true, "UR Card is for room 202", {"ReadCard 0"}},
        {"RemoveOfTheRoomsCard",
         Call("Remove", {{"roomId", "202"}}),
         true,
         "OK Card erased room 202",
         {"ReadCard 0", "EraseCard"}},
        {"RemoveWithoutACardIsDone", Call("Remove"), false, "OK No card on the encoder", {"ReadCard 0"}},
        // Refused before any encoder is touched.
        {"UnknownEncoder", Call("New", {{"encoderId", "7"}}), true, "UR Unknown encoder 7", {}},
        {"EncoderIdsOfDigitsAreNumbers",
         Call("Read", {{"encoderId", "01"}}),
         true,
         "OK Read OK card 202403041000202 room 202",
         {"ReadCard 0"}},
        {"RoomTheCardCannotCarry", Call("New", {{"roomId", "04A2"}}), true, "UR Unknown room 04A2 room 04A2", {}},
        {"MobileKey",
         Call("New", {{"roomKeyType", "MobileKey"}}),
         true,
         "UR This lock system makes plastic key cards only (no mobile key, PIN code or key image). Choose a hard "
         "key.",
         {}},
        {"NotJson", "{", true, "400", {}},
        {"TwoKeys", Call("New", {{"noOfKeys", 2}}), true, "400", {}},
    }),
    RowName);

TEST_F(OperaKeyService, AFailingEncoderAnswersRetryAndEveryLineSaysOpera)
{
    driver.WriteResult = false;
    const std::string answer = Answer(Call("New"));
    EXPECT_EQ(answer.substr(0, 3), "RY ") << answer;
    // An exception from the driver must not leave the service: the answer says there is no card,
    // and the cause is looked for in the log below.
    driver.DuringRead = [] { throw std::runtime_error("port gone"); };
    EXPECT_EQ(Answer(Call("Read")), "UR No card on the encoder");
    const std::vector<std::string> lines = LogTexts(objects.Log->FileName);
    // Without this an empty log would pass the loop below without one comparison.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind("OPERA ", 0), 0u) << Cp936ToUtf8(line);
    // The log lines are in code page 936, so the UTF-8 literal is converted before the search,
    // which compares whole lines.
    EXPECT_NE(std::find(lines.begin(), lines.end(), Utf8ToCp936("OPERA 发卡器错误: port gone")), lines.end());
}

TEST_F(OperaKeyService, AStationThatCannotBeReachedIsRetry)
{
    EXPECT_EQ(Answer(Call("New", {{"encoderId", "2"}})), "RY Encoder station not reachable, retry");
    // The driver stays unasked: a call for station 2 must not fall back on the local encoder.
    EXPECT_EQ(driver.Calls, std::vector<std::string>{});
}

} // namespace
} // namespace doorlock

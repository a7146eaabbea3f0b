// The answers: what each outcome carries, what is echoed from the request, the times with
// their offset, texts cut to the schema's length; the error body.
#include "protocols/opera/RoomKeyAnswerUnit.h"
#include "tests/protocols/opera/OperaCases.h"

#include <gtest/gtest.h>

#include <string>

namespace doorlock {
namespace {

using nlohmann::json;

// Requests go through the real reader instead of being filled in by hand, so what is echoed here
// is what a parsed body yields.
class OperaRoomKeyAnswer : public ::testing::Test {
protected:
    TRoomKeyRequest Request(const TRequestEdit& edit = {})
    {
        json body = OperaBaseRequest();
        if (edit)
            edit(body);
        // std::get throws when the reader refused the body, so an edit that spoils the request
        // fails the test at once.
        return std::get<TRoomKeyRequest>(ReadRoomKeyRequest(body.dump()));
    }
    json Answer(const TRoomKeyRequest& request, const TRoomKeyOutcome& outcome)
    {
        return json::parse(BuildRoomKeyAnswer(request, outcome, OperaCaseNow()));
    }

    // Held as a member so that the zone is set before the test body runs and restored after it;
    // the +08:00 in the expected times depends on it.
    const TLocalZone Zone{OperaCaseZone};
};

TEST_F(OperaRoomKeyAnswer, ANewCardCarriesItsNumberItsTimesAndTheEchoes)
{
    TRoomKeyOutcome outcome;
    outcome.CardNumber = "2027010400412001";
    // Five minutes later than the requested 14:00, so the answer shows whether it took the card's
    // validity or the request's.
    outcome.ValidFrom = EncodeDateTime({2027, 1, 4, 14, 5, 0, 0});
    outcome.ValidTo = EncodeDateTime({2027, 1, 6, 12, 0, 0, 0});
    // Whole objects are compared, so a property too many fails as well, such as a responseText for
    // this outcome, which has no text. The creation time is OperaCaseNow().
    EXPECT_EQ(Answer(Request(), outcome), json::parse(R"({
        "responseCode": "OK", "roomId": "0412", "encoderId": "1", "encoderTerminal": "FD1",
        "roomKeyType": "HardKey", "keyUserType": "Guest",
        "keyValidityStart": "2027-01-04T14:05:00+08:00", "keyValidityEnd": "2027-01-06T12:00:00+08:00",
        "keyCreationTime": "2027-01-04T13:58:30+08:00", "noOfKeys": 1,
        "reservationIdList": [{"id": "884512", "type": "Reservation"}], "userId": "JSMITH",
        "keyTrack": [{"keyTrack2": "2027010400412001"}]})"));
}

TEST_F(OperaRoomKeyAnswer, ARefusalEchoesTheRequestsTimesOrTheTimeOfTheAnswer)
{
    // The empty values leave the outcome without card number, room and times, so the answer has to
    // take its times from elsewhere.
    const TRoomKeyOutcome refused{TOperaResponseCode::UR, "Make a new key card.", {}, {}, {}, {}};
    const json withTimes = Answer(Request([](json& b) { b["keyValidityStart"] = "2027-01-04T06:00:00Z"; }), refused);
    EXPECT_EQ(withTimes["responseCode"], "UR");
    EXPECT_EQ(withTimes["responseText"], "Make a new key card.");
    EXPECT_EQ(withTimes["keyValidityStart"], "2027-01-04T14:00:00+08:00");
    EXPECT_EQ(withTimes["keyValidityEnd"], "2027-01-06T12:00:00+08:00");
    EXPECT_FALSE(withTimes.contains("keyTrack"));

    // The answer carries both times even so: with none in the outcome or the request, each becomes
    // the time of the answer, 13:58:30.
    const json withoutTimes = Answer(Request([](json& b) {
                                         b.erase("keyValidityStart");
                                         b.erase("keyValidityEnd");
                                     }),
                                     refused);
    EXPECT_EQ(withoutTimes["keyValidityStart"], "2027-01-04T13:58:30+08:00");
    EXPECT_EQ(withoutTimes["keyValidityEnd"], "2027-01-04T13:58:30+08:00");
}

TEST_F(OperaRoomKeyAnswer, AReadAnswersTheCardsRoomAndValidity)
{
    TRoomKeyOutcome outcome;
    outcome.CardNumber = "2027010300301002";
    outcome.RoomId = "0301";
    outcome.ValidFrom = EncodeDateTime({2027, 1, 3, 14, 0, 0, 0});
    outcome.ValidTo = EncodeDateTime({2027, 1, 5, 12, 0, 0, 0});
    const json answer = Answer(Request([](json& b) {
                                   b["keyType"] = "Read";
                                   // With no room in the request, 0301 can only come from the
                                   // outcome.
                                   b.erase("roomId");
                               }),
                               outcome);
    EXPECT_EQ(answer["roomId"], "0301");
    EXPECT_EQ(answer["keyValidityStart"], "2027-01-03T14:00:00+08:00");
    EXPECT_EQ(answer["keyValidityEnd"], "2027-01-05T12:00:00+08:00");
    EXPECT_EQ(answer["keyTrack"], json::parse(R"([{"keyTrack2": "2027010300301002"}])"));
}

TEST_F(OperaRoomKeyAnswer, WhatTheRequestLeftOutIsNotEchoedButTheRequiredFieldsStay)
{
    const json answer = Answer(Request([](json& b) {
                                   for (const char* name : {"roomId", "noOfKeys", "reservationIdList", "userId"})
                                       b.erase(name);
                               }),
                               {TOperaResponseCode::BY, "", {}, {}, {}, {}});
    EXPECT_EQ(answer["responseCode"], "BY");
    // A required field stays as an empty string when neither side has a room, while the optional
    // ones, an empty responseText included, are left out.
    EXPECT_EQ(answer["roomId"], "");
    for (const char* name : {"noOfKeys", "reservationIdList", "userId", "responseText"})
        EXPECT_FALSE(answer.contains(name)) << name;
}

TEST_F(OperaRoomKeyAnswer, ALongTextIsCutAtACharacterAndBadBytesAreReplaced)
{
    std::string longText;
    // Each character takes three bytes, so 2100 of them make 6300 bytes. The limit counts 2000
    // characters, which keeps 6000 bytes; a cut at 2000 bytes would fall inside a character, as
    // 666 characters end at 1998.
    for (int i = 0; i < 2100; ++i)
        longText += "\xE6\x88\xBF";
    const json cut = Answer(Request(), {TOperaResponseCode::RY, longText, {}, {}, {}, {}});
    EXPECT_EQ(cut["responseText"].get<std::string>(), longText.substr(0, 3 * 2000));

    // The first four bytes are not valid UTF-8 and could not go into JSON as they are. Only the
    // first replacement and the intact end are checked; how many replacement characters stand
    // between them is left open.
    const json replaced = Answer(Request(), {TOperaResponseCode::RY, "\xB7\xBF\xBC\xE4 0412", {}, {}, {}, {}});
    const std::string text = replaced["responseText"].get<std::string>();
    EXPECT_EQ(text.rfind("\xEF\xBF\xBD", 0), 0u) << text; // U+FFFD
    EXPECT_EQ(text.substr(text.size() - 5), " 0412");
}

TEST(OperaExceptionDetail, CarriesTheRefusalAndItsPropertyWhenItHasOne)
{
    EXPECT_EQ(json::parse(BuildExceptionDetail(
                  {400, "Bad Request", "noOfKeys must be between 1 and 1.", OperaErrorValue, "noOfKeys"})),
              json::parse(R"({"title": "Bad Request", "status": 400, "detail": "noOfKeys must be between 1 and 1.",
                              "o:errorCode": "DOORLOCK-INVALID-VALUE", "o:errorPath": "noOfKeys"})"));
    // An empty path leaves the property out altogether instead of sending it empty.
    EXPECT_FALSE(json::parse(BuildExceptionDetail({413, "Payload Too Large", "Too big.", OperaErrorTooLarge, ""}))
                     .contains("o:errorPath"));
}

} // namespace
} // namespace doorlock

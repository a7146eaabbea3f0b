// The roomKeysOutbound request: the fields read, every kind of refusal with its status, code
// and property, and what this offline lock makes of each key type.
#include "protocols/opera/RoomKeyRequestUnit.h"
#include "tests/protocols/opera/OperaCases.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <string>

namespace doorlock {
namespace {

using nlohmann::json;

class OperaRoomKeyRefusal : public ::testing::TestWithParam<TRefusalCase> {};

TEST_P(OperaRoomKeyRefusal, AnswersItsStatusCodeAndProperty)
{
    const TRefusalCase& row = GetParam();
    const auto read = ReadRoomKeyRequest(BodyOf(row));
    ASSERT_TRUE(std::holds_alternative<TOperaRefusal>(read));
    const TOperaRefusal& refusal = std::get<TOperaRefusal>(read);
    EXPECT_EQ(refusal.Status, row.Status);
    EXPECT_EQ(refusal.ErrorCode, row.ErrorCode);
    EXPECT_EQ(refusal.ErrorPath, row.ErrorPath);
    // 413 is the one status with a title of its own; rows with another status must say "Bad
    // Request".
    EXPECT_EQ(refusal.Title, row.Status == 413 ? "Payload Too Large" : "Bad Request");
    // This tests for an empty string, not a null pointer, so a row without a property must give
    // "". Where there is one, the detail must name it too.
    if (*row.ErrorPath) {
        EXPECT_NE(refusal.Detail.find(row.ErrorPath), std::string::npos) << refusal.Detail;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OperaRoomKeyRefusal, ::testing::ValuesIn(OperaRefusalCases()), RowName);

TEST(OperaRoomKeyRequest, ReadsTheFieldsTheLockUses)
{
    const TLocalZone zone(OperaCaseZone);
    json body = OperaBaseRequest();
    // 04:00Z is 12:00 in the cases' zone, so the end expected below equals the base request's
    // although it is sent in UTC.
    body["keyValidityEnd"] = "2027-01-06T04:00:00Z";
    // These braces make a single object, while keyTrack in the answer is an array of objects.
    body["keyTrack"] = {{"keyTrack2", "2027010400412001"}};
    body["additionalRooms"] = {"0413", "\xE5\xA4\xA7\xE5\x8E\x85"};
    // An option without a code is still accepted and keeps its place in the list, with no Code.
    body["keyOptions"] = json::parse(R"([{"keyOptionsCode": "POOL", "keyOptionDescription": "Pool"}, {}])");
    const auto read = ReadRoomKeyRequest(body.dump());
    ASSERT_TRUE(std::holds_alternative<TRoomKeyRequest>(read));
    const TRoomKeyRequest& r = std::get<TRoomKeyRequest>(read);
    EXPECT_EQ(r.KeyType, TOperaKeyType::New);
    EXPECT_EQ(r.EncoderId, "1");
    EXPECT_EQ(r.EncoderTerminal, "FD1");
    EXPECT_EQ(r.RoomId, "0412");
    EXPECT_EQ(r.NoOfKeys, 1);
    ASSERT_EQ(r.ReservationIdList.size(), 1u);
    EXPECT_EQ(r.ReservationIdList[0].Id, "884512");
    EXPECT_EQ(r.ReservationIdList[0].Type, "Reservation");
    EXPECT_EQ(r.UserId, "JSMITH");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", r.KeyValidityStart.value()), "2027-01-04 14:00:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", r.KeyValidityEnd.value()), "2027-01-06 12:00:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", r.KeyRequestTime), "2027-01-04 13:58:12");
    EXPECT_EQ(r.RoomKeyType, TOperaRoomKeyType::HardKey);
    EXPECT_EQ(r.KeyUserType, "Guest");
    EXPECT_EQ(r.KeyTrack2, "2027010400412001");
    EXPECT_EQ(r.AdditionalRooms, (std::vector<std::string>{"0413", "\xE5\xA4\xA7\xE5\x8E\x85"}));
    ASSERT_EQ(r.KeyOptions.size(), 2u);
    EXPECT_EQ(r.KeyOptions[0].Code, "POOL");
    EXPECT_FALSE(r.KeyOptions[1].Code.has_value());
}

TEST(OperaRoomKeyRequest, ABodyOfExactlyTheLimitIsRead)
{
    std::string body = OperaBaseRequest().dump();
    // Blanks after the opening brace are legal JSON, so only the size changes. The base body must
    // stay shorter than the limit, as the unsigned difference would wrap otherwise.
    body.insert(1, OperaMaxBodyBytes - body.size(), ' ');
    EXPECT_TRUE(std::holds_alternative<TRoomKeyRequest>(ReadRoomKeyRequest(body)));
}

TEST(OperaRoomKeyRequest, DeepNestingWithinTheLimitIsRefusedNotFollowed)
{
    // Half the bytes open and half close, so the body does not exceed the limit and the size
    // cannot be what refuses it. The refusal is one of type, as the outermost value is an array. A
    // reader that recursed once per bracket could run out of stack here.
    const size_t depth = OperaMaxBodyBytes / 2;
    const std::string body = std::string(depth, '[') + std::string(depth, ']');
    const auto read = ReadRoomKeyRequest(body);
    ASSERT_TRUE(std::holds_alternative<TOperaRefusal>(read));
    EXPECT_EQ(std::get<TOperaRefusal>(read).ErrorCode, OperaErrorType);
}

// The job as one line: "issue new|copy ROOM START END REG" ("-" for no RegisterId), "read",
// "remove ROOM", or "UR <text>".
std::string Describe(const std::variant<TKeyJob, TKeyUnprocessable>& decision)
{
    if (const auto* refused = std::get_if<TKeyUnprocessable>(&decision))
        return "UR " + refused->ResponseText;
    const TKeyJob& job = std::get<TKeyJob>(decision);
    switch (job.Kind) {
    case TKeyJob::TKind::Read: return "read";
    case TKeyJob::TKind::Remove: return "remove " + job.Room;
    // Leaves the switch so that the line for an issued key is built below; the other kinds have
    // already returned.
    case TKeyJob::TKind::Issue: break;
    }
    return std::string("issue ") + (job.Copy ? "copy " : "new ") + job.Room + " " +
           FormatDateTime("yyyy-mm-dd hh:nn:ss", job.Start) + " " + FormatDateTime("yyyy-mm-dd hh:nn:ss", job.End) +
           " " + (job.RegisterId.empty() ? "-" : job.RegisterId);
}

class OperaRoomKeyDecision : public ::testing::TestWithParam<TDecisionCase> {};

TEST_P(OperaRoomKeyDecision, MapsTheKeyTypeForThisLock)
{
    const TDecisionCase& row = GetParam();
    const TLocalZone zone(OperaCaseZone);
    json body = OperaBaseRequest();
    if (row.Edit)
        row.Edit(body);
    const auto read = ReadRoomKeyRequest(body.dump());
    // The refusal in the message is read only when the check fails, which is just when the variant
    // holds one.
    ASSERT_TRUE(std::holds_alternative<TRoomKeyRequest>(read)) << std::get<TOperaRefusal>(read).Detail;
    const std::string seen = Describe(DecideRoomKeyJob(std::get<TRoomKeyRequest>(read), OperaCaseNow()));
    const std::string expected = row.Expected;
    // There are three ways to match. "UR words" asks for the code and for the words anywhere in
    // the text; a trailing * asks only that the line begin with what stands before it; anything
    // else must be equal. Expected must not be empty, as back() needs a last character.
    if (expected.rfind("UR ", 0) == 0) {
        EXPECT_EQ(seen.rfind("UR ", 0), 0u) << seen;
        EXPECT_NE(seen.find(expected.substr(3)), std::string::npos) << seen;
    } else if (expected.back() == '*') {
        // The message shows just the first 40 characters, which keeps a long line from flooding
        // the output.
        EXPECT_EQ(seen.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << seen.substr(0, 40);
    } else {
        EXPECT_EQ(seen, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OperaRoomKeyDecision, ::testing::ValuesIn(OperaDecisionCases()), RowName);

} // namespace
} // namespace doorlock

/*
 * Builds request bodies and expected results for testing how room key requests are read, decided
 * and answered. Rows with an edit change a copy of one accepted base request; refusal rows must
 * fail in ReadRoomKeyRequest, while decision rows must pass it and go on to DecideRoomKeyJob.
 * OperaSamples runs both tables through that code and collects bodies marked valid or invalid for
 * a named schema definition. The clock is fixed, so a time that falls back to now has a known
 * value.
 */
#include "tests/protocols/opera/OperaCases.h"

#include "protocols/opera/RoomKeyAnswerUnit.h"
#include "protocols/opera/RoomKeyRequestUnit.h"

#include <variant>

namespace doorlock {

using nlohmann::json;

// Lies before the base start of 14:00:00 and differs from the base keyRequestTime, so a row
// expecting 13:58:30 proves that the start came from the clock, not from the request.
TDateTime OperaCaseNow()
{
    return EncodeDateTime({2027, 1, 4, 13, 58, 30, 0});
}

// Returns a new object on each call, so an edit for one row cannot reach another. It must be
// accepted unedited: the decision row New uses it as it is.
json OperaBaseRequest()
{
    return json::parse(R"({
        "keyType": "New", "encoderId": "1", "encoderTerminal": "FD1", "roomId": "0412", "noOfKeys": 1,
        "reservationIdList": [{"id": "884512", "type": "Reservation"}],
        "keyValidityStart": "2027-01-04T14:00:00", "keyValidityEnd": "2027-01-06T12:00:00",
        "keyRequestTime": "2027-01-04T13:58:12", "roomKeyType": "HardKey", "keyUserType": "Guest",
        "userId": "JSMITH"})");
}

namespace {

// The lambda outlives this call inside the static tables but holds just the pointer, so name must
// be a string literal or live as long.
TRequestEdit Erase(const char* name)
{
    return [name](json& b) { b.erase(name); };
}

// Adds or replaces the field. The value is copied into the lambda because the edit runs later,
// possibly more than once. Unlike Erase, nullptr leaves the field in place as a JSON null.
TRequestEdit Set(const char* name, json value)
{
    return [name, value](json& b) { b[name] = value; };
}

// A valid body padded with blanks to exactly size bytes.
std::string Padded(size_t size)
{
    std::string body = OperaBaseRequest().dump();
    // The blanks go right after the opening brace, where JSON allows them, so only the length can
    // be at fault. A size below the base body's length would wrap around and make insert throw.
    body.insert(1, size - body.size(), ' ');
    return body;
}

} // namespace

const std::vector<TRefusalCase>& OperaRefusalCases()
{
    // Each row holds name, body, edit, status, error code and the field at fault; the body counts
    // only when the edit is empty. noOfKeys as 1.0 is a type error because the JSON library stores
    // it as floating point, while 18446744073709551615, the largest 64-bit unsigned number, is an
    // integer and must fail on its value.
    static const std::vector<TRefusalCase> cases = {
        {"empty_body", " ", {}, 400, OperaErrorNotJson, ""},
        {"cut_off", R"({"keyType": "New")", {}, 400, OperaErrorNotJson, ""},
        {"trailing_comma", R"({"keyType": "New",})", {}, 400, OperaErrorNotJson, ""},
        {"not_utf8", "{\"roomId\": \"\xB7\xBF\xBC\xE4\"}", {}, 400, OperaErrorNotJson, ""},
        {"too_large", Padded(OperaMaxBodyBytes + 1), {}, 413, OperaErrorTooLarge, ""},
        {"array_body", "[1, 2]", {}, 400, OperaErrorType, ""},
        {"null_body", "null", {}, 400, OperaErrorType, ""},
        {"no_keyType", "", Erase("keyType"), 400, OperaErrorMissing, "keyType"},
        {"null_keyType", "", Set("keyType", nullptr), 400, OperaErrorMissing, "keyType"},
        {"no_encoderTerminal", "", Erase("encoderTerminal"), 400, OperaErrorMissing, "encoderTerminal"},
        {"no_encoderId", "", Erase("encoderId"), 400, OperaErrorMissing, "encoderId"},
        {"no_roomKeyType", "", Erase("roomKeyType"), 400, OperaErrorMissing, "roomKeyType"},
        {"no_keyUserType", "", Erase("keyUserType"), 400, OperaErrorMissing, "keyUserType"},
        {"no_keyRequestTime", "", Erase("keyRequestTime"), 400, OperaErrorMissing, "keyRequestTime"},
        {"keyType_number", "", Set("keyType", 5), 400, OperaErrorType, "keyType"},
        {"noOfKeys_text", "", Set("noOfKeys", "1"), 400, OperaErrorType, "noOfKeys"},
        {"noOfKeys_fraction", "", Set("noOfKeys", 1.0), 400, OperaErrorType, "noOfKeys"},
        {"roomId_number", "", Set("roomId", 412), 400, OperaErrorType, "roomId"},
        {"shareFlag_text", "", Set("guestShareFlag", "true"), 400, OperaErrorType, "guestShareFlag"},
        {"reservations_object", "", Set("reservationIdList", json::object()), 400, OperaErrorType, "reservationIdList"},
        {"reservation_text", "", Set("reservationIdList", {"884512"}), 400, OperaErrorType, "reservationIdList[0]"},
        {"reservation_id_number", "", Set("reservationIdList", json::parse(R"([{"id": 884512}])")), 400, OperaErrorType,
         "reservationIdList[0].id"},
        {"keyTrack_array", "", Set("keyTrack", json::array()), 400, OperaErrorType, "keyTrack"},
        {"additionalRooms_text", "", Set("additionalRooms", "0413"), 400, OperaErrorType, "additionalRooms"},
        {"keyOption_text", "", Set("keyOptions", {"POOL"}), 400, OperaErrorType, "keyOptions[0]"},
        {"printData_text", "", Set("printData", "Welcome"), 400, OperaErrorType, "printData"},
        {"start_number", "", Set("keyValidityStart", 20270104), 400, OperaErrorType, "keyValidityStart"},
        {"two_keys", "", Set("noOfKeys", 2), 400, OperaErrorValue, "noOfKeys"},
        {"no_keys", "", Set("noOfKeys", 0), 400, OperaErrorValue, "noOfKeys"},
        {"huge_keys", "", Set("noOfKeys", 18446744073709551615ull), 400, OperaErrorValue, "noOfKeys"},
        {"keyType_lower_case", "", Set("keyType", "new"), 400, OperaErrorValue, "keyType"},
        {"keyType_unknown", "", Set("keyType", "CheckOut"), 400, OperaErrorValue, "keyType"},
        {"roomKeyType_unknown", "", Set("roomKeyType", "Card"), 400, OperaErrorValue, "roomKeyType"},
        {"keyUserType_unknown", "", Set("keyUserType", "Staff"), 400, OperaErrorValue, "keyUserType"},
        {"encoderId_empty", "", Set("encoderId", ""), 400, OperaErrorValue, "encoderId"},
        {"roomId_too_long", "", Set("roomId", std::string(2001, '4')), 400, OperaErrorValue, "roomId"},
        {"reservation_id_too_long", "", Set("reservationIdList", json::array({{{"id", std::string(81, '8')}}})), 400,
         OperaErrorValue, "reservationIdList[0].id"},
        {"additional_room_too_long", "", Set("additionalRooms", {std::string(21, '4')}), 400, OperaErrorValue,
         "additionalRooms[0]"},
        {"serial_too_long", "", Set("cardSerialNumber", std::string(81, 'A')), 400, OperaErrorValue,
         "cardSerialNumber"},
        {"too_many_reservations", "", Set("reservationIdList", json(4001, {{"id", "884512"}})), 400, OperaErrorValue,
         "reservationIdList"},
        {"end_day_only", "", Set("keyValidityEnd", "2027-01-06"), 400, OperaErrorDateTime, "keyValidityEnd"},
        {"request_time_words", "", Set("keyRequestTime", "yesterday"), 400, OperaErrorDateTime, "keyRequestTime"},
    };
    return cases;
}

std::string BodyOf(const TRefusalCase& row)
{
    // An empty edit marks a row whose text must go out untouched, such as cut JSON, which an
    // edited object could not express.
    if (!row.Edit)
        return row.Body;
    json body = OperaBaseRequest();
    row.Edit(body);
    return body.dump();
}

const std::vector<TDecisionCase>& OperaDecisionCases()
{
    // The third column is the expected decision as text: for an issue, new or copy, then room,
    // start, end and reservation id, with - when there is none; UR introduces a refusal. An end
    // equal to the start is refused like an earlier one, so 14:00:00 to 14:00:00 gives no key.
    static const std::vector<TDecisionCase> cases = {
        {"New", {}, "issue new 0412 2027-01-04 14:00:00 2027-01-06 12:00:00 884512"},
        {"Lost", Set("keyType", "Lost"), "issue new 0412 2027-01-04 14:00:00 2027-01-06 12:00:00 884512"},
        {"Duplicate", Set("keyType", "Duplicate"), "issue copy 0412 2027-01-04 14:00:00 2027-01-06 12:00:00 884512"},
        {"ReEncode", Set("keyType", "ReEncode"), "issue copy 0412 2027-01-04 14:00:00 2027-01-06 12:00:00 884512"},
        {"OneShot",
         [](json& b) {
             b["keyType"] = "OneShot";
             b.erase("reservationIdList");
             b["keyValidityStart"] = "2027-01-04T15:00:00";
             b["keyValidityEnd"] = "2027-01-04T17:30:00";
         },
         "issue copy 0412 2027-01-04 15:00:00 2027-01-04 17:30:00 -"},
        {"Read",
         [](json& b) {
             // Read must pass without room, dates, count or reservation, so all of them are
             // removed at once.
             b["keyType"] = "Read";
             for (const char* name : {"roomId", "keyValidityStart", "keyValidityEnd", "noOfKeys", "reservationIdList"})
                 b.erase(name);
         },
         "read"},
        {"Remove", Set("keyType", "Remove"), "remove 0412"},
        {"start_missing_is_now", Erase("keyValidityStart"),
         "issue new 0412 2027-01-04 13:58:30 2027-01-06 12:00:00 884512"},
        {"times_with_offsets_to_local",
         [](json& b) {
             // With local time at +08:00, 06:00 UTC becomes 14:00 the same day, and 23:00 at
             // -05:00 is 04:00 UTC on the 6th, thus 12:00 local.
             b["keyValidityStart"] = "2027-01-04T06:00:00Z";
             b["keyValidityEnd"] = "2027-01-05T23:00:00-05:00";
         },
         "issue new 0412 2027-01-04 14:00:00 2027-01-06 12:00:00 884512"},
        {"first_reservation_with_an_id", Set("reservationIdList", json::parse(R"([{"type": "Reservation"},
              {"id": "", "type": "Confirmation"}, {"id": "77120", "type": "Confirmation"}])")),
         "issue new 0412 2027-01-04 14:00:00 2027-01-06 12:00:00 77120"},
        {"empty_lists_and_extras",
         [](json& b) {
             b["additionalRooms"] = json::array();
             b["keyOptions"] = json::array();
             b["keyTrack"] = {{"keyTrack2", ""}};
             b["guestShareFlag"] = false;
             b["printData"] = {{"printText", "Welcome"}};
             b["somethingNew"] = {1, 2};
         },
         "issue new 0412 2027-01-04 14:00:00 2027-01-06 12:00:00 884512"},
        {"null_is_absent",
         [](json& b) {
             // A null start must act like a missing one and fall back to the clock, giving
             // 13:58:30.
             b["keyValidityStart"] = nullptr;
             b["userId"] = nullptr;
             b["additionalRooms"] = nullptr;
         },
         "issue new 0412 2027-01-04 13:58:30 2027-01-06 12:00:00 884512"},
        {"room_in_chinese_at_the_limit",
         Set("roomId",
             [] {
                 std::string room;
                 // Each pass adds one character of three UTF-8 bytes, giving 6000 bytes. This row
                 // must pass while 2001 digits are refused, so the limit has to count characters,
                 // not bytes.
                 for (int i = 0; i < 2000; ++i)
                     room += "\xE6\x88\xBF";
                 return room;
             }()),
         "issue new *"},
        {"ModifyStay", Set("keyType", "ModifyStay"), "UR new key card"},
        {"RoomMove", Set("keyType", "RoomMove"), "UR new key card"},
        {"MobileKey", Set("roomKeyType", "MobileKey"), "UR plastic key cards"},
        {"PinCode", Set("roomKeyType", "PinCode"), "UR plastic key cards"},
        {"KeyPayload", Set("roomKeyType", "KeyPayload"), "UR plastic key cards"},
        {"Read_of_a_mobile_key",
         [](json& b) {
             // A Read does not need the dates, so removing them leaves the mobile key type as the
             // one reason to refuse.
             b["keyType"] = "Read";
             b["roomKeyType"] = "MobileKey";
             b.erase("keyValidityStart");
             b.erase("keyValidityEnd");
         },
         "UR plastic key cards"},
        {"additional_rooms", Set("additionalRooms", {"0413"}), "UR one room"},
        {"key_options", Set("keyOptions", json::parse(R"([{"keyOptionsCode": "POOL"}])")), "UR Key options"},
        {"no_room", Erase("roomId"), "UR names no room"},
        {"empty_room", Set("roomId", ""), "UR names no room"},
        {"Remove_without_room",
         [](json& b) {
             b["keyType"] = "Remove";
             b.erase("roomId");
         },
         "UR names no room"},
        {"New_without_end", Erase("keyValidityEnd"), "UR end date"},
        {"Duplicate_without_end",
         [](json& b) {
             b["keyType"] = "Duplicate";
             b.erase("keyValidityEnd");
         },
         "UR end date"},
        {"OneShot_without_end",
         [](json& b) {
             b["keyType"] = "OneShot";
             b.erase("keyValidityEnd");
         },
         "UR end date"},
        {"end_before_start", Set("keyValidityEnd", "2027-01-04T13:00:00"), "UR expire"},
        {"end_at_start", Set("keyValidityEnd", "2027-01-04T14:00:00"), "UR expire"},
    };
    return cases;
}

namespace {

// Passes the body through the real reader as text. std::get throws std::bad_variant_access on a
// refusal, so use this only for bodies that must be accepted.
TRoomKeyRequest Read(const json& body)
{
    return std::get<TRoomKeyRequest>(ReadRoomKeyRequest(body.dump()));
}

} // namespace

std::vector<TOperaSample> OperaSamples()
{
    // Nothing below uses zone by name; it is held for its lifetime, so keep it ahead of the code
    // that reads or builds times.
    const TLocalZone zone(OperaCaseZone);
    const TDateTime now = OperaCaseNow();
    std::vector<TOperaSample> samples;
    const auto add = [&](const char* definition, bool valid, const std::string& name, const std::string& body) {
        samples.push_back({definition, valid, name, body});
    };

    for (const TRefusalCase& row : OperaRefusalCases()) {
        // Throws if the reader accepts a body from the refusal table, so a wrong row stops the run
        // here.
        const TOperaRefusal refusal = std::get<TOperaRefusal>(ReadRoomKeyRequest(BodyOf(row)));
        add("exceptionDetailType", true, row.name, BuildExceptionDetail(refusal));
        // The schema itself must refuse what the reader refuses by a schema check (the
        // date-time format is left to the reader: Oracle's own examples carry no offset).
        const std::string code = row.ErrorCode;
        // The row two_keys gives two samples, the refusal and its request; cut_off gives just the
        // refusal, as text that is not JSON cannot be held against a schema.
        if (code == OperaErrorMissing || code == OperaErrorType || code == OperaErrorValue)
            add("roomKeysOutbound", false, row.name, BodyOf(row));
    }

    for (const TDecisionCase& row : OperaDecisionCases()) {
        json body = OperaBaseRequest();
        if (row.Edit)
            row.Edit(body);
        // Rows that end in UR are valid here too: RoomMove meets the schema and is refused later,
        // by the decision.
        if (std::string(row.name) != "null_is_absent") // null is this reader's leniency, not the schema's
            add("roomKeysOutbound", true, row.name, body.dump());
        const TRoomKeyRequest request = Read(body);
        const auto decision = DecideRoomKeyJob(request, now);
        TRoomKeyOutcome outcome;
        if (const auto* refused = std::get_if<TKeyUnprocessable>(&decision)) {
            outcome.Code = TOperaResponseCode::UR;
            outcome.ResponseText = refused->ResponseText;
        } else {
            const TKeyJob& job = std::get<TKeyJob>(decision);
            // An issue answers with the job's own times, so a start taken from the clock shows up
            // in the sample. A read gets a made-up room and times, as if found on the card. A
            // remove keeps the default outcome.
            if (job.Kind == TKeyJob::TKind::Issue) {
                outcome.CardNumber = "2027010400412001";
                outcome.ValidFrom = job.Start;
                outcome.ValidTo = job.End;
            } else if (job.Kind == TKeyJob::TKind::Read) {
                outcome.CardNumber = "2027010400412001";
                outcome.RoomId = "0412";
                outcome.ValidFrom = EncodeDateTime({2027, 1, 4, 14, 0, 0, 0});
                outcome.ValidTo = EncodeDateTime({2027, 1, 6, 12, 0, 0, 0});
            }
        }
        add("roomKeysOutboundDetails", true, row.name, BuildRoomKeyAnswer(request, outcome, now));
    }

    // The rows above lead to jobs or UR, so answers with BY and RY are made by hand.
    const TRoomKeyRequest base = Read(OperaBaseRequest());
    add("roomKeysOutboundDetails", true, "busy",
        BuildRoomKeyAnswer(base,
                           {TOperaResponseCode::BY, "The encoder is busy. Try again in a moment.", {}, {}, {}, {}},
                           now));
    add("roomKeysOutboundDetails", true, "retry",
        BuildRoomKeyAnswer(base, {TOperaResponseCode::RY, "The encoder station cannot be reached.", {}, {}, {}, {}},
                           now));
    // The sample is marked valid, so the built answer must meet the schema even when given 2500
    // characters of text.
    add("roomKeysOutboundDetails", true, "text_cut",
        BuildRoomKeyAnswer(base, {TOperaResponseCode::UR, std::string(2500, 'x'), {}, {}, {}, {}}, now));
    return samples;
}

} // namespace doorlock

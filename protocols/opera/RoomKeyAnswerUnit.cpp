/*
 * Writes the JSON bodies for the call's answers, with one builder for outcomes and one for
 * refusals. BuildRoomKeyAnswer merges the outcome with the request, the outcome winning where both
 * give a value, and BuildExceptionDetail copies a refusal field by field. Both fill a json object
 * and end in Dump, which turns it into text.
 */
#include "protocols/opera/RoomKeyAnswerUnit.h"

#include "protocols/opera/OperaTimeUnit.h"

#include <nlohmann/json.hpp>

namespace doorlock {

namespace {

using nlohmann::json;

// Indexed by the value of TOperaResponseCode, so the order must stay that of its enumerators.
const char* const ResponseCodeNames[] = {"OK", "BY", "UR", "RY"};

// At most maxCharacters UTF-8 characters, never cutting one in two.
std::string Cut(const std::string& text, size_t maxCharacters)
{
    // Counts the bytes that start a character and stops at the first one too many: "añb" cut to 2
    // stops at the "b", byte 3, and keeps both bytes of the "ñ".
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++characters > maxCharacters)
            return text.substr(0, i);
    return text;
}

// Text that is not UTF-8 (a message that escaped conversion) is replaced, never thrown on.
std::string Dump(const json& body)
{
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

std::string BuildRoomKeyAnswer(const TRoomKeyRequest& request, const TRoomKeyOutcome& outcome, TDateTime now)
{
    json body = json::object();
    body["responseCode"] = ResponseCodeNames[static_cast<size_t>(outcome.Code)];
    if (!outcome.ResponseText.empty())
        body["responseText"] = Cut(outcome.ResponseText, 2000);
    // With no room in the outcome or the request, roomId goes out as an empty text.
    body["roomId"] = Cut(outcome.RoomId.value_or(request.RoomId.value_or("")), 2000);
    body["encoderId"] = request.EncoderId;
    body["encoderTerminal"] = request.EncoderTerminal;
    body["roomKeyType"] = OperaRoomKeyTypeName(request.RoomKeyType);
    body["keyUserType"] = request.KeyUserType;
    body["keyValidityStart"] = FormatOperaDateTime(outcome.ValidFrom.value_or(request.KeyValidityStart.value_or(now)));
    body["keyValidityEnd"] = FormatOperaDateTime(outcome.ValidTo.value_or(request.KeyValidityEnd.value_or(now)));
    body["keyCreationTime"] = FormatOperaDateTime(now);
    if (request.NoOfKeys)
        body["noOfKeys"] = *request.NoOfKeys;
    if (!request.ReservationIdList.empty()) {
        json ids = json::array();
        for (const TOperaUniqueId& id : request.ReservationIdList) {
            // An entry with neither id nor type goes back as an empty object, so the list keeps
            // its length and order.
            json item = json::object();
            if (id.Id)
                item["id"] = *id.Id;
            if (id.Type)
                item["type"] = *id.Type;
            ids.push_back(item);
        }
        body["reservationIdList"] = ids;
    }
    if (request.UserId)
        body["userId"] = *request.UserId;
    // Here keyTrack is an array holding one object, whereas the request carries it as a plain
    // object.
    if (outcome.CardNumber)
        body["keyTrack"] = json::array({{{"keyTrack2", Cut(*outcome.CardNumber, 2000)}}});
    return Dump(body);
}

std::string BuildExceptionDetail(const TOperaRefusal& refusal)
{
    json body = json::object();
    body["title"] = refusal.Title;
    body["status"] = refusal.Status;
    body["detail"] = refusal.Detail;
    body["o:errorCode"] = refusal.ErrorCode;
    if (!refusal.ErrorPath.empty())
        body["o:errorPath"] = refusal.ErrorPath;
    return Dump(body);
}

} // namespace doorlock

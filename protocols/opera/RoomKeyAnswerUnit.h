#pragma once
// The bodies the door-lock call answers with: roomKeysOutboundDetails for every business
// outcome (HTTP 201), and exceptionDetailType for a request refused before that.
#include "platform/DateTimeUnit.h"
#include "protocols/opera/RoomKeyRequestUnit.h"

#include <optional>
#include <string>

namespace doorlock {

inline constexpr const char* OperaContentType = "application/json;charset=UTF-8";
inline constexpr int OperaAnswerStatus = 201;

enum class TOperaResponseCode { OK, BY, UR, RY };

// What became of a request. What is not given comes from the request: the room and, for the
// validity, the request's times, else the time of the answer, so that the answer carries
// every property the schema requires whatever the outcome.
struct TRoomKeyOutcome {
    TOperaResponseCode Code = TOperaResponseCode::OK;
    std::string ResponseText;                    // UTF-8; empty: left out
    std::optional<std::string> CardNumber;       // keyTrack2 of the card made or read
    std::optional<std::string> RoomId;           // the room read from a card
    std::optional<TDateTime> ValidFrom, ValidTo; // the card's validity, local time
};

// The roomKeysOutboundDetails JSON (UTF-8) for the request; keyCreationTime is now. Every
// time carries its local offset; texts longer than the schema allows are cut at a character.
std::string BuildRoomKeyAnswer(const TRoomKeyRequest& request, const TRoomKeyOutcome& outcome, TDateTime now);

// The exceptionDetailType JSON for a refusal: title, status, detail, o:errorCode, and
// o:errorPath when the refusal names a property.
std::string BuildExceptionDetail(const TOperaRefusal& refusal);

} // namespace doorlock

#pragma once
// OPERA Cloud's roomKeysOutbound request: the body read and checked against Oracle's schema
// (the checks are written out here, one per property), then what this offline lock makes of it:
// a job for the card desk, or an answer "UR" with words for the front desk.
#include "platform/DateTimeUnit.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace doorlock {

// The enums of the schema, in its order.
enum class TOperaKeyType { New, Duplicate, Lost, OneShot, RoomMove, ReEncode, Remove, ModifyStay, Read };
enum class TOperaRoomKeyType { HardKey, MobileKey, PinCode, KeyPayload };

// The schema's spelling, as the answers echo it.
const char* OperaKeyTypeName(TOperaKeyType type);
const char* OperaRoomKeyTypeName(TOperaRoomKeyType type);

struct TOperaUniqueId {
    std::optional<std::string> Id, Type;
};

struct TOperaKeyOption {
    std::optional<std::string> Code, Description;
};

// The properties this lock uses, as the request gave them (strings in UTF-8); the times are
// this machine's local time already. Properties the lock has no use for are checked, not kept.
struct TRoomKeyRequest {
    TOperaKeyType KeyType = TOperaKeyType::New;
    std::string EncoderId;
    std::string EncoderTerminal;
    std::optional<std::string> RoomId;
    std::optional<int> NoOfKeys;
    std::vector<TOperaUniqueId> ReservationIdList;
    std::optional<std::string> UserId;
    std::optional<TDateTime> KeyValidityStart, KeyValidityEnd;
    TDateTime KeyRequestTime = 0;
    TOperaRoomKeyType RoomKeyType = TOperaRoomKeyType::HardKey;
    std::string KeyUserType;
    std::vector<std::string> AdditionalRooms;
    std::vector<TOperaKeyOption> KeyOptions;
    std::optional<std::string> KeyTrack2;
};

// Why a body is refused before any business decision: the HTTP status and the fields of the
// exceptionDetailType body.
struct TOperaRefusal {
    int Status = 400;
    std::string Title;
    std::string Detail;
    std::string ErrorCode;
    std::string ErrorPath; // the property at fault ("reservationIdList[0].id"), empty for the whole body
};

// The application error codes of the refusals.
inline constexpr const char* OperaErrorNotJson = "DOORLOCK-NOT-JSON";
inline constexpr const char* OperaErrorTooLarge = "DOORLOCK-TOO-LARGE";
inline constexpr const char* OperaErrorMissing = "DOORLOCK-MISSING-FIELD";
inline constexpr const char* OperaErrorType = "DOORLOCK-WRONG-TYPE";
inline constexpr const char* OperaErrorValue = "DOORLOCK-INVALID-VALUE";
inline constexpr const char* OperaErrorDateTime = "DOORLOCK-INVALID-DATE-TIME";

// The largest body read; a bigger one is refused with 413 before it is parsed.
inline constexpr size_t OperaMaxBodyBytes = 64 * 1024;

// Reads a body (UTF-8 JSON). Not JSON: 400; bigger than OperaMaxBodyBytes: 413; against the
// schema of roomKeysOutbound (a required property missing, a wrong type, a value outside its
// enum, range or length, a time that is not a date-time): 400. A property whose value is JSON
// null counts as absent, as senders often write an empty optional value that way.
std::variant<TRoomKeyRequest, TOperaRefusal> ReadRoomKeyRequest(std::string_view body);

// What the card desk is to do for one request.
struct TKeyJob {
    enum class TKind { Issue, Read, Remove };
    TKind Kind = TKind::Issue;
    bool Copy = false;      // Issue: a copy card, the guest's other cards stay valid
    std::string Room;       // Issue and Remove: roomId as it stands
    TDateTime Start = 0;    // Issue
    TDateTime End = 0;      // Issue
    std::string RegisterId; // Issue: the first id of reservationIdList, or empty
};

// The request cannot be done on this lock: answered "UR" with this text.
struct TKeyUnprocessable {
    std::string ResponseText;
};

// The decision for this offline lock. New and Lost: a new card; Duplicate and ReEncode: a copy
// card; OneShot: a copy card (a maintenance key never cancels the guest's cards) ending at
// keyValidityEnd; Read: read the card; Remove: erase the card when it is for roomId. A missing
// start is now. ModifyStay and RoomMove (online systems only), a key other than HardKey,
// additional rooms, key options, a card without a room or an end, or one ending before it
// starts: UR.
std::variant<TKeyJob, TKeyUnprocessable> DecideRoomKeyJob(const TRoomKeyRequest& request, TDateTime now);

} // namespace doorlock

/*
 * Turns the body of a door-lock call into a checked request, and that request into a job for the
 * lock. ReadRoomKeyRequest parses the JSON and hands it to ReadChecked, which walks the properties
 * through TObjectReader; a broken rule leaves as a TSchemaFault and comes back as a refusal that
 * carries the property's path. DecideRoomKeyJob then works on the checked request alone, without
 * the JSON, and gives either a TKeyJob or a TKeyUnprocessable with a sentence saying why not.
 * Neither function keeps anything between calls.
 */
#include "protocols/opera/RoomKeyRequestUnit.h"

#include "protocols/opera/OperaTimeUnit.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>

namespace doorlock {

namespace {

using nlohmann::json;

// ReadChecked casts an index into this table straight to TOperaKeyType, and OperaKeyTypeName goes
// the other way, so the order must be that of the enumerators. RoomKeyTypeNames is tied to
// TOperaRoomKeyType in the same way.
const char* const KeyTypeNames[] = {"New",      "Duplicate", "Lost",       "OneShot", "RoomMove",
                                    "ReEncode", "Remove",    "ModifyStay", "Read"};
const char* const RoomKeyTypeNames[] = {"HardKey", "MobileKey", "PinCode", "KeyPayload"};
const char* const KeyUserTypeNames[] = {"Guest"};

// Thrown by the checks below and turned into the refusal at the top; the first fault found
// is the one answered.
struct TSchemaFault {
    TOperaRefusal Refusal;
};

// Being noreturn, it lets RequiredEnum end in a call to it without returning a value, and lets the
// checks go on as if their condition held.
[[noreturn]] void Fail(const char* code, const std::string& path, const std::string& detail)
{
    throw TSchemaFault{{400, "Bad Request", detail, code, path}};
}

// JSON Schema counts a string's length in characters; the parser has already made sure that
// the text is well-formed UTF-8, so every byte that does not continue a character starts one.
size_t Characters(const std::string& text)
{
    size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

// Both bounds are inclusive and count characters, not bytes. The callers pass a minLength of 0 or
// 1, which is why the message for a short text speaks of an empty one; SIZE_MAX as maxLength means
// no limit.
std::string CheckString(const json& value, const std::string& path, size_t minLength, size_t maxLength)
{
    if (!value.is_string())
        Fail(OperaErrorType, path, path + " must be a string.");
    const std::string& text = value.get_ref<const std::string&>();
    const size_t length = Characters(text);
    if (length < minLength)
        Fail(OperaErrorValue, path, path + " must not be empty.");
    if (length > maxLength)
        Fail(OperaErrorValue, path, path + " is longer than " + std::to_string(maxLength) + " characters.");
    return text;
}

// One object of the request, read property by property.
class TObjectReader {
public:
    // Keeps a reference to the object, so the parsed document must outlive the reader. The path is
    // empty for the body itself.
    TObjectReader(const json& object, std::string path) : Object(object), Path(std::move(path))
    {
        if (!Object.is_object())
            Fail(OperaErrorType, Path, (Path.empty() ? std::string("The body") : Path) + " must be a JSON object.");
    }

    // Paths grow as readers nest: "keyTrack2" inside "keyTrack" gives "keyTrack.keyTrack2", and an
    // id in the first reservation gives "reservationIdList[0].id".
    std::string PathOf(const char* name) const { return Path.empty() ? name : Path + "." + name; }

    // The value of a property, nothing when it is absent or null.
    const json* Find(const char* name) const
    {
        const auto it = Object.find(name);
        return it == Object.end() || it->is_null() ? nullptr : &*it;
    }

    // Goes through Find, so a property that is present but null is refused as missing.
    const json& Required(const char* name) const
    {
        const json* value = Find(name);
        if (value == nullptr)
            Fail(OperaErrorMissing, PathOf(name), PathOf(name) + " is required.");
        return *value;
    }

    std::optional<std::string> String(const char* name, size_t minLength, size_t maxLength) const
    {
        const json* value = Find(name);
        if (value == nullptr)
            return std::nullopt;
        return CheckString(*value, PathOf(name), minLength, maxLength);
    }

    std::string RequiredString(const char* name, size_t minLength, size_t maxLength) const
    {
        return CheckString(Required(name), PathOf(name), minLength, maxLength);
    }

    // Checks the type and gives nothing back, for flags that must be well-formed but play no part
    // in the request.
    void Bool(const char* name) const
    {
        const json* value = Find(name);
        if (value != nullptr && !value->is_boolean())
            Fail(OperaErrorType, PathOf(name), PathOf(name) + " must be true or false.");
    }

    std::optional<int> Integer(const char* name, int minimum, int maximum) const
    {
        const json* value = Find(name);
        if (value == nullptr)
            return std::nullopt;
        // A number written with a fraction, even 1.0, is held as floating point and is refused
        // here as a wrong type.
        if (!value->is_number_integer())
            Fail(OperaErrorType, PathOf(name), PathOf(name) + " must be an integer.");
        // Each number is compared in the signedness the parser stored it in, so that
        // 18446744073709551615 is not taken for -1. The minimum must not be negative: its cast to
        // uint64_t would become a huge number that no sensible value reaches.
        const bool inRange = value->is_number_unsigned()
                                 ? value->get<uint64_t>() <= static_cast<uint64_t>(maximum) &&
                                       value->get<uint64_t>() >= static_cast<uint64_t>(minimum)
                                 : value->get<int64_t>() <= maximum && value->get<int64_t>() >= minimum;
        if (!inRange)
            Fail(OperaErrorValue, PathOf(name),
                 PathOf(name) + " must be between " + std::to_string(minimum) + " and " + std::to_string(maximum) +
                     ".");
        // The range check has shown that the value lies between two ints, so nothing is lost here.
        return value->get<int>();
    }

    // The index of the value in names, which are the schema's enum.
    template <size_t N>
    size_t RequiredEnum(const char* name, const char* const (&names)[N]) const
    {
        // No length limit, so that an empty or overlong text gets the answer that lists the
        // allowed names. The comparison is exact, upper and lower case included.
        const std::string text = CheckString(Required(name), PathOf(name), 0, SIZE_MAX);
        for (size_t i = 0; i < N; ++i)
            if (text == names[i])
                return i;
        std::string allowed;
        for (size_t i = 0; i < N; ++i)
            allowed += (i ? ", " : "") + std::string(names[i]);
        Fail(OperaErrorValue, PathOf(name), PathOf(name) + " must be one of " + allowed + ".");
    }

    std::optional<TDateTime> DateTime(const char* name) const
    {
        // An empty text is not treated as absent: ParseOperaDateTime finds no digits in it and the
        // property is refused.
        const std::optional<std::string> text = String(name, 0, SIZE_MAX);
        if (!text)
            return std::nullopt;
        const std::optional<TDateTime> value = ParseOperaDateTime(*text);
        if (!value)
            Fail(OperaErrorDateTime, PathOf(name),
                 PathOf(name) + " is not an ISO 8601 date and time such as 2027-01-04T14:00:00+08:00.");
        return value;
    }

    // The items of an array property (none when absent), at most maxItems of them.
    std::vector<const json*> Array(const char* name, size_t maxItems) const
    {
        std::vector<const json*> items;
        const json* value = Find(name);
        if (value == nullptr)
            return items;
        if (!value->is_array())
            Fail(OperaErrorType, PathOf(name), PathOf(name) + " must be an array.");
        if (value->size() > maxItems)
            Fail(OperaErrorValue, PathOf(name),
                 PathOf(name) + " has more than " + std::to_string(maxItems) + " entries.");
        // The pointers lead into the parsed document and are good only while it lives. A null item
        // is passed on, unlike a null property, and is then refused by CheckString or
        // TObjectReader as the wrong type.
        for (const json& item : *value)
            items.push_back(&item);
        return items;
    }

    std::string ItemPath(const char* name, size_t index) const
    {
        return PathOf(name) + "[" + std::to_string(index) + "]";
    }

private:
    const json& Object;
    std::string Path;
};

std::vector<std::string> StringArray(const TObjectReader& reader, const char* name, size_t maxItems, size_t maxLength)
{
    std::vector<std::string> strings;
    const std::vector<const json*> items = reader.Array(name, maxItems);
    for (size_t i = 0; i < items.size(); ++i)
        strings.push_back(CheckString(*items[i], reader.ItemPath(name, i), 0, maxLength));
    return strings;
}

TRoomKeyRequest ReadChecked(const json& body)
{
    const TObjectReader top(body, "");
    TRoomKeyRequest request;
    // The order of the reads decides which fault is answered when a body has several.
    request.EncoderId = top.RequiredString("encoderId", 1, 2000);
    request.EncoderTerminal = top.RequiredString("encoderTerminal", 1, 2000);
    request.RoomId = top.String("roomId", 0, 2000);
    // Read for its checks alone; the value is dropped, as with the other calls here whose result
    // is not stored.
    top.String("oldRoomId", 0, 2000);
    // Absent is accepted, but a count that is given must be 1: a call for 2 keys is refused with a
    // 400.
    request.NoOfKeys = top.Integer("noOfKeys", 1, 1);

    const std::vector<const json*> reservations = top.Array("reservationIdList", 4000);
    for (size_t i = 0; i < reservations.size(); ++i) {
        const TObjectReader item(*reservations[i], top.ItemPath("reservationIdList", i));
        request.ReservationIdList.push_back({item.String("id", 0, 80), item.String("type", 0, 40)});
    }

    top.Bool("guestShareFlag");
    top.Bool("OldGuestShareFlag");
    request.KeyValidityStart = top.DateTime("keyValidityStart");
    request.KeyValidityEnd = top.DateTime("keyValidityEnd");
    request.KeyType = static_cast<TOperaKeyType>(top.RequiredEnum("keyType", KeyTypeNames));

    if (const json* keyTrack = top.Find("keyTrack")) {
        const TObjectReader track(*keyTrack, top.PathOf("keyTrack"));
        track.String("keyTrack1", 0, 80);
        request.KeyTrack2 = track.String("keyTrack2", 0, 2000);
        track.String("keyTrack3", 0, 2000);
    }

    request.AdditionalRooms = StringArray(top, "additionalRooms", 999, 20);
    StringArray(top, "oldAdditionalRooms", 999, 20);
    request.UserId = top.String("userId", 0, 2000);

    const std::vector<const json*> options = top.Array("keyOptions", 1000);
    for (size_t i = 0; i < options.size(); ++i) {
        const TObjectReader item(*options[i], top.ItemPath("keyOptions", i));
        request.KeyOptions.push_back(
            {item.String("keyOptionsCode", 0, 40), item.String("keyOptionDescription", 0, 40)});
    }

    // DateTime gives nothing for an absent property, so this check must come first; without it the
    // dereference below would have no value to read.
    top.Required("keyRequestTime");
    request.KeyRequestTime = *top.DateTime("keyRequestTime");
    request.RoomKeyType = static_cast<TOperaRoomKeyType>(top.RequiredEnum("roomKeyType", RoomKeyTypeNames));
    request.KeyUserType = KeyUserTypeNames[top.RequiredEnum("keyUserType", KeyUserTypeNames)];
    top.String("cardSerialNumber", 0, 80);

    if (const json* printData = top.Find("printData")) {
        const TObjectReader print(*printData, top.PathOf("printData"));
        print.String("printText", 0, 200);
        print.String("printFile", 0, SIZE_MAX);
        print.String("printPicture", 0, SIZE_MAX);
    }
    return request;
}

} // namespace

const char* OperaKeyTypeName(TOperaKeyType type)
{
    return KeyTypeNames[static_cast<size_t>(type)];
}

const char* OperaRoomKeyTypeName(TOperaRoomKeyType type)
{
    return RoomKeyTypeNames[static_cast<size_t>(type)];
}

std::variant<TRoomKeyRequest, TOperaRefusal> ReadRoomKeyRequest(std::string_view body)
{
    // The size is checked before parsing, so an oversized body costs no parsing work.
    if (body.size() > OperaMaxBodyBytes)
        return TOperaRefusal{413, "Payload Too Large",
                             "The body is larger than " + std::to_string(OperaMaxBodyBytes) + " bytes.",
                             OperaErrorTooLarge, ""};
    // The last argument turns parse exceptions off; broken JSON or malformed UTF-8 comes back as a
    // discarded value instead.
    const json parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded())
        return TOperaRefusal{400, "Bad Request", "The body is not JSON in UTF-8.", OperaErrorNotJson, ""};
    try {
        // The request holds copies of its texts, so it can outlive the parsed document.
        return ReadChecked(parsed);
    } catch (const TSchemaFault& fault) {
        return fault.Refusal;
    }
}

std::variant<TKeyJob, TKeyUnprocessable> DecideRoomKeyJob(const TRoomKeyRequest& request, TDateTime now)
{
    using TKind = TKeyJob::TKind;
    // The checks from here to the key options apply to every key type, so even a Read is turned
    // down when it asks for a mobile key or carries additional rooms.
    if (request.KeyType == TOperaKeyType::ModifyStay || request.KeyType == TOperaKeyType::RoomMove)
        return TKeyUnprocessable{"Key cards of this lock cannot be changed from here. For a new departure or "
                                 "another room, make a new key card."};
    if (request.RoomKeyType != TOperaRoomKeyType::HardKey)
        return TKeyUnprocessable{"This lock system makes plastic key cards only (no mobile key, PIN code or key "
                                 "image). Choose a hard key."};
    if (!request.AdditionalRooms.empty())
        return TKeyUnprocessable{"A key card of this lock opens one room only. Make a separate key card for each "
                                 "additional room."};
    if (!request.KeyOptions.empty())
        return TKeyUnprocessable{"Key options (access areas) cannot be written to this lock's key cards. Make the "
                                 "key without key options."};

    TKeyJob job;
    // A read needs neither room nor dates, so it leaves before those are checked.
    if (request.KeyType == TOperaKeyType::Read) {
        job.Kind = TKind::Read;
        return job;
    }
    // An absent room and an empty one are treated alike.
    job.Room = request.RoomId.value_or("");
    if (job.Room.empty())
        return TKeyUnprocessable{"The request names no room. Choose the room for the key card."};
    // A removal needs the room but no departure, so it returns before the validity is looked at.
    if (request.KeyType == TOperaKeyType::Remove) {
        job.Kind = TKind::Remove;
        return job;
    }

    if (!request.KeyValidityEnd)
        return TKeyUnprocessable{"The key card needs an end date and time (the departure). Enter the departure and "
                                 "make the key again."};
    job.Kind = TKind::Issue;
    // ModifyStay, RoomMove, Read and Remove have returned by now, so this makes copies of
    // Duplicate, OneShot and ReEncode, while New and Lost start a fresh card.
    job.Copy = request.KeyType != TOperaKeyType::New && request.KeyType != TOperaKeyType::Lost;
    job.Start = request.KeyValidityStart.value_or(now);
    job.End = *request.KeyValidityEnd;
    // Equal times are refused too. Without a start the current time counts: a call at 14:00 for a
    // departure at 12:00 the same day ends here.
    if (job.End <= job.Start)
        return TKeyUnprocessable{"The key card would expire before it becomes valid. Check the arrival and "
                                 "departure times."};
    // The first id that is not empty wins: of an entry with just a type, one with an empty id and
    // one with "123", the job takes "123". With none, RegisterId is left as it was and the job
    // still goes ahead.
    for (const TOperaUniqueId& id : request.ReservationIdList)
        if (id.Id && !id.Id->empty()) {
            job.RegisterId = *id.Id;
            break;
        }
    return job;
}

} // namespace doorlock

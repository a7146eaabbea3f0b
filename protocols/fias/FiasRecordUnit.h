#pragma once
// One FIAS record as text: a two-character record type, then fields, each a two-character
// id and its value ended by "|" ("KR|RN0412|KTN|"). Values are kept exactly as they came:
// leading zeros and blanks are data.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace doorlock {

struct TFiasRecord {
    std::string Type;                                        // "KR", "LS", ...
    std::vector<std::pair<std::string, std::string>> Fields; // in the order received

    // The value of the first field with this id; nothing when the record has none.
    std::optional<std::string> Get(std::string_view id) const;
    // The same, empty when the record has none.
    std::string Value(std::string_view id) const { return Get(id).value_or(std::string()); }
    bool Has(std::string_view id) const { return Get(id).has_value(); }
    // Appends one field; the builder writes fields in this order.
    TFiasRecord& Add(std::string id, std::string value);
};

// Why a text is not a record; each kind of fault has its own status.
enum class TFiasParseStatus {
    Ok,
    Empty,            // no text at all
    BadType,          // fewer than two characters before the first "|", or a type not in A-Z/0-9
    MissingSeparator, // the type or the last field is not ended by "|"
    BadFieldId,       // a field shorter than its two-character id, or an id with other characters
    ControlCharacter, // a byte below 0x20 or 0x7F inside the record
};

struct TFiasParse {
    TFiasParseStatus Status = TFiasParseStatus::Empty; // a default result is a failure
    TFiasRecord Record;                                // complete only when Status is Ok
    size_t Offset = 0;                                 // where the fault was found
};

// Reads the text of one record (without STX and ETX). Field ids are letters, digits, "#",
// "$" and "+"; field order is free and a repeated id keeps every occurrence.
TFiasParse ParseFiasRecord(std::string_view text);

// The text of a record: type, "|", then each field's id, value and "|". Values are written
// as given; the caller keeps "|" and control characters out of them.
std::string BuildFiasRecord(const TFiasRecord& record);

// A short English name of a parse status, for log lines.
const char* FiasParseStatusText(TFiasParseStatus status);

// Replaces "|" and bytes below 0x20 or 0x7F, which a value cannot carry, with blanks; the
// value is CP936, so the second byte of a double-byte character is left as it is.
std::string FiasSafeValue(std::string value);

} // namespace doorlock

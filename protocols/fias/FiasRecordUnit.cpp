/*
 * Turns record text into a type with ordered fields and back again, and blanks out bytes that a
 * value cannot carry. Parsing checks the whole text for control characters first, then the type,
 * then walks the fields from left to right, stopping at the first fault. Building does no checks,
 * so values go through FiasSafeValue beforehand when their content is not known. The functions
 * share no state.
 */
#include "protocols/fias/FiasRecordUnit.h"

namespace doorlock {

namespace {

// Takes an unsigned char because a CP936 byte of 0x80 or more in a signed char would be negative
// and pass as below 0x20.
bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

bool IsTypeChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsFieldIdChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' || c == '$' ||
           c == '+';
}

// The record stays empty, so fields read before the fault are dropped.
TFiasParse Fault(TFiasParseStatus status, size_t offset)
{
    TFiasParse result;
    result.Status = status;
    result.Offset = offset;
    return result;
}

} // namespace

// A field present without a value ("KR|RN|") gives an empty string, not nullopt.
std::optional<std::string> TFiasRecord::Get(std::string_view id) const
{
    for (const auto& [fieldId, value] : Fields)
        if (fieldId == id)
            return value;
    return std::nullopt;
}

TFiasRecord& TFiasRecord::Add(std::string id, std::string value)
{
    Fields.emplace_back(std::move(id), std::move(value));
    return *this;
}

TFiasParse ParseFiasRecord(std::string_view text)
{
    if (text.empty())
        return Fault(TFiasParseStatus::Empty, 0);
    for (size_t i = 0; i < text.size(); ++i)
        if (IsControl(static_cast<unsigned char>(text[i])))
            return Fault(TFiasParseStatus::ControlCharacter, i);

    const size_t typeEnd = text.find('|');
    // "KR" alone lacks its separator, while "K" or "KRX" is a bad type.
    if (typeEnd == std::string_view::npos)
        return Fault(text.size() == 2 && IsTypeChar(text[0]) && IsTypeChar(text[1]) ? TFiasParseStatus::MissingSeparator
                                                                                    : TFiasParseStatus::BadType,
                     std::min<size_t>(text.size(), 2));
    if (typeEnd != 2 || !IsTypeChar(text[0]) || !IsTypeChar(text[1]))
        return Fault(TFiasParseStatus::BadType, 0);

    TFiasParse result;
    result.Record.Type = std::string(text.substr(0, 2));
    size_t at = 3;
    while (at < text.size()) {
        const size_t end = text.find('|', at);
        if (end == std::string_view::npos)
            return Fault(TFiasParseStatus::MissingSeparator, text.size());
        // The length is tested first: in "KR||" the field is empty and text[at + 1] would lie past
        // the end.
        if (end - at < 2 || !IsFieldIdChar(text[at]) || !IsFieldIdChar(text[at + 1]))
            return Fault(TFiasParseStatus::BadFieldId, at);
        // For "KR|RN0412|", at is 3 and end is 9: id "RN", then 9 - 3 - 2 = 4 characters of value,
        // "0412".
        result.Record.Add(std::string(text.substr(at, 2)), std::string(text.substr(at + 2, end - at - 2)));
        at = end + 1;
    }
    result.Status = TFiasParseStatus::Ok;
    return result;
}

std::string BuildFiasRecord(const TFiasRecord& record)
{
    std::string text = record.Type + "|";
    for (const auto& [id, value] : record.Fields)
        text += id + value + "|";
    return text;
}

const char* FiasParseStatusText(TFiasParseStatus status)
{
    switch (status) {
    case TFiasParseStatus::Ok: return "ok";
    case TFiasParseStatus::Empty: return "empty record";
    case TFiasParseStatus::BadType: return "bad record type";
    case TFiasParseStatus::MissingSeparator: return "field without its |";
    case TFiasParseStatus::BadFieldId: return "bad field id";
    case TFiasParseStatus::ControlCharacter: return "control character in record";
    }
    return "unknown";
}

std::string FiasSafeValue(std::string value)
{
    for (size_t i = 0; i < value.size(); ++i) {
        // Bytes 0x81 0x7C 0x7C keep the first two and blank the third; a lead byte at the very end
        // stays unchanged.
        const unsigned char c = static_cast<unsigned char>(value[i]);
        // A CP936 double-byte character stays whole, also when its second byte is 0x7C.
        if (c >= 0x81 && c <= 0xFE && i + 1 < value.size())
            ++i;
        else if (c == '|' || IsControl(c))
            value[i] = ' ';
    }
    return value;
}

} // namespace doorlock

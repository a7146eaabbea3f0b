// libFuzzer target: the FIAS framer and record parser on any bytes, fed in two reads split
// where the first byte says. Every record the framer gives must fit its limit; a record that
// parses must build back to the same text, and its fields can never hold more than the text.
// The link's own reading goes on the same bytes: the whole record decoded from CP936 before
// it is split, and the type, KC and WS salvaged from one that does not parse.
#include "protocols/fias/FiasCodePageUnit.h"
#include "protocols/fias/FiasFramerUnit.h"
#include "protocols/fias/FiasKeyServiceUnit.h"
#include "protocols/fias/FiasRecordUnit.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace doorlock {
namespace {

constexpr size_t Limit = 2000;

void Check(std::string_view text)
{
    const TFiasParse parse = ParseFiasRecord(text);
    if (parse.Status != TFiasParseStatus::Ok) {
        if (parse.Offset > text.size())
            __builtin_trap();
        return;
    }
    // Parsing keeps every byte: building the record gives the text back exactly.
    if (BuildFiasRecord(parse.Record) != text)
        __builtin_trap();
}

void CheckDecoded(std::string_view wire)
{
    static TFiasCodePage codePage("CP936");
    const TFiasCodePage::TDecodedRecord decoded = codePage.DecodeRecord(wire);
    if (decoded.Parse.Status != TFiasParseStatus::Ok) {
        // Whatever is salvaged names a two-character type and at most one KC and one WS.
        if (const auto salvaged = SalvageFiasKeyFields(decoded.Text))
            if (salvaged->Type.size() != 2 || salvaged->Fields.size() > 2)
                __builtin_trap();
        return;
    }
    // Decoded whole, the record has no more fields than the wire has separators.
    size_t separators = 0;
    for (const char c : wire)
        separators += c == '|' ? 1 : 0;
    if (decoded.Parse.Record.Fields.size() + 1 > separators)
        __builtin_trap();
}

} // namespace
} // namespace doorlock

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace doorlock;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Check(bytes);
    const size_t split = size == 0 ? 0 : data[0] % size;
    TFiasFramer framer(Limit);
    for (const std::string_view part : {bytes.substr(0, split), bytes.substr(split)})
        for (const TFiasFrameEvent& event : framer.Feed(part)) {
            if (event.Kind != TFiasFrameEvent::TKind::Record)
                continue;
            if (event.Bytes.size() > Limit || event.Bytes.find(FiasStx) != std::string::npos)
                __builtin_trap();
            Check(event.Bytes);
            CheckDecoded(event.Bytes);
        }
    return 0;
}

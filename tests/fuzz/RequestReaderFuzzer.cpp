// libFuzzer target: the request reader on any bytes, taken both as they are (CP936 text)
// and the way the server takes them (UTF-8 converted to CP936). The
// reader must return a document or throw Exception, and never give back more text than
// it was given.
#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"
#include "protocols/xml/RequestReaderUnit.h"

#include <cstddef>
#include <cstdint>

namespace doorlock {
namespace {

void Read(const std::string& text)
{
    try {
        const TRequestDocument doc = ReadRequest(text);
        size_t total = doc.Name.size() + doc.Type.size();
        for (const auto& child : doc.Children)
            total += child.Name.size() + child.Value.size();
        if (total > text.size())
            __builtin_trap();
        if (!doc.Children.empty())
            (void)ReadBooleanText(doc.ChildValue(doc.Children.size() - 1));
    } catch (const Exception&) {
        // Malformed: the server closes without a reply.
    }
    if (ResolveReferences(text).size() > text.size())
        __builtin_trap();
}

} // namespace
} // namespace doorlock

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace doorlock;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Read(bytes);
    Read(Utf8RequestToCp936(bytes));
    return 0;
}

// libFuzzer target: the request decoder on any bytes. A decoded text is never longer than
// its bytes, and one without surrogates survives encoding and decoding again unchanged.
// The server's one-step conversion gives the same CP936 text as decoding and converting, and
// the conversions back must not fail either.
#include "platform/CodePageUnit.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace doorlock;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string text = DecodeRequestUtf8(bytes);
    if (text.size() > bytes.size())
        __builtin_trap();
    const bool surrogates =
        std::any_of(text.begin(), text.end(), [](char16_t c) { return c >= 0xD800 && c <= 0xDFFF; });
    if (!surrogates && DecodeRequestUtf8(EncodeUtf8(text)) != text)
        __builtin_trap();
    const std::string cp936 = Utf16ToCp936(text);
    if (Utf8RequestToCp936(bytes) != cp936)
        __builtin_trap();
    if (Cp936ToUtf8(cp936) != EncodeUtf8(Cp936ToUtf16(cp936)))
        __builtin_trap();
    return 0;
}

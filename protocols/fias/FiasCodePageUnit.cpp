#include "protocols/fias/FiasCodePageUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"

#include <cerrno>
#include <iconv.h>

namespace doorlock {

// One iconv handle, closed by its owner.
class TFiasCodePage::TConverter {
public:
    TConverter(const std::string& to, const std::string& from) : cd(::iconv_open(to.c_str(), from.c_str()))
    {
        if (cd == reinterpret_cast<iconv_t>(-1))
            throw Exception("code page conversion " + from + " to " + to + " is not available");
    }
    ~TConverter() { ::iconv_close(cd); }
    TConverter(const TConverter&) = delete;
    TConverter& operator=(const TConverter&) = delete;

    // Converts all of input; an input unit that cannot be converted (skip bytes long) gives
    // replacement in the output instead.
    std::string Convert(std::string_view input, size_t skip, std::string_view replacement, bool* clean = nullptr)
    {
        std::string output;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* in = const_cast<char*>(input.data()); // iconv's signature; it does not write there
        size_t inLeft = input.size();
        char buffer[512];
        while (inLeft > 0) {
            char* out = buffer;
            size_t outLeft = sizeof buffer;
            const size_t rc = ::iconv(cd, &in, &inLeft, &out, &outLeft);
            output.append(buffer, static_cast<size_t>(out - buffer));
            if (rc != static_cast<size_t>(-1) || errno == E2BIG)
                continue;
            // EILSEQ (not convertible) or EINVAL (cut off at the end): replace and go on.
            output += replacement;
            if (clean)
                *clean = false;
            const size_t n = std::min(skip, inLeft);
            in += n;
            inLeft -= n;
        }
        return output;
    }

private:
    iconv_t cd;
};

TFiasCodePage::TFiasCodePage(const std::string& codePage)
    : toUtf16(std::make_unique<TConverter>("UTF-16LE", codePage)),
      fromUtf16(std::make_unique<TConverter>(codePage, "UTF-16LE"))
{
}

TFiasCodePage::~TFiasCodePage() = default;

namespace {

// "?" in UTF-16LE, for a byte that is not text of the code page.
const std::string_view Question("?\0", 2);

std::u16string Utf16FromLe(const std::string& utf16le)
{
    std::u16string text;
    text.reserve(utf16le.size() / 2);
    for (size_t i = 0; i + 1 < utf16le.size(); i += 2)
        text += static_cast<char16_t>(static_cast<unsigned char>(utf16le[i]) |
                                      static_cast<unsigned char>(utf16le[i + 1]) << 8);
    return text;
}

size_t CharacterCount(const std::u16string& text)
{
    size_t count = 0;
    for (const char16_t unit : text)
        if (unit < 0xDC00 || unit > 0xDFFF) // a low surrogate completes a character already counted
            ++count;
    return count;
}

} // namespace

TFiasCodePage::TDecoded TFiasCodePage::Decode(std::string_view wire)
{
    TDecoded decoded;
    const std::u16string text = Utf16FromLe(toUtf16->Convert(wire, 1, Question, &decoded.Clean));
    decoded.Characters = CharacterCount(text);
    decoded.Text = Utf16ToCp936(text);
    return decoded;
}

TFiasCodePage::TDecodedRecord TFiasCodePage::DecodeRecord(std::string_view wire)
{
    TDecoded whole = Decode(wire);
    TDecodedRecord decoded;
    decoded.Characters = whole.Characters;
    decoded.Clean = whole.Clean;
    // Split in UTF-8, where no byte of a character other than "|" itself is 0x7C, and only then
    // bring each value into the program's CP936.
    decoded.Parse = ParseFiasRecord(Cp936ToUtf8(whole.Text));
    if (decoded.Parse.Status == TFiasParseStatus::Ok)
        for (auto& field : decoded.Parse.Record.Fields)
            field.second = Utf8ToCp936(field.second);
    decoded.Text = std::move(whole.Text);
    return decoded;
}

std::string TFiasCodePage::Encode(std::string_view cp936)
{
    const std::u16string text = Cp936ToUtf16(std::string(cp936));
    std::string utf16le;
    utf16le.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        utf16le += static_cast<char>(unit & 0xFF);
        utf16le += static_cast<char>(unit >> 8);
    }
    return fromUtf16->Convert(utf16le, 2, "?");
}

} // namespace doorlock

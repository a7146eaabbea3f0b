/*
 * Converts text between UTF-8, UTF-16 and CP936, with UTF-16 as the middle form: the functions
 * that go from UTF-8 to CP936 or back chain two steps. The CP936 steps look characters up in two
 * tables that are filled through iconv on first use and only read afterwards. There are two UTF-8
 * readers: the one for requests rejects the whole text at the first bad sequence, the lenient one
 * puts a replacement character in its place and goes on. ASCII passes through every conversion
 * unchanged, without a table.
 */
#include "platform/CodePageUnit.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <stdexcept>

namespace doorlock {

namespace {

// One iconv conversion, closed by its owner however the work with it ends.
class TIconv {
public:
    TIconv(const char* to, const char* from) : cd_(::iconv_open(to, from))
    {
        // iconv_open reports failure as (iconv_t)-1, not as null. Throwing here means the
        // destructor never sees that value.
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("CP936 conversion is not available");
    }
    ~TIconv() { ::iconv_close(cd_); }
    // A copy would close the same handle twice.
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Both directions are looked up in tables built once from glibc's CP936 converter, so a
// conversion never allocates an iconv handle, never depends on the locale and is safe
// from any thread.
struct Cp936Tables {
    // Zero can mean "none" because the only character with code 0 is NUL, which is ASCII and never
    // looked up.
    std::array<uint16_t, 65536> encode{}; // UTF-16 unit -> CP936 (0 = none; ASCII direct)
    std::array<char16_t, 65536> decode{}; // (lead << 8 | trail) or single byte -> UTF-16 (0 = none)

    Cp936Tables()
    {
        const TIconv toCp("CP936", "UTF-16LE");
        const TIconv fromCp("UTF-16LE", "CP936");
        for (unsigned u = 0x80; u < 0x10000; ++u) {
            // Surrogate halves are not characters on their own, so their entries stay 0.
            if (u >= 0xD800 && u < 0xE000)
                continue;
            // Low byte first, to match the "UTF-16LE" the converter was opened with.
            char in[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
            char out[8];
            char* ip = in;
            size_t il = 2;
            char* op = out;
            size_t ol = sizeof out;
            // The call with null pointers puts the converter back into its initial state, so that
            // one failed character cannot affect the next.
            iconv(toCp.get(), nullptr, nullptr, nullptr, nullptr);
            if (iconv(toCp.get(), &ip, &il, &op, &ol) == static_cast<size_t>(-1))
                continue;
            const size_t n = static_cast<size_t>(op - out);
            if (n == 1)
                encode[u] = static_cast<unsigned char>(out[0]);
            else if (n == 2)
                encode[u] =
                    static_cast<uint16_t>(static_cast<unsigned char>(out[0]) << 8 | static_cast<unsigned char>(out[1]));
        }
        // Single bytes use the indexes below 0x100 and pairs those from 0x8140 up, so both fit in
        // one table without meeting. A lead byte alone is incomplete input for iconv and keeps its
        // 0.
        for (unsigned b = 0x80; b < 0x100; ++b)
            Decode(fromCp.get(), {static_cast<char>(b)}, b);
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail)
                Decode(fromCp.get(), {static_cast<char>(lead), static_cast<char>(trail)}, lead << 8 | trail);
    }

    // Fills one entry of decode, and only if the bytes give exactly one UTF-16 unit. A failure or
    // a longer result, such as a surrogate pair, leaves the entry at 0.
    void Decode(iconv_t cd, std::string bytes, unsigned index)
    {
        char* ip = bytes.data();
        size_t il = bytes.size();
        char out[8];
        char* op = out;
        size_t ol = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || op - out != 2)
            return;
        decode[index] =
            static_cast<char16_t>(static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8);
    }
};

const Cp936Tables& Tables()
{
    // The language makes this initialisation run once even when threads race for it. The two
    // tables take 256 KB, too much to put on a stack lightly, hence the heap. If the constructor
    // throws, the next call tries again.
    static const auto tables = std::make_unique<Cp936Tables>();
    return *tables;
}

bool IsContinuation(unsigned char c)
{
    return c >= 0x80 && c <= 0xBF;
}

// Each byte after the first carries six bits under the mark 0x80. U+4E2D becomes E4 B8 AD: 4 from
// the top bits, then 0x38 and 0x2D.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A standard UTF-8 reader for text we wrote ourselves or got from SQLite: invalid bytes
// become U+FFFD (which CP936 then turns into "?").
std::u16string DecodeUtf8Lenient(const std::string& bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        int extra = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // The range starts at C2 because C0 and C1 could only begin overlong forms of ASCII.
            // They end up in the last branch as invalid.
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // The last continuation byte has to lie inside the text. The loop below tests ok first, so
        // it never reads past the end.
        bool ok = i + static_cast<size_t>(extra) < bytes.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
            if (!IsContinuation(cc))
                ok = false;
            else
                cp = cp << 6 | (cc & 0x3F);
        }
        if (!ok) {
            out += u'\uFFFD';
            // Only the lead byte is skipped, so what follows gets its own chance: E4 41 gives
            // U+FFFD and then "A".
            ++i;
            continue;
        }
        i += static_cast<size_t>(extra) + 1;
        if (cp >= 0x10000) {
            // UTF-16 splits the 20 bits left after this subtraction into two halves. U+1F600
            // leaves 0xF600, which gives D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

} // namespace

// All or nothing: an error drops what was decoded so far. An empty request gives the same empty
// text as a bad one, so the result alone does not tell them apart.
std::u16string DecodeRequestUtf8(const std::string& bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char16_t>(c);
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        if (c >= 0xC0 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF7) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return {};
        }
        if (i + static_cast<size_t>(extra) >= n)
            return {}; // cut off by the end of the request
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]);
            if (!IsContinuation(cc))
                return {};
            cp = cp << 6 | (cc & 0x3F);
        }
        i += static_cast<size_t>(extra) + 1;
        if (extra == 3) {
            // Three continuation bytes can spell values from 0 to 0x1FFFFF. Below 0x10000 the
            // subtraction would wrap around, and above 0x10FFFF no surrogate pair exists.
            if (cp < 0x10000 || cp > 0x10FFFF)
                return {};
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string EncodeUtf8(const std::u16string& text)
{
    std::string out;
    // Three bytes per unit is the worst case, since a surrogate pair needs four bytes for its two
    // units.
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // The test for a whole pair must come before the one for a lone half, which would match
        // the first unit of every pair. The length check guards the look at the next unit.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out += '?';
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

std::string Utf16ToCp936(const std::u16string& text)
{
    const auto& t = Tables();
    std::string out;
    // No unit gives more than two bytes, so the string does not have to grow.
    out.reserve(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u < 0x80) {
            out += static_cast<char>(u);
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out += '?'; // CP936 holds nothing beyond the basic plane: one "?" for the pair
            ++i;
            continue;
        }
        const uint16_t code = t.encode[u];
        if (code == 0)
            out += '?';
        else if (code < 0x100)
            out += static_cast<char>(code);
        else {
            // Lead byte first, the order in which Cp936ToUtf16 reads a pair.
            out += static_cast<char>(code >> 8);
            out += static_cast<char>(code & 0xFF);
        }
    }
    return out;
}

std::u16string Cp936ToUtf16(const std::string& text)
{
    const auto& t = Tables();
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char16_t>(c);
            continue;
        }
        // A pair is tried before a single byte. If the pair is unknown, only the first byte is
        // used up and the second is read again as the start of a character: 81 20 gives "?" and
        // then a blank.
        if (c >= 0x81 && c <= 0xFE && i + 1 < text.size()) {
            const unsigned char trail = static_cast<unsigned char>(text[i + 1]);
            const char16_t u = t.decode[static_cast<unsigned>(c) << 8 | trail];
            if (u != 0) {
                out += u;
                ++i;
                continue;
            }
        }
        // An index below 0x100 is the entry for the byte on its own.
        const char16_t single = t.decode[c];
        out += single != 0 ? single : u'?';
    }
    return out;
}

std::string Utf8ToCp936(const std::string& utf8)
{
    return Utf16ToCp936(DecodeUtf8Lenient(utf8));
}

// Bytes outside CP936 turn into "?", so converting the result back does not always restore the
// input.
std::string Cp936ToUtf8(const std::string& cp936)
{
    return EncodeUtf8(Cp936ToUtf16(cp936));
}

} // namespace doorlock

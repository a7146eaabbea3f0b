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

bool IsHighSurrogate(char16_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool IsLowSurrogate(char16_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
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

// How the decoder treats bytes that are not UTF-8.
enum class TUtf8Policy {
    // A request: the lead bytes 0xC0-0xF7 as they come, and any fault spoils the whole text.
    Request,
    // Text we wrote ourselves or got from SQLite: the standard lead bytes only, and a byte
    // that starts no well-formed sequence becomes U+FFFD (which CP936 turns into "?").
    Lenient,
};

// The one UTF-8 decoding loop: hands the text's UTF-16 units, one by one, to unit. A
// character beyond U+FFFF becomes its surrogate pair. Returns false when the Request policy
// met a fault; the units handed out until then are not the text.
template <class Unit>
bool DecodeUtf8(const std::string& bytes, TUtf8Policy policy, Unit&& unit)
{
    const bool request = policy == TUtf8Policy::Request;
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        int extra = -1; // continuation bytes to come; -1: no character begins here
        char32_t cp = 0;
        if (c < 0x80) {
            extra = 0;
            cp = c;
        } else if (c >= (request ? 0xC0 : 0xC2) && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= (request ? 0xF7 : 0xF4)) {
            extra = 3;
            cp = c & 0x07;
        }
        // A sequence cut off by the end of the text is a fault too.
        bool ok = extra >= 0 && i + static_cast<size_t>(extra) < n;
        for (int k = 1; ok && k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]);
            if (!IsContinuation(cc))
                ok = false;
            else
                cp = cp << 6 | (cc & 0x3F);
        }
        // A request's four-byte sequence must name a character beyond the basic plane.
        if (ok && request && extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))
            ok = false;
        if (!ok) {
            if (request)
                return false;
            unit(u'\uFFFD');
            ++i;
            continue;
        }
        i += static_cast<size_t>(extra) + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(cp));
        }
    }
    return true;
}

// Reads CP936 text, handing its UTF-16 units one by one to unit: a byte pair that is CP936
// is one character, every other byte on its own; a byte that is not CP936 becomes "?".
template <class Unit>
void ReadCp936(const std::string& text, Unit&& unit)
{
    const auto& t = Tables();
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            unit(static_cast<char16_t>(c));
            continue;
        }
        if (c >= 0x81 && c <= 0xFE && i + 1 < text.size()) {
            const unsigned char trail = static_cast<unsigned char>(text[i + 1]);
            const char16_t u = t.decode[static_cast<unsigned>(c) << 8 | trail];
            if (u != 0) {
                unit(u);
                ++i;
                continue;
            }
        }
        const char16_t single = t.decode[c];
        unit(single != 0 ? single : u'?');
    }
}

// Writes UTF-16 units as CP936, one unit at a time: a surrogate pair (CP936 holds nothing
// beyond the basic plane) is one "?", as is every other character CP936 cannot hold. A high
// surrogate waits for the unit after it; Finish ends the text.
class TCp936Writer {
public:
    explicit TCp936Writer(std::string& text) : out(text) {}
    void operator()(char16_t u)
    {
        if (highWaiting) {
            highWaiting = false;
            out += '?'; // the pair, or the lone high surrogate
            if (IsLowSurrogate(u))
                return;
        }
        if (IsHighSurrogate(u)) {
            highWaiting = true;
            return;
        }
        const uint16_t code = u < 0x80 ? u : Tables().encode[u];
        if (code == 0 && u != 0)
            out += '?';
        else if (code < 0x100)
            out += static_cast<char>(code);
        else {
            out += static_cast<char>(code >> 8);
            out += static_cast<char>(code & 0xFF);
        }
    }
    void Finish()
    {
        if (highWaiting)
            out += '?';
        highWaiting = false;
    }

private:
    std::string& out;
    bool highWaiting = false;
};

// Writes UTF-16 units as UTF-8, one unit at a time: below U+0080 one byte, below U+0800 two,
// the rest of the basic plane three; a surrogate pair its four-byte sequence, a lone
// surrogate "?". A high surrogate waits for the unit after it; Finish ends the text.
class TUtf8Writer {
public:
    explicit TUtf8Writer(std::string& text) : out(text) {}
    void operator()(char16_t u)
    {
        if (high != 0) {
            const char16_t waiting = high;
            high = 0;
            if (IsLowSurrogate(u)) {
                AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(waiting) - 0xD800) << 10) + (u - 0xDC00));
                return;
            }
            out += '?';
        }
        if (IsHighSurrogate(u))
            high = u;
        else if (IsLowSurrogate(u))
            out += '?';
        else
            AppendUtf8(out, u);
    }
    void Finish()
    {
        if (high != 0)
            out += '?';
        high = 0;
    }

private:
    std::string& out;
    char16_t high = 0; // a high surrogate waiting for its pair
};

} // namespace

std::u16string DecodeRequestUtf8(const std::string& bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    if (!DecodeUtf8(bytes, TUtf8Policy::Request, [&out](char16_t u) { out += u; }))
        return {};
    return out;
}

std::string Utf8RequestToCp936(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    TCp936Writer writer(out);
    if (!DecodeUtf8(bytes, TUtf8Policy::Request, writer))
        return {};
    writer.Finish();
    return out;
}

std::string EncodeUtf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size() * 3);
    TUtf8Writer writer(out);
    for (const char16_t u : text)
        writer(u);
    writer.Finish();
    return out;
}

std::string Utf16ToCp936(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size() * 2);
    TCp936Writer writer(out);
    for (const char16_t u : text)
        writer(u);
    writer.Finish();
    return out;
}

std::u16string Cp936ToUtf16(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    ReadCp936(text, [&out](char16_t u) { out += u; });
    return out;
}

std::string Utf8ToCp936(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
    TCp936Writer writer(out);
    DecodeUtf8(utf8, TUtf8Policy::Lenient, writer);
    writer.Finish();
    return out;
}

std::string Cp936ToUtf8(const std::string& cp936)
{
    std::string out;
    out.reserve(cp936.size() * 3 / 2);
    TUtf8Writer writer(out);
    ReadCp936(cp936, writer);
    writer.Finish();
    return out;
}

} // namespace doorlock

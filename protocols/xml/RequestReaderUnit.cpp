#include "protocols/xml/RequestReaderUnit.h"

#include "platform/ExceptionsUnit.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace doorlock {

namespace {

bool IsBlank(unsigned char c)
{
    return c <= 32;
}

bool IsAsciiLetter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

int HexDigit(unsigned char c)
{
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char AsciiLower(unsigned char c)
{
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// CP936 pairs a lead byte 0x81-0xFE with a trail byte 0x40-0xFE (not 0x7F). Trail bytes can
// be "]", "_" or letters, so the reader steps over whole pairs wherever it compares bytes.
bool IsLead(unsigned char c)
{
    return c >= 0x81 && c <= 0xFE;
}

bool IsTrail(unsigned char c)
{
    return c >= 0x40 && c <= 0xFE && c != 0x7F;
}

size_t CharLen(std::string_view s, size_t i)
{
    return IsLead(static_cast<unsigned char>(s[i])) && i + 1 < s.size() && IsTrail(static_cast<unsigned char>(s[i + 1]))
               ? 2
               : 1;
}

bool IsNameStart(unsigned char c)
{
    return IsAsciiLetter(c) || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c)
{
    return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.';
}

bool IsBlankOnly(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return IsBlank(static_cast<unsigned char>(c)); });
}

// Names are equal when they differ at most in the case of ASCII letters; the bytes of a
// double-byte character are compared exactly.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size();) {
        const size_t len = CharLen(a, i);
        if (len == 2) {
            if (a.compare(i, 2, b, i, 2) != 0)
                return false;
        } else if (AsciiLower(static_cast<unsigned char>(a[i])) != AsciiLower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string TrimControls(const std::string& s)
{
    size_t first = 0, last = s.size();
    while (first < last && IsBlank(static_cast<unsigned char>(s[first])))
        ++first;
    while (last > first && IsBlank(static_cast<unsigned char>(s[last - 1])))
        --last;
    return s.substr(first, last - first);
}

// Character data as a value: blanks only read as empty, anything else keeps its blanks.
std::string CharacterDataValue(std::string_view raw)
{
    return IsBlankOnly(raw) ? std::string() : ResolveReferences(std::string(raw));
}

class TRequestReader {
public:
    explicit TRequestReader(const std::string& text) : s(text) {}

    TRequestDocument Read()
    {
        while (pos < s.size()) {
            const size_t lt = Find("<", pos);
            Text(std::string_view(s).substr(pos, lt - pos));
            if (lt == s.size())
                break;
            pos = lt;
            Markup();
        }
        if (!open.empty())
            Fail("Element <" + std::string(open.back().name) + "> is not closed", open.back().at);
        if (!haveRoot)
            throw Exception("No root element found in xml");
        return std::move(doc);
    }

private:
    struct TOpenElement {
        std::string_view name;
        size_t at;
    };

    std::string_view s;
    size_t pos = 0;
    std::vector<TOpenElement> open; // on the heap: nesting never costs stack
    TRequestDocument doc;
    bool haveRoot = false;
    bool rootClosed = false;

    [[noreturn]] void Fail(const std::string& what, size_t at) const
    {
        throw Exception(what + " (byte " + std::to_string(at) + ")");
    }

    bool StartsWith(const char* prefix, size_t at) const { return s.compare(at, std::strlen(prefix), prefix) == 0; }

    // The first place at or after from where needle starts, stepping over double-byte
    // characters; the size of the text when there is none.
    size_t Find(const char* needle, size_t from) const
    {
        for (size_t i = from; i < s.size(); i += CharLen(s, i))
            if (StartsWith(needle, i))
                return i;
        return s.size();
    }

    size_t FindOrFail(const char* needle, size_t from, const char* what, size_t start) const
    {
        const size_t at = Find(needle, from);
        if (at == s.size())
            Fail(what, start);
        return at;
    }

    void SkipBlanks()
    {
        while (pos < s.size() && IsBlank(static_cast<unsigned char>(s[pos])))
            ++pos;
    }

    std::string_view Name()
    {
        const size_t start = pos;
        if (pos < s.size() && IsNameStart(static_cast<unsigned char>(s[pos])))
            while (pos < s.size() && IsNameChar(static_cast<unsigned char>(s[pos])))
                pos += CharLen(s, pos);
        return s.substr(start, pos - start);
    }

    // Directly inside the request element: its child nodes are counted here.
    bool InRequest() const { return haveRoot && !rootClosed && open.size() == 1; }
    // Directly inside a child element of the request element: its value text grows here.
    bool InRequestChild() const { return haveRoot && !rootClosed && open.size() == 2; }

    void AddChild(TXmlNodeKind kind, std::string_view name, std::string value)
    {
        doc.Children.push_back(TXmlChild{kind, std::string(name), std::move(value)});
    }

    void Text(std::string_view run)
    {
        if (run.empty() || IsBlankOnly(run))
            return;
        // Character data before the first child node is the request element's own text.
        if (InRequest() && !doc.Children.empty())
            AddChild(TXmlNodeKind::Text, {}, CharacterDataValue(run));
        else if (InRequestChild())
            doc.Children.back().Value += CharacterDataValue(run);
    }

    void Markup()
    {
        const size_t start = pos;
        if (StartsWith("<!--", pos)) {
            const size_t end = FindOrFail("-->", pos + 4, "Comment is not closed", start);
            if (InRequest())
                AddChild(TXmlNodeKind::Comment, {}, std::string(s.substr(pos + 4, end - pos - 4)));
            pos = end + 3;
        } else if (StartsWith("<![CDATA[", pos)) {
            if (open.empty())
                Fail("CDATA section outside an element", start);
            const size_t end = FindOrFail("]]>", pos + 9, "CDATA section is not closed", start);
            const std::string_view content = s.substr(pos + 9, end - pos - 9);
            if (InRequest())
                AddChild(TXmlNodeKind::CData, {}, std::string(content));
            else if (InRequestChild())
                doc.Children.back().Value += content;
            pos = end + 3;
        } else if (StartsWith("<?", pos)) {
            ProcessingInstruction();
        } else if (StartsWith("<!DOCTYPE", pos)) {
            if (!open.empty())
                Fail("Document type declaration inside an element", start);
            SkipDocumentType();
        } else if (StartsWith("<!", pos)) {
            Fail("Unknown markup declaration", start);
        } else if (StartsWith("</", pos)) {
            EndTag();
        } else if (pos + 1 < s.size() && IsNameStart(static_cast<unsigned char>(s[pos + 1]))) {
            StartTag();
        } else {
            Fail("'<' that starts no markup", start);
        }
    }

    void ProcessingInstruction()
    {
        const size_t start = pos;
        pos += 2;
        const std::string_view target = Name();
        if (target.empty())
            Fail("Processing instruction without a target", start);
        const size_t end = FindOrFail("?>", pos, "Processing instruction is not closed", start);
        if (pos < end && !IsBlank(static_cast<unsigned char>(s[pos])))
            Fail("Processing instruction target not followed by a blank", start);
        SkipBlanks();
        if (InRequest())
            AddChild(TXmlNodeKind::ProcessingInstruction, target, std::string(s.substr(pos, end - pos)));
        pos = end + 2;
    }

    // Skipped as a whole, internal subset included; nothing in it is ever used, so an
    // entity it declares stays a reference as written.
    void SkipDocumentType()
    {
        const size_t start = pos;
        pos += 9;
        char quote = 0;
        bool subset = false;
        while (pos < s.size()) {
            const char c = s[pos];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (subset && StartsWith("<!--", pos)) {
                pos = FindOrFail("-->", pos + 4, "Comment is not closed", pos) + 3;
                continue;
            } else if (subset && StartsWith("<?", pos)) {
                pos = FindOrFail("?>", pos + 2, "Processing instruction is not closed", pos) + 2;
                continue;
            } else if (subset) {
                subset = c != ']';
            } else if (c == '[') {
                subset = true;
            } else if (c == '>') {
                ++pos;
                return;
            }
            pos += CharLen(s, pos);
        }
        Fail("Document type declaration is not closed", start);
    }

    void EndTag()
    {
        const size_t start = pos;
        pos += 2;
        const std::string_view name = Name();
        if (name.empty())
            Fail("End tag without a name", start);
        SkipBlanks();
        if (pos >= s.size() || s[pos] != '>')
            Fail("End tag </" + std::string(name) + "> is not closed", start);
        ++pos;
        if (open.empty())
            Fail("End tag </" + std::string(name) + "> without a start tag", start);
        if (!SameName(open.back().name, name))
            Fail("End tag </" + std::string(name) + "> does not match start tag <" + std::string(open.back().name) +
                     ">",
                 start);
        open.pop_back();
        if (open.empty() && haveRoot)
            rootClosed = true;
    }

    void StartTag()
    {
        const size_t start = pos;
        ++pos;
        const std::string_view name = Name();
        const bool isRoot = !haveRoot;
        if (isRoot) {
            haveRoot = true;
            doc.Name = std::string(name);
        } else if (InRequest()) {
            AddChild(TXmlNodeKind::Element, name, {});
        }
        bool typeFound = false;
        for (;;) {
            const size_t before = pos;
            SkipBlanks();
            if (pos >= s.size())
                Fail("Start tag <" + std::string(name) + "> is not closed", start);
            if (s[pos] == '>') {
                ++pos;
                open.push_back({name, start});
                return;
            }
            if (StartsWith("/>", pos)) {
                pos += 2;
                if (isRoot)
                    rootClosed = true;
                return;
            }
            if (pos == before)
                Fail("Unexpected character in start tag <" + std::string(name) + ">", pos);
            const size_t attrAt = pos;
            const std::string_view attr = Name();
            if (attr.empty())
                Fail("Unexpected character in start tag <" + std::string(name) + ">", pos);
            SkipBlanks();
            if (pos >= s.size() || s[pos] != '=')
                Fail("Attribute '" + std::string(attr) + "' without a value", attrAt);
            ++pos;
            SkipBlanks();
            if (pos >= s.size() || (s[pos] != '"' && s[pos] != '\''))
                Fail("Value of attribute '" + std::string(attr) + "' is not in quotes", attrAt);
            const size_t close = s.find(s[pos], pos + 1);
            if (close == std::string_view::npos)
                Fail("Value of attribute '" + std::string(attr) + "' is not closed", attrAt);
            const std::string_view raw = s.substr(pos + 1, close - pos - 1);
            if (raw.find('<') != std::string_view::npos)
                Fail("'<' inside the value of attribute '" + std::string(attr) + "'", attrAt);
            pos = close + 1;
            if (isRoot && !typeFound && SameName(attr, "type")) {
                doc.Type = TrimControls(ResolveReferences(std::string(raw)));
                typeFound = true;
            }
        }
    }
};

bool NamedReference(std::string_view name, char& out)
{
    static constexpr struct {
        const char* name;
        char c;
    } refs[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& r : refs)
        if (name == r.name) {
            out = r.c;
            return true;
        }
    return false;
}

} // namespace

std::string ResolveReferences(const std::string& raw)
{
    std::string out;
    out.reserve(raw.size());
    const size_t n = raw.size();
    size_t i = 0;
    while (i < n) {
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        size_t k = i + 1;
        if (k < n && raw[k] == '#') {
            const bool hex = k + 1 < n && raw[k + 1] == 'x';
            k += hex ? 2 : 1;
            const size_t digits = k;
            unsigned value = 0; // saturates at 255: only "below 255" matters
            for (; k < n; ++k) {
                const int d = hex ? HexDigit(static_cast<unsigned char>(raw[k]))
                                  : (IsDigit(static_cast<unsigned char>(raw[k])) ? raw[k] - '0' : -1);
                if (d < 0)
                    break;
                value = std::min(value * (hex ? 16u : 10u) + static_cast<unsigned>(d), 255u);
            }
            if (k > digits && k < n && raw[k] == ';' && value < 255) {
                out += static_cast<char>(value);
                i = k + 1;
                continue;
            }
        } else {
            while (k < n &&
                   (IsAsciiLetter(static_cast<unsigned char>(raw[k])) || IsDigit(static_cast<unsigned char>(raw[k]))))
                ++k;
            char c = 0;
            if (k < n && raw[k] == ';' && NamedReference(std::string_view(raw).substr(i + 1, k - i - 1), c)) {
                out += c;
                i = k + 1;
                continue;
            }
        }
        out += raw[i++]; // not resolved: everything stays as written
    }
    return out;
}

const std::string& TRequestDocument::ChildValue(size_t position) const
{
    if (position >= Children.size())
        throw EListError("List index out of bounds (" + std::to_string(position) + ")");
    return Children[position].Value;
}

TIssueCardRequest ReadIssueCardRequest(const TRequestDocument& request)
{
    TIssueCardRequest values;
    values.RegisterId = request.ChildValue(1);
    values.BuildingCode = request.ChildValue(2);
    values.FloorCode = request.ChildValue(3);
    values.RoomNo = request.ChildValue(4);
    values.GuestName = request.ChildValue(5);
    values.CheckInDate = request.ChildValue(6);
    values.CheckInTime = request.ChildValue(7);
    values.CheckOutDate = request.ChildValue(8);
    values.CheckOutTime = request.ChildValue(9);
    values.IsCopy = request.ChildValue(10);
    return values;
}

TRequestDocument ReadRequest(const std::string& text)
{
    return TRequestReader(text).Read();
}

bool ReadBooleanText(const std::string& text)
{
    const std::string t = TrimControls(text);
    std::string_view body = t;
    if (!body.empty() && (body[0] == '+' || body[0] == '-'))
        body.remove_prefix(1);
    // Only decimal forms are numbers ("inf" and "nan" are words, and false).
    const auto digitAt = [&](size_t i) { return i < body.size() && IsDigit(static_cast<unsigned char>(body[i])); };
    if (digitAt(0) || (!body.empty() && body[0] == '.' && digitAt(1))) {
        double value = 0;
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
        if (end == body.data() + body.size()) {
            if (ec == std::errc())
                return value != 0;
            if (ec == std::errc::result_out_of_range)
                return true; // zero is never out of range
        }
    }
    return SameName(t, "true");
}

} // namespace doorlock

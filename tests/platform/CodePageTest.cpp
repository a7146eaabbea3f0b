/*
 * Checks the conversions between UTF-8, UTF-16 and CP936 with bytes written out as escapes, so the
 * results do not depend on the encoding of the source. There are two ways to read UTF-8: the
 * request's way gives up the whole text at a malformed sequence, while the lenient way puts a
 * question mark and goes on. The tables run the same bytes through both and compare the direct
 * conversions with the longer way through UTF-16, so the two paths cannot drift apart.
 */
#include "platform/CodePageUnit.h"

#include <gtest/gtest.h>

namespace doorlock {

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::u16string expected; // empty: the whole request decodes to the empty text
};

// Without this GoogleTest would print the raw bytes of the struct when a case fails.
inline void PrintTo(const Utf8Case& c, std::ostream* os)
{
    *os << c.name;
}

class RequestDecoderTable : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(RequestDecoderTable, DecodesOrGivesEmptyText)
{
    EXPECT_EQ(DecodeRequestUtf8(GetParam().bytes), GetParam().expected);
}

// The faulty rows have good characters around the bad bytes, as in "abc" before a cut-off
// sequence, to show that no part of the text is kept.
INSTANTIATE_TEST_SUITE_P(Cases, RequestDecoderTable,
                         ::testing::Values(Utf8Case{"Ascii", "<a type=\"x\"/>", u"<a type=\"x\"/>"},
                                           Utf8Case{"TwoByte", "\xC3\xA9", u"\u00E9"},
                                           Utf8Case{"ThreeByte", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
                                           Utf8Case{"FourByte", "a\xF0\x9F\x98\x80", u"a\U0001F600"},
                                           Utf8Case{"LoneContinuation", "a\x80z", u""},
                                           Utf8Case{"BadContinuation", "\xE4\x41\xAD", u""},
                                           Utf8Case{"CutOffTwo", "abc\xC3", u""},
                                           Utf8Case{"CutOffThree", "abc\xE4\xB8", u""},
                                           Utf8Case{"InvalidLead", "\xFF", u""}, Utf8Case{"Empty", "", u""}),
                         [](const ::testing::TestParamInfo<Utf8Case>& row) { return std::string(row.param.name); });

// Both UTF-8 policies straight to CP936 over the same bytes. The request's text is also what
// decoding to UTF-16 and converting that gives, and every CP936 text goes to UTF-8 as by way
// of UTF-16.
struct OneStepCase {
    const char* name;
    std::string bytes;
    std::string request; // Utf8RequestToCp936
    std::string lenient; // Utf8ToCp936
};

class OneStepTable : public ::testing::TestWithParam<OneStepCase> {};

TEST_P(OneStepTable, SameTextAsByWayOfUtf16)
{
    const OneStepCase& c = GetParam();
    EXPECT_EQ(Utf8RequestToCp936(c.bytes), c.request);
    EXPECT_EQ(Utf8RequestToCp936(c.bytes), Utf16ToCp936(DecodeRequestUtf8(c.bytes)));
    EXPECT_EQ(Utf8ToCp936(c.bytes), c.lenient);
    // The UTF-8 input is also fed in as if it were CP936, so the two ways must agree on bytes that
    // are not proper CP936 as well.
    for (const std::string& cp936 : {c.bytes, c.request, c.lenient})
        EXPECT_EQ(Cp936ToUtf8(cp936), EncodeUtf8(Cp936ToUtf16(cp936)));
}

// The ways part at the overlong C0 AF: the request's way computes 2F, a slash, while the lenient
// one marks both bytes. Two surrogates of three bytes each join into one character and so give one
// mark. The zero byte is built by length, because a literal would end at it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneStepTable,
    ::testing::Values(OneStepCase{"Ascii", "<a/>", "<a/>", "<a/>"},
                      OneStepCase{"Chinese", "\xE5\x8F\x91\xE5\x8D\xA1", "\xB7\xA2\xBF\xA8", "\xB7\xA2\xBF\xA8"},
                      OneStepCase{"Euro", "\xE2\x82\xAC", "\x80", "\x80"},
                      OneStepCase{"OutsideCp936", "a\xE0\xB8\x81z", "a?z", "a?z"},
                      OneStepCase{"FourByteIsOneMark", "a\xF0\x9F\x98\x80z", "a?z", "a?z"},
                      OneStepCase{"SurrogatePairInThreeBytesEach", "\xED\xA0\x80\xED\xB0\x80", "?", "?"},
                      OneStepCase{"LoneSurrogateAtTheEnd", "a\xED\xA0\x80", "a?", "a?"},
                      OneStepCase{"LoneContinuation", "a\x80z", "", "a?z"},
                      OneStepCase{"CutOffThree", "abc\xE4\xB8", "", "abc??"},
                      OneStepCase{"OverlongTwoByte", "\xC0\xAF", "/", "??"},
                      OneStepCase{"FourByteBeyondUnicode", "\xF5\x80\x80\x80", "", "????"},
                      OneStepCase{"FourByteInsideTheBasicPlane", "\xF0\x80\x80\x80", "", std::string(1, '\0')},
                      OneStepCase{"Empty", "", "", ""}),
    [](const ::testing::TestParamInfo<OneStepCase>& row) { return std::string(row.param.name); });

TEST(CodePage, Cp936HoldsChineseAndEuroAndMarksTheRest)
{
    EXPECT_EQ(Utf16ToCp936(u"\u4E2D"), "\xD6\xD0");
    EXPECT_EQ(Utf16ToCp936(u"\u20AC"), "\x80");
    // Outside CP936: a Thai letter, an emoji (one "?" for the pair) and a lone surrogate.
    EXPECT_EQ(Utf16ToCp936(u"a\u0E01b\U0001F600c"), "a?b?c");
    EXPECT_EQ(Utf16ToCp936(std::u16string(u"x") + char16_t(0xD800)), "x?");
    EXPECT_EQ(Cp936ToUtf16("\xD6\xD0\xCE\xC4"), u"\u4E2D\u6587");
}

TEST(CodePage, ReplyEncoderAndRoundTrips)
{
    EXPECT_EQ(EncodeUtf8(u"A\u00E9\u4E2D"), "A\xC3\xA9\xE4\xB8\xAD");
    const std::string utf8 = "\xE5\x8F\x91\xE5\x8D\xA1\xE6\x88\x90\xE5\x8A\x9F"; // 发卡成功
    // The way back gives the same bytes because these characters all exist in CP936; a character
    // outside it would return as a question mark.
    EXPECT_EQ(Cp936ToUtf8(Utf8ToCp936(utf8)), utf8);
    EXPECT_EQ(Utf8ToCp936(utf8), "\xB7\xA2\xBF\xA8\xB3\xC9\xB9\xA6");
}

} // namespace

} // namespace doorlock

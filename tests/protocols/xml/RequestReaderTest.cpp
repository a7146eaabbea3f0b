// The request reader on CP936 text: the request element, its type, its child nodes and
// their value texts, and one exact message for every kind of malformed markup.
#include "platform/ExceptionsUnit.h"
#include "protocols/xml/RequestReaderUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace doorlock {

namespace {

using K = TXmlNodeKind;

// Holds one child node in a comparable, printable form: the test copies each child's Kind, Name
// and Value into it, so whole child lists can be checked at once.
struct Child {
    K kind;
    std::string name;
    std::string value;
    // Member-wise equality lets two vectors of Child be compared directly, so a missing, extra or
    // reordered child fails as surely as a wrong value.
    bool operator==(const Child&) const = default;
};

// GoogleTest prints a failed comparison through this operator. PrintToString quotes the value and
// escapes unprintable bytes, so CP936 bytes, a NUL or trailing blanks stay visible in the message.
std::ostream& operator<<(std::ostream& os, const Child& c)
{
    return os << static_cast<int>(c.kind) << ":" << c.name << "=" << testing::PrintToString(c.value);
}

// One input and what must come out of it. The type is expected with its references resolved and
// its ends trimmed, and is empty when the request element has no such attribute; the children
// stand in document order.
struct ReadCase {
    std::string name;
    std::string xml;
    std::string type;
    std::vector<Child> children;
};

// GoogleTest finds this by argument-dependent lookup and shows just the row's name, which keeps
// long markup such as the 20000-level document out of its output.
inline void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Builds markup too long to write out in a row: "ab" with n of 3 gives "ababab", and n of 0 gives
// an empty text.
std::string Repeat(const std::string& s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

class ReaderTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderTable, TypeAndChildren)
{
    const ReadCase& c = GetParam();
    const TRequestDocument doc = ReadRequest(c.xml);
    EXPECT_EQ(doc.Type, c.type);
    std::vector<Child> children;
    // Values are copied untouched, so a row must spell out every blank it expects, as " 2 " in
    // BlankRunsAreNoChildren.
    for (const auto& child : doc.Children)
        children.push_back({child.Kind, child.Name, child.Value});
    EXPECT_EQ(children, c.children);
}

// Text before the first child node is not listed ("own text"), while a later run becomes a Text
// child unless it is blank. An element's value joins its own text and CDATA but skips deeper
// elements and blank runs: "x", "y " and " z " give "xy  z ". Numeric references up to 254 become
// one byte and larger ones stay as written; 4294967361 is 2^32 + 65, so a 32-bit wrap would
// wrongly give "A". The value with a NUL needs its explicit length of 6, since a plain literal
// would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderTable,
    ::testing::Values(
        ReadCase{"BareRequestElement", "<R type=\"ReadCard\"/>", "ReadCard", {}},
        ReadCase{"PrologueIsSkipped",
                 "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<!-- c --><?pi x?>"
                 "<!DOCTYPE R [<!ENTITY e \"v>\"> <!-- ]> --> <?p ]>?> ]>\n<R type=\"x\">&e;</R>",
                 "x",
                 {}},
        ReadCase{"FurtherTopLevelElementsIgnored",
                 "<R type=\"a\"><c>1</c></R><S type=\"b\"><d>2</d></S><!-- end -->",
                 "a",
                 {{K::Element, "c", "1"}}},
        ReadCase{"TopLevelTextIgnored", "junk <R type=\"a\"/> more", "a", {}},
        ReadCase{"TypeNameInAnyCase", "<R TyPe=\"x\"/>", "x", {}},
        ReadCase{"FirstTypeAttributeCounts", "<R type=\"a\" TYPE=\"b\"/>", "a", {}},
        ReadCase{"TypeInSingleQuotesWithOtherAttributes", "<R id = '7'\n type='ReadCard' x=\"'\"/>", "ReadCard", {}},
        ReadCase{"TypeResolvedThenTrimmed", "<R type=\"&#9; Read&amp;Card&#32;&#10;\x01\"/>", "Read&Card", {}},
        ReadCase{"TypeMissing", "<R kind=\"ReadCard\"><c type=\"ReadCard\"/></R>", "", {{K::Element, "c", ""}}},
        ReadCase{"EveryKindOfChild",
                 "<R>own text<a>1</a><!--c--><![CDATA[<d>&amp;]]><?p  data ?>tail</R>",
                 "",
                 {{K::Element, "a", "1"},
                  {K::Comment, "", "c"},
                  {K::CData, "", "<d>&amp;"},
                  {K::ProcessingInstruction, "p", "data "},
                  {K::Text, "", "tail"}}},
        ReadCase{"BlankRunsAreNoChildren",
                 "<R>\r\n  <a>1</a>\r\n\t<b> 2 </b>\n</R>",
                 "",
                 {{K::Element, "a", "1"}, {K::Element, "b", " 2 "}}},
        ReadCase{"TextBetweenChildrenIsAChild",
                 "<R><a/> x <b/>&amp;</R>",
                 "",
                 {{K::Element, "a", ""}, {K::Text, "", " x "}, {K::Element, "b", ""}, {K::Text, "", "&"}}},
        ReadCase{"BlankOnlyValuesAreEmpty",
                 "<R><a>   </a><b>\t\r\n</b><c/></R>",
                 "",
                 {{K::Element, "a", ""}, {K::Element, "b", ""}, {K::Element, "c", ""}}},
        ReadCase{"ElementValueIsItsOwnCharacterData",
                 "<R><a>x<b>deep</b>y <![CDATA[ z ]]>\n  <!-- no --></a><e><f>only deeper</f></e></R>",
                 "",
                 {{K::Element, "a", "xy  z "}, {K::Element, "e", ""}}},
        ReadCase{"ResolvedReferences",
                 "<R><a>&amp;&lt;&gt;&apos;&quot;</a><b>&#65;&#x42;&#0067;&#254;&#0;.</b></R>",
                 "",
                 {{K::Element, "a", "&<>'\""}, {K::Element, "b", std::string("ABC\xFE\0.", 6)}}},
        ReadCase{"ReferencesLeftAsWritten",
                 "<R><c>&#255;&#x100;&#8364;&nbsp;&x;&#X41;&#;&#x;&#65 & alone &amp &AMP;</c></R>",
                 "",
                 {{K::Element, "c", "&#255;&#x100;&#8364;&nbsp;&x;&#X41;&#;&#x;&#65 & alone &amp &AMP;"}}},
        // Numbers that wrap around to a small one in 32 or 64 bits are still 255 or more.
        ReadCase{"HugeReferencesLeftAsWritten",
                 "<R><c>&#4294967361;&#x10000000041;&#18446744073709551681;</c></R>",
                 "",
                 {{K::Element, "c", "&#4294967361;&#x10000000041;&#18446744073709551681;"}}},
        ReadCase{"EndTagsMatchInAnyCase", "<Req type=\"a\"><Name>x</NAME ></rEQ>", "a", {{K::Element, "Name", "x"}}},
        ReadCase{"DoubleByteNamesAndValues",
                 Gbk("<请求 type=\"a\"><房间>三楼</房间></请求>"),
                 "a",
                 {{K::Element, Gbk("房间"), Gbk("三楼")}}},
        // The trail byte of a double-byte character can be "]": it never ends a CDATA section.
        ReadCase{"TrailByteBracketInCdata", "<R><![CDATA[\x81]]>x]]></R>", "", {{K::CData, "", "\x81]]>x"}}},
        ReadCase{"DeepNestingCostsNoStack",
                 "<R type=\"a\">" + Repeat("<a>", 20000) + Repeat("</a>", 20000) + "</R>",
                 "a",
                 {{K::Element, "a", ""}}}),
    RowName);

// The message is compared whole, including the byte offset at its end, so rewording an error or
// moving its reported position breaks the row.
struct MalformedCase {
    std::string name;
    std::string xml;
    std::string message;
};

inline void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name;
}

class MalformedTable : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTable, ThrowsWithItsMessage)
{
    const MalformedCase& c = GetParam();
    // A try block rather than EXPECT_THROW, because the text of the error matters as well as its
    // type. An exception of a type not derived from Exception passes the handler and GoogleTest
    // reports it as a failure.
    try {
        ReadRequest(c.xml);
        // Reached only if the reader accepted the markup. The cut to 80 bytes keeps the row with
        // 5461 open tags from flooding the output.
        FAIL() << "no error for " << c.xml.substr(0, 80);
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Offsets count bytes from 0 and point at the start of the offending markup, or of the attribute
// if the fault lies in one. In Unclosed the request's start tag takes bytes 0 to 11, so the open
// child is at 12. NestedLeftOpen names the innermost element: 5461 tags of 3 bytes put the last at
// 5460 * 3 = 16380. Names match in any letter case, but a trail byte is no letter, so "A" and "a"
// after 0x81 stay different. Those literals are split because a hex escape would otherwise swallow
// the letter that follows.
INSTANTIATE_TEST_SUITE_P(
    Documents, MalformedTable,
    ::testing::Values(
        MalformedCase{"Empty", "", "No root element found in xml"},
        MalformedCase{"NotXml", "IssueCard", "No root element found in xml"},
        MalformedCase{"OnlyPrologue", "<?xml version=\"1.0\"?><!-- x --><!DOCTYPE R>", "No root element found in xml"},
        MalformedCase{"Unclosed", "<R type=\"a\"><a>", "Element <a> is not closed (byte 12)"},
        MalformedCase{"ClosedRootThenUnclosed", "<R/><S>", "Element <S> is not closed (byte 4)"},
        MalformedCase{"NestedLeftOpen", Repeat("<a>", 5461), "Element <a> is not closed (byte 16380)"},
        MalformedCase{"MismatchedEndTag", "<R><a></R>", "End tag </R> does not match start tag <a> (byte 6)"},
        MalformedCase{"EndTagWithoutStart", "</R>", "End tag </R> without a start tag (byte 0)"},
        MalformedCase{"EndTagWithAttribute", "<R></R x>", "End tag </R> is not closed (byte 3)"},
        MalformedCase{"EndTagWithoutName", "<R></>", "End tag without a name (byte 3)"},
        // Both characters start with byte 0x81; their trail bytes are "A" and "a".
        MalformedCase{"DoubleByteNamesDifferInATrailByte",
                      "<\x81"
                      "A></\x81"
                      "a>",
                      "End tag </\x81"
                      "a> does not match start tag <\x81"
                      "A> (byte 4)"},
        MalformedCase{"StartTagUnclosed", "<R type=\"a\"", "Start tag <R> is not closed (byte 0)"},
        MalformedCase{"UnquotedAttribute", "<R type=ReadCard/>", "Value of attribute 'type' is not in quotes (byte 3)"},
        MalformedCase{"AttributeWithoutValue", "<R type/>", "Attribute 'type' without a value (byte 3)"},
        MalformedCase{"AttributeValueUnclosed", "<R type=\"a/>", "Value of attribute 'type' is not closed (byte 3)"},
        MalformedCase{"LessThanInAttributeValue", "<R type=\"a<b\"/>",
                      "'<' inside the value of attribute 'type' (byte 3)"},
        MalformedCase{"AttributesWithoutBlankBetween", "<R a=\"1\"b=\"2\"/>",
                      "Unexpected character in start tag <R> (byte 8)"},
        MalformedCase{"BadCharacterInStartTag", "<R $/>", "Unexpected character in start tag <R> (byte 3)"},
        MalformedCase{"StrayLessThan", "<R>a < b</R>", "'<' that starts no markup (byte 5)"},
        MalformedCase{"LessThanAtTheEnd", "<R/><", "'<' that starts no markup (byte 4)"},
        MalformedCase{"CommentUnclosed", "<R><!-- x</R>", "Comment is not closed (byte 3)"},
        MalformedCase{"CdataUnclosed", "<R><![CDATA[x</R>", "CDATA section is not closed (byte 3)"},
        MalformedCase{"CdataAtTopLevel", "<![CDATA[x]]><R/>", "CDATA section outside an element (byte 0)"},
        MalformedCase{"ProcessingInstructionUnclosed", "<R><?pi x</R>",
                      "Processing instruction is not closed (byte 3)"},
        MalformedCase{"ProcessingInstructionWithoutTarget", "<R><? x?></R>",
                      "Processing instruction without a target (byte 3)"},
        MalformedCase{"ProcessingInstructionTargetRunsOn", "<R><?pi$?></R>",
                      "Processing instruction target not followed by a blank (byte 3)"},
        MalformedCase{"DocumentTypeUnclosed", "<!DOCTYPE R [ <!ENTITY e \"x\"> <R/>",
                      "Document type declaration is not closed (byte 0)"},
        MalformedCase{"DocumentTypeInsideElement", "<R><!DOCTYPE x></R>",
                      "Document type declaration inside an element (byte 3)"},
        MalformedCase{"OtherDeclaration", "<R><!ELEMENT x ANY></R>", "Unknown markup declaration (byte 3)"}),
    RowName);

// Child indexes start at 0. An element without content still counts as a child and gives an empty
// text, which differs from an index past the end.
TEST(RequestDocument, ChildValueOutsideTheChildrenThrows)
{
    const TRequestDocument doc = ReadRequest("<R><a>x</a><b/></R>");
    EXPECT_EQ(doc.ChildValue(0), "x");
    EXPECT_EQ(doc.ChildValue(1), "");
    // With two children, index 2 equals the count and is the first one out of range, so this
    // catches an off-by-one in the bounds check.
    EXPECT_THROW(doc.ChildValue(2), EListError);
    EXPECT_EQ(doc.Name, "R");
}

// The text is passed on unchanged, with its blanks and line ends, so the rows also cover the
// trimming.
struct BooleanCase {
    std::string text;
    bool value;
};

// These rows have no name, so the text itself identifies a failing one; it is printed quoted and
// escaped, which makes the empty text and "\r\n" readable.
inline void PrintTo(const BooleanCase& c, std::ostream* os)
{
    *os << testing::PrintToString(c.text);
}

class BooleanTable : public ::testing::TestWithParam<BooleanCase> {};

TEST_P(BooleanTable, ReadsAsTheCopyFlag)
{
    EXPECT_EQ(ReadBooleanText(GetParam().text), GetParam().value);
}

// True is the word in any letter case or a complete number other than zero, with blanks around it
// ignored. "1e999" is too large for a double yet still counts as not zero, while "inf" and "nan"
// are refused although C's strtod would take them. Trailing characters spoil both forms, as in
// "1x" and "truex". In the last row 0xD5 is "U" (0x55) with the top bit set, so a case-blind
// comparison that drops that bit would wrongly read "true".
INSTANTIATE_TEST_SUITE_P(Texts, BooleanTable,
                         ::testing::Values(BooleanCase{"1", true}, BooleanCase{"true", true}, BooleanCase{"TRUE", true},
                                           BooleanCase{"tRuE", true}, BooleanCase{" true\r\n", true},
                                           BooleanCase{"-1", true}, BooleanCase{"2.5", true}, BooleanCase{".5", true},
                                           BooleanCase{"1e999", true}, BooleanCase{"+3", true}, BooleanCase{"0", false},
                                           BooleanCase{"00", false}, BooleanCase{"0.0", false},
                                           BooleanCase{"-0", false}, BooleanCase{"0e5", false},
                                           BooleanCase{"false", false}, BooleanCase{"FALSE", false},
                                           BooleanCase{"yes", false}, BooleanCase{"", false}, BooleanCase{"inf", false},
                                           BooleanCase{"nan", false}, BooleanCase{"1x", false},
                                           BooleanCase{"truex", false}, BooleanCase{"t", false},
                                           BooleanCase{".", false}, BooleanCase{"-", false},
                                           BooleanCase{"tr\xD5"
                                                       "e",
                                                       false}));

} // namespace

} // namespace doorlock

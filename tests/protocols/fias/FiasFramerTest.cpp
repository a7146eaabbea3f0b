// The framer and the record parser: frames split and joined over reads, junk, the limit,
// broken records; the code page on the wire; the settings keys.
#include "platform/ExceptionsUnit.h"
#include "protocols/fias/FiasCodePageUnit.h"
#include "protocols/fias/FiasFramerUnit.h"
#include "protocols/fias/FiasRecordUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace doorlock {
namespace {

// One-character strings, so that the tables can join them with "+". They stay above the tables
// because the globals of one source file are initialised in order.
const std::string S(1, FiasStx), E(1, FiasEtx);

// Events as short texts: "R:<record>", "J:<count>", "L:<count>", "A:<count>".
std::vector<std::string> Feed(TFiasFramer& framer, const std::vector<std::string>& reads)
{
    // The events of all reads go into one list while the framer keeps its state between them. A
    // frame cut over several reads therefore shows as one record.
    std::vector<std::string> seen;
    for (const std::string& read : reads)
        for (const TFiasFrameEvent& e : framer.Feed(read)) {
            switch (e.Kind) {
            case TFiasFrameEvent::TKind::Record: seen.push_back("R:" + e.Bytes); break;
            case TFiasFrameEvent::TKind::Junk: seen.push_back("J:" + std::to_string(e.Count)); break;
            case TFiasFrameEvent::TKind::TooLong: seen.push_back("L:" + std::to_string(e.Count)); break;
            case TFiasFrameEvent::TKind::Abandoned: seen.push_back("A:" + std::to_string(e.Count)); break;
            }
        }
    return seen;
}

struct FramerCase {
    const char* name;
    std::vector<std::string> reads;
    size_t limit;
    std::vector<std::string> events;
};

class FramerTable : public ::testing::TestWithParam<FramerCase> {};

TEST_P(FramerTable, GivesTheRecordsAndReportsTheRest)
{
    // The limit counts the bytes between the two marks: with 10, ten bytes are a record and eleven
    // are reported as too long.
    TFiasFramer framer(GetParam().limit);
    EXPECT_EQ(Feed(framer, GetParam().reads), GetParam().events);
}

const std::string Long10000(10000, 'x');

// Counts leave out the STX and ETX of a frame, but an ETX outside a frame counts as junk. An STX
// inside a frame ends it and opens the next one: "KR|RN1" gives A:6 and the LA record after it is
// still read. An over-long frame is reported once with its full length, 10000 even when it comes
// in two reads, so bytes past the limit are counted as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramerTable,
    ::testing::ValuesIn(std::vector<FramerCase>{
        {"OneFrame", {S + "LS|DA250314|" + E}, 100, {"R:LS|DA250314|"}},
        {"TwoInOneRead", {S + "LA|" + E + S + "KR|RN1|" + E}, 100, {"R:LA|", "R:KR|RN1|"}},
        {"SplitByteByByte", {S, "L", "S", "|", E}, 100, {"R:LS|"}},
        {"SplitAcrossReadsWithNext", {S + "KR|RN04", "12|" + E + S + "LA", "|" + E}, 100, {"R:KR|RN0412|", "R:LA|"}},
        {"JunkBeforeBetweenAfter",
         {"ab" + S + "LA|" + E + "\r\n" + S + "LS|" + E + "z"},
         100,
         {"J:2", "R:LA|", "J:2", "R:LS|", "J:1"}},
        {"EtxOutsideFrameIsJunk", {E + S + "LA|" + E}, 100, {"J:1", "R:LA|"}},
        {"MissingEtxAbandonedByNextStx", {S + "KR|RN1", S + "LA|" + E}, 100, {"A:6", "R:LA|"}},
        {"AtTheLimit", {S + std::string(10, 'y') + E}, 10, {"R:" + std::string(10, 'y')}},
        {"OneOverTheLimit", {S + std::string(11, 'y') + E + S + "LA|" + E}, 10, {"L:11", "R:LA|"}},
        {"TenThousandInPieces", {S + Long10000.substr(0, 3000), Long10000.substr(3000) + E}, 2000, {"L:10000"}},
        {"OverLongCutByStx", {S + std::string(30, 'y') + S + "LA|" + E}, 10, {"L:30", "R:LA|"}},
        {"EmptyFrame", {S + E}, 10, {"R:"}},
    }),
    RowName);

TEST(FiasFramer, ResetForgetsTheUnfinishedFrame)
{
    TFiasFramer framer(100);
    Feed(framer, {S + "KR|RN04"});
    // "KR|RN04" has seven bytes; the STX is not counted.
    EXPECT_EQ(framer.Reset(), 7u);
    // After the reset the rest of the old frame has no STX, so "12|" and its ETX are four junk
    // bytes, and the next frame is read as usual.
    EXPECT_EQ(Feed(framer, {"12|" + E + S + "LA|" + E}), (std::vector<std::string>{"J:4", "R:LA|"}));
}

struct ParseCase {
    const char* name;
    std::string text;
    TFiasParseStatus status;
    size_t offset;
    std::string fields; // "id=value;" for each field, when Ok
};

// Fields are listed in the order they are held, and a repeated id appears twice, so the text shows
// lost, merged or reordered fields.
std::string FieldsText(const TFiasRecord& record)
{
    std::string text = record.Type + ":";
    for (const auto& [id, value] : record.Fields)
        text += id + "=" + value + ";";
    return text;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ReadsOrNamesTheFault)
{
    const TFiasParse parse = ParseFiasRecord(GetParam().text);
    EXPECT_EQ(parse.Status, GetParam().status) << FiasParseStatusText(parse.Status);
    EXPECT_EQ(parse.Offset, GetParam().offset);
    // For a broken text only the status and the offset are compared; what the record then holds is
    // left open.
    if (GetParam().status == TFiasParseStatus::Ok) {
        EXPECT_EQ(FieldsText(parse.Record), GetParam().fields);
    }
}

using P = TFiasParseStatus;
// The first two characters of a field are its id and the rest is the value, blanks and leading
// zeros included. The offset depends on the fault. A missing separator points to the end of the
// text, 9 for "KR|RN0412". A bad id points to the start of its field, 3 for "KR|R-1|" although the
// "-" is at 4. A control character points to itself, 5 for "KR|RN\x01|".
INSTANTIATE_TEST_SUITE_P(Cases, ParseTable,
                         ::testing::ValuesIn(std::vector<ParseCase>{
                             {"TypeOnly", "LA|", P::Ok, 0, "LA:"},
                             {"KeyRequest", "KR|RN0412|KTN|G#70311|", P::Ok, 0, "KR:RN=0412;KT=N;G#=70311;"},
                             {"ValuesKeepBlanksAndZeros", "KR|KO 0 |RN 007|GN|", P::Ok, 0, "KR:KO= 0 ;RN= 007;GN=;"},
                             {"DollarAndDigitIds", "KR|$2track|A0x|+1y|", P::Ok, 0, "KR:$2=track;A0=x;+1=y;"},
                             {"RepeatedIdKeptTwice", "KR|RN1|RN2|", P::Ok, 0, "KR:RN=1;RN=2;"},
                             {"HighBytesAreText", "KR|GN\xC0\xEE\xCB\xC4|", P::Ok, 0, "KR:GN=\xC0\xEE\xCB\xC4;"},
                             {"Empty", "", P::Empty, 0, ""},
                             {"TypeWithoutSeparator", "LS", P::MissingSeparator, 2, ""},
                             {"OneCharacterType", "L|", P::BadType, 0, ""},
                             {"LongType", "KRX|RN1|", P::BadType, 0, ""},
                             {"LowerCaseType", "kr|RN1|", P::BadType, 0, ""},
                             {"FieldWithoutSeparator", "KR|RN0412", P::MissingSeparator, 9, ""},
                             {"FieldShorterThanId", "KR|R|", P::BadFieldId, 3, ""},
                             {"EmptyFieldBetweenSeparators", "KR|RN1||", P::BadFieldId, 7, ""},
                             {"BadIdCharacter", "KR|R-1|", P::BadFieldId, 3, ""},
                             {"ControlCharacter", "KR|RN\x01|", P::ControlCharacter, 5, ""},
                             {"DeleteCharacter", "KR|RN1\x7F|", P::ControlCharacter, 6, ""},
                             {"StxInside", "KR|RN\x02|", P::ControlCharacter, 5, ""},
                         }),
                         RowName);

TEST(FiasRecord, BuildsWhatItParses)
{
    TFiasRecord record;
    record.Type = "KA";
    // Fields are written in the order they were added.
    record.Add("AS", "OK").Add("CT", "Key issued").Add("KC", "1").Add("WS", "FO1").Add("G#", "70311");
    const std::string text = BuildFiasRecord(record);
    EXPECT_EQ(text, "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|");
    EXPECT_EQ(FieldsText(ParseFiasRecord(text).Record), FieldsText(record));
    // An absent field gives the same empty value as a field with nothing in it, such as "GN|"; Has
    // tells the two apart.
    EXPECT_EQ(record.Value("XX"), "");
    EXPECT_FALSE(record.Has("XX"));
}

TEST(FiasRecord, SafeValueBlanksWhatAValueCannotCarry)
{
    // The literal is split because "\x01c" would be read as one hex escape. The separator, 0x01
    // and 0x7F each become one blank, so the length stays the same.
    EXPECT_EQ(FiasSafeValue("a|b\x01"
                            "c\x7F"),
              "a b c ");
    // CP936 characters whose second byte is 0x7C (東, 陳志瑋) stay whole; a lone lead byte at
    // the end is no character and is left alone.
    EXPECT_EQ(FiasSafeValue("\x96\x7C|\xEA\x90\xD6\xBE\xAC\x7C|\x96"), "\x96\x7C \xEA\x90\xD6\xBE\xAC\x7C \x96");
}

struct CodePageCase {
    const char* name;
    const char* codePage;
    std::string wire;
    std::string text; // CP936, UTF-8 literal here
    // Characters, not bytes: "GN李四|" counts 5, though it takes 7 bytes in CP936 and 9 in UTF-8.
    size_t characters;
    std::string back; // the wire after a round trip
};

class CodePageTable : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(CodePageTable, ConvertsBothWays)
{
    const CodePageCase& c = GetParam();
    TFiasCodePage codePage(c.codePage);
    const TFiasCodePage::TDecoded decoded = codePage.Decode(c.wire);
    EXPECT_EQ(decoded.Text, Gbk(c.text));
    EXPECT_EQ(decoded.Characters, c.characters);
    EXPECT_EQ(codePage.Encode(decoded.Text), c.back);
}

// Bytes that make no character become "?" and count as one: the half pair in "GN\xC0" gives three
// characters. What was lost does not return, so in those rows the text sent back differs from the
// wire. The literal with 0xFF is split because "\xFFB" would be a single escape.
INSTANTIATE_TEST_SUITE_P(Cases, CodePageTable,
                         ::testing::ValuesIn(std::vector<CodePageCase>{
                             {"Cp936Name", "CP936", "GN\xC0\xEE\xCB\xC4|", "GN李四|", 5, "GN\xC0\xEE\xCB\xC4|"},
                             {"Utf8Name", "UTF-8", "GN\xE6\x9D\x8E\xE5\x9B\x9B|", "GN李四|", 5,
                              "GN\xE6\x9D\x8E\xE5\x9B\x9B|"},
                             {"Latin1Name", "ISO-8859-1", "GNJos\xE9|", "GNJosé|", 7, "GNJos\xE9|"},
                             {"Cp936BrokenPair", "CP936", "GN\xC0", "GN?", 3, "GN?"},
                             {"Utf8InvalidByte", "UTF-8",
                              "A\xFF"
                              "B",
                              "A?B", 3, "A?B"},
                         }),
                         RowName);

struct RecordDecodeCase {
    const char* name;
    const char* codePage;
    std::string wire;
    std::string fields; // "id=value;" each, values in CP936 (UTF-8 literal here); or the status
    // False when the wire held bytes that are no character of its code page and were replaced by
    // "?".
    bool clean = true;
};

class RecordDecodeTable : public ::testing::TestWithParam<RecordDecodeCase> {};

TEST_P(RecordDecodeTable, SplitsOnlyAfterDecodingTheWholeRecord)
{
    const RecordDecodeCase& c = GetParam();
    TFiasCodePage codePage(c.codePage);
    const TFiasCodePage::TDecodedRecord decoded = codePage.DecodeRecord(c.wire);
    // Starts as the status text and is replaced when the record is good, so a broken row is
    // compared with the name of its fault.
    std::string fields = FiasParseStatusText(decoded.Parse.Status);
    if (decoded.Parse.Status == TFiasParseStatus::Ok) {
        fields = decoded.Parse.Record.Type + ":";
        for (const auto& [id, value] : decoded.Parse.Record.Fields)
            fields += id + "=" + value + ";";
    }
    EXPECT_EQ(fields, Gbk(c.fields));
    EXPECT_EQ(decoded.Clean, c.clean);
    // The answer side: a record built from the values is encoded whole and reads back the same.
    if (decoded.Parse.Status == TFiasParseStatus::Ok && c.clean) {
        // A "?" put in for a bad byte cannot turn back into that byte, so only clean records are
        // compared with the wire.
        EXPECT_EQ(codePage.Encode(BuildFiasRecord(decoded.Parse.Record)), c.wire);
    }
}

// 東 is 96 7C in CP936, and 7C is also the separator. Cutting the raw bytes at each 7C would end GN
// after 96 and leave an empty field behind it. Converting first is not enough by itself: 瑋 has no
// 7C in UTF-8 but is AC 7C in CP936. The BIG5 row has the same clash in another code page, and its
// value comes out in CP936.
INSTANTIATE_TEST_SUITE_P(Cases, RecordDecodeTable,
                         ::testing::ValuesIn(std::vector<RecordDecodeCase>{
                             {"TrailByte7CBeforeRoom", "CP936", "KR|GN\x96\x7C|RN0412|", "KR:GN=東;RN=0412;"},
                             {"ThreeCharacters", "CP936", "KR|GN\xEA\x90\xD6\xBE\xAC\x7C|KC1|", "KR:GN=陳志瑋;KC=1;"},
                             {"TrailByte7CLast", "CP936", "KZ|GN\x83\x7C|", "KZ:GN=億;"},
                             {"Utf8Wire", "UTF-8", "KR|GN\xE7\x91\x8B|RN1|", "KR:GN=瑋;RN=1;"},
                             {"Big5TrailByte7C", "BIG5", "KR|GN\xA5\x7C|RN1|", "KR:GN=四;RN=1;"},
                             {"NotCp936", "CP936", "KR|GN\xFF|KC1|WSFO1|", "KR:GN=?;KC=1;WS=FO1;", false},
                             {"BrokenRecord", "CP936", "KR|G", "field without its |"},
                         }),
                         RowName);

TEST(FiasCodePage, CharacterTheWireCannotHoldBecomesQuestionMark)
{
    TFiasCodePage latin1("ISO-8859-1");
    // ISO-8859-1 has é as E9 but no 李, so the two bytes of that character become a single "?" and
    // the text around it is kept.
    EXPECT_EQ(latin1.Encode(Gbk("GN李é|")), "GN?\xE9|");
}

TEST(FiasCodePage, UnknownCodePageFailsAtOnce)
{
    // The constructor itself throws, so a wrong name in the settings shows before any record is
    // converted.
    EXPECT_THROW(TFiasCodePage("NO-SUCH-CODEPAGE"), Exception);
}

// The encoders of the settings as "KC=local" or "KC=HOST:PORT", in order.
} // namespace
} // namespace doorlock

#include "ProfileFileUnit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace doorlock {

namespace {

TEST(ProfileRead, MatchesNamesWithoutCaseAndTrimsValues)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "; comment=1\r\n[SysOption]\r\n  doorlockportno = 9000  \r\nPassword=\r\n"
                         "Quoted=\"a b\"\r\nnoequals\r\n[other]\r\nDoorlockPortNo=1\r\n");
    EXPECT_EQ(ReadProfileString(file, "sysoption", "DOORLOCKPORTNO"), "9000");
    EXPECT_EQ(ReadProfileString(file, "SysOption", "Password"), "");
    EXPECT_EQ(ReadProfileString(file, "SysOption", "Quoted"), "a b");
    EXPECT_EQ(ReadProfileString(file, "SysOption", "Missing"), std::nullopt);
    EXPECT_EQ(ReadProfileString(file, "Nowhere", "Password"), std::nullopt);
    EXPECT_EQ(ReadProfileString(dir.File("none.ini"), "SysOption", "Password"), std::nullopt);
}

TEST(ProfileRead, SurvivesMalformedContent)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    std::string junk = "[Other\n\x01\x02\xFF=\xFE\nkey\n=novalue\n[SysOption]\nDoorlockPortNo=";
    junk += std::string(100000, '9');
    junk += std::string("\0\0\n", 3);
    WriteFileBytes(file, junk);
    const auto value = ReadProfileString(file, "SysOption", "DoorlockPortNo");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), 100002u);
    // A header without "]" still opens its section.
    WriteFileBytes(file, "[Doorlock\nPortName=COM2");
    EXPECT_EQ(ReadProfileString(file, "Doorlock", "PortName"), "COM2");
}

struct WriteCase {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
};

inline void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProfileWriteTable : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWriteTable, ChangesOneKeyAndKeepsEveryOtherByte)
{
    const WriteCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    if (!c.before.empty())
        WriteFileBytes(file, c.before);
    ASSERT_TRUE(WriteProfileString(file, c.section, c.key, c.value));
    EXPECT_EQ(ReadFileBytes(file), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileWriteTable,
    ::testing::Values(
        WriteCase{"NewFile", "", "SysOption", "Password", "x", "[SysOption]\r\nPassword=x\r\n"},
        WriteCase{"ReplaceCrLf", "; keep me\r\n[A]\r\nK=1\r\nOther=2\r\n[B]\r\nK=3\r\n", "a", "k", "9",
                  "; keep me\r\n[A]\r\nk=9\r\nOther=2\r\n[B]\r\nK=3\r\n"},
        WriteCase{"ReplaceLf", "[A]\nK=1\nUnknown=z\n", "A", "K", "2", "[A]\nK=2\nUnknown=z\n"},
        WriteCase{"AddToSectionBeforeBlankLine", "[A]\r\nK=1\r\n\r\n[B]\r\nX=1\r\n", "A", "New", "v",
                  "[A]\r\nK=1\r\nNew=v\r\n\r\n[B]\r\nX=1\r\n"},
        WriteCase{"AddSectionAfterLastLineWithoutEnd", "[A]\nK=1", "B", "X", "2", "[A]\nK=1\n[B]\nX=2\n"},
        WriteCase{"AddToLastSectionWithoutEnd", "[A]\r\nK=1", "A", "Y", "2", "[A]\r\nK=1\r\nY=2\r\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& row) { return std::string(row.param.name); });

TEST(ProfileWrite, FailsWhenTheFileCannotBeWritten)
{
    TempDir dir;
    // A directory that does not exist and a file marked read-only.
    EXPECT_FALSE(WriteProfileString(dir.File("missing/Option.ini"), "A", "K", "1"));
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "[A]\r\nK=1\r\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    EXPECT_FALSE(WriteProfileString(file, "A", "K", "2"));
    EXPECT_EQ(ReadFileBytes(file), "[A]\r\nK=1\r\n");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Dir()), {}), 1);
}

} // namespace

} // namespace doorlock

// The password prompt's check and the change, without any window.
#include "ui/logic/PasswordLogicUnit.h"
#include "tests/support/RowName.h"

#include "platform/ExceptionsUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

namespace doorlock {

namespace {

// These tests pin down how a typed password is trimmed, compared with the stored one and replaced.
// Table rows feed TrimPassword directly, while the remaining tests write a small settings file,
// load it into a TSysOption and pass that object to PasswordAccepted or ChangePassword. A change
// is then checked in the object in memory and in the bytes on disk, because the two can differ
// when saving fails.
struct TrimCase {
    const char* name;
    std::string text;
    std::string trimmed;
};
inline void PrintTo(const TrimCase& c, std::ostream* os)
{
    *os << c.name;
}

class TrimPasswordTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimPasswordTest, RemovesCodesUpTo32AtBothEndsOnly)
{
    EXPECT_EQ(TrimPassword(GetParam().text), GetParam().trimmed);
}

// Literals are split after a hex escape because the escape takes every hex digit that follows, so
// "\x7fAbc" would be read as one oversized character. The zero byte row passes the length 5, since
// without it the string would end at the leading zero and be empty.
INSTANTIATE_TEST_SUITE_P(
    Table, TrimPasswordTest,
    ::testing::Values(TrimCase{"Nothing", "Abc", "Abc"}, TrimCase{"Blanks", "  Abc  ", "Abc"},
                      TrimCase{"TabsAndLineEnds", "\t\r\nAbc\r\n\t", "Abc"},
                      TrimCase{"ControlCharacters", std::string("\x01\x1f") + "Abc" + "\x1f\x02", "Abc"},
                      TrimCase{"InnerBlanksStay", " A b\tc ", "A b\tc"},
                      TrimCase{"DeleteIsNotTrimmed",
                               "\x7f"
                               "Abc\x7f",
                               "\x7f"
                               "Abc\x7f"},
                      TrimCase{"Code33IsNotTrimmed", "!Abc!", "!Abc!"}, TrimCase{"OnlyBlanks", " \t \x01", ""},
                      TrimCase{"Empty", "", ""}, TrimCase{"ChineseKeepsBothBytes", Gbk(" 密码 "), Gbk("密码")},
                      TrimCase{"ZeroByteIsTrimmed", std::string("\0Abc\0", 5), "Abc"}),
    RowName);

// A settings file of its own for each case, the password given in clear as a hand-written
// file would hold it.
class PasswordFileTest : public ::testing::Test {
protected:
    // The variable can supply an initial password, so one left in the session would make the case
    // without any password fail.
    void SetUp() override { ::unsetenv("DOORLOCK_ADMIN_PASSWORD"); }
    // Overwrites the file at path with the given text as it stands. The returned object still
    // names that file, so a later ChangePassword saves over it.
    TSysOption LoadWithPassword(const std::string& stored)
    {
        WriteFileBytes(path, "[SysOption]\r\nPassword=" + stored + "\r\n");
        TSysOption option(path);
        option.Load();
        return option;
    }
    TempDir dir;
    // Must stay declared after dir, whose File() it calls while the members are initialised in
    // order.
    const std::string path = dir.File("Option.ini");
};

struct CheckCase {
    const char* name;
    std::string stored;
    std::string typed;
    bool accepted;
};
inline void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second Test base
// beside the fixture's.
class PasswordAcceptedTest : public PasswordFileTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(PasswordAcceptedTest, TrimsTheTypedTextAndComparesExactly)
{
    const TSysOption option = LoadWithPassword(GetParam().stored);
    EXPECT_EQ(PasswordAccepted(option, GetParam().typed), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PasswordAcceptedTest,
    ::testing::Values(
        CheckCase{"Exact", "Secret", "Secret", true}, CheckCase{"SurroundingBlanks", "Secret", "  Secret  ", true},
        CheckCase{"SurroundingTabs", "Secret", "\tSecret\t", true},
        CheckCase{"SurroundingControlCharacters", "Secret", "\x01\x1bSecret\r\n", true},
        CheckCase{"LetterCase", "Secret", "secret", false}, CheckCase{"InnerBlank", "Secret", "Sec ret", false},
        CheckCase{"Prefix", "Secret", "Secre", false}, CheckCase{"Chinese", Gbk("门锁"), Gbk(" 门锁\t"), true},
        CheckCase{"EmptyPasswordTakesBlanks", "", " \t ", true}, CheckCase{"EmptyPasswordRefusesText", "", "x", false}),
    RowName);

TEST_F(PasswordFileTest, ChangeStoresTheTrimmedTextHashed)
{
    TSysOption option = LoadWithPassword("old");
    ASSERT_EQ(ChangePassword(option, "  New Pass\t", "New Pass  "), ChangeResult::Saved);

    EXPECT_TRUE(PasswordAccepted(option, "New Pass"));
    // CheckPassword is called directly because PasswordAccepted would trim the text first and hide
    // the difference.
    EXPECT_FALSE(option.CheckPassword("  New Pass\t")) << "the untrimmed text was stored";
    EXPECT_FALSE(PasswordAccepted(option, "old"));

    const std::string file = ReadFileBytes(path);
    EXPECT_NE(file.find("Password=$argon2id$"), std::string::npos) << file;
    EXPECT_EQ(file.find("New Pass"), std::string::npos) << "the password reached the file in clear";
    // A second object read from disk shows that the saved hash alone is enough to check the
    // password.
    TSysOption reloaded(path);
    reloaded.Load();
    EXPECT_TRUE(PasswordAccepted(reloaded, "New Pass"));
    EXPECT_FALSE(PasswordAccepted(reloaded, "old"));
}

TEST_F(PasswordFileTest, DifferentTextsStoreNothing)
{
    TSysOption option = LoadWithPassword("old");
    const std::string before = ReadFileBytes(path);

    // The two pairs differ only in letter case and in an inner blank, neither of which trimming
    // removes.
    EXPECT_EQ(ChangePassword(option, "new", "New"), ChangeResult::Mismatch);
    EXPECT_EQ(ChangePassword(option, "new", "ne w"), ChangeResult::Mismatch);

    EXPECT_TRUE(PasswordAccepted(option, "old"));
    EXPECT_EQ(option.Password, "old");
    EXPECT_EQ(ReadFileBytes(path), before);
}

TEST_F(PasswordFileTest, TwoEmptyFieldsAreAccepted)
{
    TSysOption option = LoadWithPassword("old");
    // The single blank trims to nothing, so both fields match and an empty password is stored.
    ASSERT_EQ(ChangePassword(option, "", " "), ChangeResult::Saved);
    EXPECT_TRUE(PasswordAccepted(option, ""));
    EXPECT_TRUE(PasswordAccepted(option, "   "));
    EXPECT_FALSE(PasswordAccepted(option, "old"));
}

TEST_F(PasswordFileTest, FailedSaveKeepsTheNewPasswordInMemory)
{
    TSysOption option = LoadWithPassword("old");
    // The folder does not exist, so saving fails, while the file at path stays available for
    // comparison.
    option.FileName = dir.File("missing") + "/Option.ini";
    try {
        ChangePassword(option, "new", "new");
        FAIL() << "Save did not fail";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + option.FileName);
    }
    // The new password is already in force in memory when the save throws, and it is not rolled
    // back.
    EXPECT_TRUE(PasswordAccepted(option, "new"));
    EXPECT_FALSE(PasswordAccepted(option, "old"));
    EXPECT_EQ(ReadFileBytes(path), "[SysOption]\r\nPassword=old\r\n");
}

TEST_F(PasswordFileTest, WithoutAnyPasswordNothingPassesUntilOneIsSet)
{
    // The Password key is absent here, which differs from an empty value: "Password=" accepts
    // blank input, but no key refuses even that.
    WriteFileBytes(path, "[SysOption]\r\nDoorlockPortNo=0\r\n");
    TSysOption option(path);
    option.Load();
    ASSERT_FALSE(option.PasswordConfigured());
    EXPECT_FALSE(PasswordAccepted(option, ""));

    ASSERT_EQ(ChangePassword(option, "first", "first"), ChangeResult::Saved);
    EXPECT_TRUE(option.PasswordConfigured());
    EXPECT_TRUE(PasswordAccepted(option, "first"));
    EXPECT_NE(ReadFileBytes(path).find("Password=$argon2id$"), std::string::npos);
}

} // namespace

} // namespace doorlock

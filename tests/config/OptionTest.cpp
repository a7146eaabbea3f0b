#include "platform/ExceptionsUnit.h"
#include "config/OptionUnit.h"
#include "platform/ProfileFileUnit.h"
#include "tests/support/RowName.h"
#include "config/SettingsValueUnit.h"
#include "config/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace doorlock {

namespace {

struct IntegerCase {
    const char* name;
    const char* text;
    std::optional<int32_t> expected;
};

inline void PrintTo(const IntegerCase& c, std::ostream* os)
{
    *os << c.name;
}

class SettingsIntegerTable : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(SettingsIntegerTable, ReadsTheValueForms)
{
    EXPECT_EQ(ParseSettingsInteger(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsIntegerTable,
    ::testing::Values(IntegerCase{"Decimal", "8886", 8886}, IntegerCase{"Hex0x", "0x22B6", 8886},
                      IntegerCase{"Hex0X", "0X22b6", 8886}, IntegerCase{"HexDollar", "$22B6", 8886},
                      IntegerCase{"Negative", "-5", -5}, IntegerCase{"Plus", "+5", 5},
                      IntegerCase{"Max", "2147483647", 2147483647}, IntegerCase{"Min", "-2147483648", INT32_MIN},
                      IntegerCase{"TooLarge", "2147483648", std::nullopt}, IntegerCase{"Trailing", "12a", std::nullopt},
                      IntegerCase{"Word", "true", std::nullopt}, IntegerCase{"Empty", "", std::nullopt},
                      IntegerCase{"PrefixOnly", "0x", std::nullopt},
                      IntegerCase{"Huge", "99999999999999999999999", std::nullopt}),
    RowName);

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("DOORLOCK_ADMIN_PASSWORD"); }
    TempDir dir;
    std::string file = dir.File("Option.ini");
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndWritesNothing)
{
    TOption option(file);
    option.Load();
    TSysOption sys(file);
    sys.Load();
    EXPECT_EQ(option.PortName, "COM1");
    EXPECT_EQ(option.DataBasePath, "C:\\\\");
    EXPECT_EQ(option.LockSystemCode, "");
    EXPECT_EQ(sys.DoorlockPortNo, 8886);
    EXPECT_EQ(sys.PolicePortNo, 8885);
    EXPECT_EQ(sys.MemberPortNo, 8883);
    EXPECT_EQ(sys.ScanPortNo, 8881);
    EXPECT_EQ(sys.DelayMinutes, 0);
    EXPECT_EQ(sys.DelayMinutes2, 0);
    EXPECT_FALSE(sys.UseNativeDoorlockDb);
    EXPECT_FALSE(sys.SaveDoorlockRecord);
    EXPECT_EQ(sys.AllowedClients, "127.0.0.1");
    EXPECT_FALSE(sys.PasswordConfigured());
    EXPECT_FALSE(sys.CheckPassword(""));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsTest, ValuesThatCannotBeReadGiveDefaults)
{
    WriteFileBytes(file, "[SysOption]\nDoorlockPortNo=0x22B6\nPolicePortNo=abc\nMemberPortNo=-5\n"
                         "[DoorlockOption]\nUseNativeDoorlockDb=true\nSaveDoorlockRecord=2\nDelayMinutes=12a\n"
                         "DelayMinutes2=$1E\nLockSystemCode=AB12\nPortName=com3\n");
    TOption option(file);
    option.Load();
    TSysOption sys(file);
    sys.Load();
    EXPECT_EQ(sys.DoorlockPortNo, 8886);
    EXPECT_EQ(sys.PolicePortNo, 8885);
    EXPECT_EQ(sys.MemberPortNo, -5);
    EXPECT_FALSE(sys.UseNativeDoorlockDb);
    EXPECT_TRUE(sys.SaveDoorlockRecord);
    EXPECT_EQ(sys.DelayMinutes, 0);
    EXPECT_EQ(sys.DelayMinutes2, 30);
    EXPECT_EQ(option.LockSystemCode, "AB12");
    EXPECT_EQ(option.GetPortNo(), 0); // case counts
}

TEST_F(SettingsTest, PortNumbers)
{
    TOption option(file);
    const std::pair<const char*, int> cases[] = {{"COM1", 1}, {"COM3", 3}, {"COM6", 6}, {"COM7", 0},
                                                 {"com1", 0}, {"", 0},     {" COM1", 0}};
    for (const auto& [name, expected] : cases) {
        option.PortName = name;
        EXPECT_EQ(option.GetPortNo(), expected) << name;
    }
}

TEST_F(SettingsTest, SaveWritesEveryKeyFromItsOwnFieldAndKeepsOtherLines)
{
    WriteFileBytes(file, "; hotel settings\r\n[DoorlockOption]\r\nPortName=COM1\r\nDataBasePath=D:\\x\r\n"
                         "LockSystemCode=AB12\r\n[Extra]\r\nKeep=me\r\n");
    TSysOption sys(file);
    sys.Load();
    sys.DoorlockPortNo = 9001;
    sys.PolicePortNo = 9002;
    sys.DelayMinutes = 10;
    sys.UseNativeDoorlockDb = true;
    sys.SetPassword("secret");
    sys.Save();

    TSysOption again(file);
    again.Load();
    EXPECT_EQ(again.DoorlockPortNo, 9001);
    EXPECT_EQ(again.PolicePortNo, 9002);
    EXPECT_EQ(again.MemberPortNo, 8883);
    EXPECT_EQ(again.ScanPortNo, 8881);
    EXPECT_EQ(again.DelayMinutes, 10);
    EXPECT_TRUE(again.UseNativeDoorlockDb);
    EXPECT_FALSE(again.SaveDoorlockRecord);
    EXPECT_TRUE(again.CheckPassword("secret"));
    const std::string content = ReadFileBytes(file);
    EXPECT_EQ(content.rfind("; hotel settings\r\n[DoorlockOption]\r\nPortName=COM1\r\nDataBasePath=D:\\x\r\n"
                            "LockSystemCode=AB12\r\n",
                            0),
              0u);
    EXPECT_NE(content.find("[Extra]\r\nKeep=me\r\n"), std::string::npos);
    EXPECT_EQ(content.find("secret"), std::string::npos);
    EXPECT_EQ(content.find("AllowedClients"), std::string::npos);
    TOption option(file);
    option.Load();
    option.PortName = "COM4";
    option.Save();
    EXPECT_NE(ReadFileBytes(file).find("PortName=COM4\r\n"), std::string::npos);
}

TEST_F(SettingsTest, SaveStopsAtTheFirstKeyThatCannotBeWritten)
{
    const std::string missingDir = dir.File("gone/Option.ini");
    TOption option(missingDir);
    option.Load();
    option.PortName = "COM2";
    try {
        option.Save();
        FAIL() << "no error";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + missingDir);
    }
    EXPECT_EQ(option.PortName, "COM2");
}

TEST_F(SettingsTest, PasswordCases)
{
    // A clear value is the password until the next save, which hashes it.
    WriteFileBytes(file, "[SysOption]\r\nPassword=Admin\r\n");
    TSysOption sys(file);
    sys.Load();
    EXPECT_TRUE(sys.CheckPassword("Admin"));
    EXPECT_FALSE(sys.CheckPassword("admin"));
    EXPECT_FALSE(sys.CheckPassword("Admin "));
    sys.Save();
    const auto stored = ReadProfileString(file, "SysOption", "Password");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(IsHashedPassword(*stored));
    TSysOption reloaded(file);
    reloaded.Load();
    EXPECT_TRUE(reloaded.CheckPassword("Admin"));
    EXPECT_FALSE(reloaded.CheckPassword("Admin2"));

    // A present but empty key makes the empty text the password.
    WriteFileBytes(file, "[SysOption]\r\nPassword=\r\n");
    TSysOption empty(file);
    empty.Load();
    EXPECT_TRUE(empty.PasswordConfigured());
    EXPECT_TRUE(empty.CheckPassword(""));
    EXPECT_FALSE(empty.CheckPassword("x"));

    // After a change the old password no longer passes.
    reloaded.SetPassword("new");
    EXPECT_FALSE(reloaded.CheckPassword("Admin"));
    EXPECT_TRUE(reloaded.CheckPassword("new"));
}

TEST_F(SettingsTest, InitialPasswordFromTheEnvironmentIsHashedAndWrittenAtTheNextSave)
{
    ::setenv("DOORLOCK_ADMIN_PASSWORD", "st\xE4\xB8\xADrt", 1); // UTF-8, as the environment speaks
    TSysOption sys(file);
    sys.InitialPassword = TakeEnvironmentPassword();
    EXPECT_EQ(std::getenv("DOORLOCK_ADMIN_PASSWORD"), nullptr); // taken out of the environment
    sys.Load();
    EXPECT_TRUE(sys.PasswordConfigured());
    EXPECT_TRUE(IsHashedPassword(sys.Password));
    EXPECT_TRUE(sys.CheckPassword("st\xD6\xD0rt")); // the same text in CP936
    EXPECT_FALSE(std::filesystem::exists(file));
    sys.Save();
    TSysOption reloaded(file);
    reloaded.Load();
    EXPECT_TRUE(reloaded.CheckPassword("st\xD6\xD0rt"));
}

// /proc/<pid>/environ shows the environment block the process was started with, whatever
// unsetenv does to the list; the test starts itself again with the password in that block.
TEST(EnvironmentPassword, IsGoneFromTheStartEnvironmentOnceTaken)
{
    const std::string secret = "s3cret-Admin-Pw";
    if (!std::getenv("DOORLOCK_TEST_ENVIRON_CHILD")) {
        const std::string filter = "--gtest_filter=EnvironmentPassword.IsGoneFromTheStartEnvironmentOnceTaken";
        const std::string passwordVariable = "DOORLOCK_ADMIN_PASSWORD=" + secret;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char* const argv[] = {const_cast<char*>("storage_tests"), const_cast<char*>(filter.c_str()), nullptr};
            char* const envp[] = {const_cast<char*>("DOORLOCK_TEST_ENVIRON_CHILD=1"),
                                  const_cast<char*>(passwordVariable.c_str()), nullptr};
            ::execve("/proc/self/exe", argv, envp);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the password stayed readable (see the child's output above)";
        return;
    }
    ASSERT_NE(ReadFileBytes("/proc/self/environ").find(secret), std::string::npos); // there before
    EXPECT_EQ(TakeEnvironmentPassword(), secret);
    EXPECT_EQ(ReadFileBytes("/proc/self/environ").find(secret), std::string::npos);
    EXPECT_EQ(std::getenv("DOORLOCK_ADMIN_PASSWORD"), nullptr);
}

TEST_F(SettingsTest, InitialPasswordIsTrimmedAsTypedOnesAreAndAnEmptyOneCountsAsNone)
{
    TSysOption trimmed(file);
    trimmed.InitialPassword = "  start\t";
    trimmed.Load();
    EXPECT_TRUE(trimmed.CheckPassword("start"));
    TSysOption blank(file);
    blank.InitialPassword = " \t";
    blank.Load();
    EXPECT_FALSE(blank.PasswordConfigured());
    EXPECT_FALSE(blank.CheckPassword(""));
}

} // namespace

} // namespace doorlock

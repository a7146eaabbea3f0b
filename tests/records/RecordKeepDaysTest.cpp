/*
 * Checks that RecordKeepDays is read from the option file with 0 as the answer for unusable
 * values, and that saving the options neither adds nor removes the key. Each case writes its own
 * small file, loads it, saves it and looks at the text again.
 */
#include "config/OptionUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace doorlock {
namespace {

struct TKeepDaysCase {
    const char* name;
    std::string file;
    int32_t expected;
};

class RecordKeepDays : public ::testing::TestWithParam<TKeepDaysCase> {};

TEST_P(RecordKeepDays, IsReadAndNeverWritten)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, GetParam().file);
    TOption option(file);
    option.Load();
    EXPECT_EQ(option.RecordKeepDays, GetParam().expected);
    option.Save();
    // Both sides are yes-or-no answers, so only the key's presence is compared, not its value.
    EXPECT_EQ(ReadFileBytes(file).find("RecordKeepDays") != std::string::npos,
              GetParam().file.find("RecordKeepDays") != std::string::npos);
}

// A negative number and text that is no number both give 0, and the key counts only under
// [DoorlockOption]: 30 under [SysOption] is ignored.
INSTANTIATE_TEST_SUITE_P(Cases, RecordKeepDays,
                         ::testing::Values(TKeepDaysCase{"Absent", "[DoorlockOption]\nPortName=COM1\n", 0},
                                           TKeepDaysCase{"Days", "[DoorlockOption]\nRecordKeepDays=30\n", 30},
                                           TKeepDaysCase{"Zero", "[DoorlockOption]\nRecordKeepDays=0\n", 0},
                                           TKeepDaysCase{"Negative", "[DoorlockOption]\nRecordKeepDays=-5\n", 0},
                                           TKeepDaysCase{"NotANumber", "[DoorlockOption]\nRecordKeepDays=abc\n", 0},
                                           TKeepDaysCase{"OtherSection", "[SysOption]\nRecordKeepDays=30\n", 0}),
                         RowName);

} // namespace
} // namespace doorlock

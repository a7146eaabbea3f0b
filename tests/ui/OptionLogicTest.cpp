/*
 * Exercises the logic behind the options dialog without opening a window. A stored port name is
 * turned into a list index and back into a name, and ApplyOptions then puts the chosen name and
 * path into a TOption and saves it. The results are read back both from the object and from the
 * INI file. Each test has its own temporary directory and its own mutex, which ApplyOptions
 * receives as the request lock.
 */
#include "platform/ExceptionsUnit.h"
#include "ui/logic/OptionLogicUnit.h"
#include "config/OptionUnit.h"
#include "platform/ProfileFileUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace doorlock {

namespace {

struct PortCase {
    const char* name;
    const char* stored;  // PortName as loaded
    int index;           // the entry it selects
    const char* afterOk; // PortName after OK without choosing another entry
};

inline void PrintTo(const PortCase& c, std::ostream* os)
{
    *os << c.name;
}

class PortSelection : public ::testing::TestWithParam<PortCase> {
protected:
    // Must stay above the file member, whose initializer uses it; members are initialized in the
    // order of their declaration.
    TempDir dir;
    std::string file = dir.File("Option.ini");
    std::mutex requestLock;
};

TEST_P(PortSelection, FillingAndOkStoreTheEntrysOwnText)
{
    const PortCase& c = GetParam();
    TOption option(file);
    option.PortName = c.stored;
    option.DataBasePath = "D:\\lock\\aa.mdb";

    const int index = PortIndexFor(option.PortName);
    EXPECT_EQ(index, c.index);
    // Plays the operator who presses OK without touching the list. "com3" selects index 2 and is
    // stored as "COM3", while "COM7" gives -1 and is stored as an empty name, so an unknown port
    // is lost on OK.
    ApplyOptions(option, PortNameAt(index), option.DataBasePath, requestLock);

    EXPECT_EQ(option.PortName, c.afterOk);
    EXPECT_EQ(ReadProfileString(file, "DoorlockOption", "PortName"), std::optional<std::string>(c.afterOk));
    EXPECT_EQ(ReadProfileString(file, "DoorlockOption", "DataBasePath"),
              std::optional<std::string>("D:\\lock\\aa.mdb"));
}

// A name has to match an entry as a whole and without regard to case: "COM31", "COM" and " COM3"
// all select nothing.
INSTANTIATE_TEST_SUITE_P(Cases, PortSelection,
                         ::testing::Values(PortCase{"First", "COM1", 0, "COM1"}, PortCase{"Third", "COM3", 2, "COM3"},
                                           PortCase{"Last", "COM6", 5, "COM6"},
                                           PortCase{"LowerCase", "com3", 2, "COM3"},
                                           PortCase{"MixedCase", "cOm5", 4, "COM5"},
                                           PortCase{"SeventhPort", "COM7", -1, ""}, PortCase{"Empty", "", -1, ""},
                                           PortCase{"LeadingBlank", " COM3", -1, ""},
                                           PortCase{"TrailingText", "COM31", -1, ""}, PortCase{"Prefix", "COM", -1, ""},
                                           PortCase{"Chinese", "\xB4\xAE\xBF\xDA" /* 串口 */, -1, ""}),
                         RowName);

TEST(PortEntries, AreTheSixPortsInOrderAndNoSelectionIsEmpty)
{
    EXPECT_EQ(OptionPortNames(), (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}));
    EXPECT_EQ(PortNameAt(0), "COM1");
    EXPECT_EQ(PortNameAt(5), "COM6");
    // Indexes on either side of the range 0 to 5 yield the empty name, so the -1 of an unmatched
    // port can be passed on unchecked.
    EXPECT_EQ(PortNameAt(-1), "");
    EXPECT_EQ(PortNameAt(6), "");
}

class ApplyOptionsTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string file = dir.File("Option.ini");
    std::mutex requestLock;
};

TEST_F(ApplyOptionsTest, PathIsStoredAndSavedAsTyped)
{
    TOption option(file);
    option.Load();
    const std::string path = "  D:\\lock db\\aa.mdb \t";
    ApplyOptions(option, "COM2", path, requestLock);
    EXPECT_EQ(option.PortName, "COM2");
    EXPECT_EQ(option.DataBasePath, path);
    // The line breaks on both sides make this a match of the whole line, so trimmed or added
    // blanks would be noticed.
    EXPECT_NE(ReadFileBytes(file).find("\r\nDataBasePath=" + path + "\r\n"), std::string::npos) << ReadFileBytes(file);
}

TEST_F(ApplyOptionsTest, EmptyPathAndNoPortAreSaved)
{
    WriteFileBytes(file, "[DoorlockOption]\r\nPortName=COM7\r\nDataBasePath=C:\\x\r\nLockSystemCode=AB12\r\n");
    TOption option(file);
    option.Load();
    ApplyOptions(option, PortNameAt(PortIndexFor(option.PortName)), "", requestLock);
    // Comparing the complete file shows that the lock system code, which the dialog does not
    // touch, survives the save and that the order of the keys stays.
    EXPECT_EQ(ReadFileBytes(file), "[DoorlockOption]\r\nPortName=\r\nDataBasePath=\r\nLockSystemCode=AB12\r\n");
    EXPECT_EQ(option.GetPortNo(), 0);
}

TEST_F(ApplyOptionsTest, FailedSaveRaisesWithTheNewValuesInMemoryAndTheLockFree)
{
    // The directory "gone" is never created, so the save cannot open its file.
    const std::string missing = dir.File("gone/Option.ini");
    TOption option(missing);
    option.Load();
    try {
        ApplyOptions(option, "COM4", " E:\\new.mdb", requestLock);
        FAIL() << "no error";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + missing);
    }
    // The values are assigned before the save is attempted, so they stay in force although the
    // exception leaves the file unwritten.
    EXPECT_EQ(option.PortName, "COM4");
    EXPECT_EQ(option.DataBasePath, " E:\\new.mdb");
    EXPECT_EQ(option.GetPortNo(), 4); // the next card operation uses it
    EXPECT_FALSE(std::filesystem::exists(missing));
    ASSERT_TRUE(requestLock.try_lock());
    // Releases what try_lock() acquired, since a std::mutex must not be destroyed while it is
    // locked.
    requestLock.unlock();
}

} // namespace

} // namespace doorlock

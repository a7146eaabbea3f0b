// Reading the card data file that the encoder library leaves behind.
#include "platform/ExceptionsUnit.h"
#include "encoder/FileOptionUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace doorlock {

namespace {

class FileOptionTest : public ::testing::Test {
protected:
    std::string CardData; // where the reads put the line
    TempDir dir;
};

struct FileCase {
    const char* name;
    std::string content;
    std::string cardData;
};
inline void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

class CardDataFileTest : public FileOptionTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(CardDataFileTest, FirstLineWithoutItsEnd)
{
    const FileCase& c = GetParam();
    const std::string file = dir.File("R_card.txt");
    WriteFileBytes(file, c.content);
    CardData = "earlier";
    ReadCardDataFile(file, CardData);
    EXPECT_EQ(CardData, c.cardData);
    EXPECT_EQ(ReadFileBytes(file), c.content) << "the file is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Contents, CardDataFileTest,
                         ::testing::Values(FileCase{"CrLf", "0101+1+x\r\nsecond\r\n", "0101+1+x"},
                                           FileCase{"Lf", "0101+1+x\nsecond\n", "0101+1+x"},
                                           FileCase{"NoLineEnd", "0101+1+x", "0101+1+x"}, FileCase{"Empty", "", ""},
                                           FileCase{"EmptyFirstLine", "\r\nsecond\r\n", ""},
                                           FileCase{"CarriageReturnInside", "a\rb\n", "a\rb"},
                                           FileCase{"ByteZeroKept", std::string("a\0b\n", 4), std::string("a\0b", 3)},
                                           FileCase{"Gbk", Gbk("房间+一\r\n"), Gbk("房间+一")}),
                         RowName);

TEST_F(FileOptionTest, RelativeNameIsTakenFromTheCurrentDirectory)
{
    const std::filesystem::path previous = std::filesystem::current_path();
    WriteFileBytes(dir.File("R_card.txt"), "here\r\n");
    std::filesystem::current_path(dir.Dir());
    ReadCardDataFile("./R_card.txt", CardData);
    std::filesystem::current_path(previous);
    EXPECT_EQ(CardData, "here");
}

struct UnreadableCase {
    const char* name;
    const char* path; // below the test's directory
};
inline void PrintTo(const UnreadableCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnreadableFileTest : public FileOptionTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableFileTest, RaisesAndKeepsTheLastData)
{
    std::filesystem::create_directory(dir.File("folder"));
    CardData = "earlier";
    const std::string file = dir.File(GetParam().path);
    try {
        ReadCardDataFile(file, CardData);
        ADD_FAILURE() << "no input-output error";
    } catch (const EInOutError& e) {
        EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
    EXPECT_EQ(CardData, "earlier");
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableFileTest,
                         ::testing::Values(UnreadableCase{"Missing", "R_card.txt"},
                                           UnreadableCase{"MissingFolder", "nowhere/R_card.txt"},
                                           UnreadableCase{"Folder", "folder"}),
                         RowName);

} // namespace

} // namespace doorlock

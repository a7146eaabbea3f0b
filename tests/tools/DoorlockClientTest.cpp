// The client's request documents, read back by the server's own reader, and its reading
// of replies.
#include "protocols/xml/DoorlockClientUnit.h"
#include "protocols/xml/RequestReaderUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace doorlock {

namespace {

// The document is built as UTF-8 and converted to CP936 for the server's reader. Values are
// compared by position, so an added, dropped or reordered child fails the test; the special
// characters in the guest name must survive escaping and reading.
TEST(ClientRequest, IssueCardHasElevenChildrenInServerOrder)
{
    TIssueArguments args;
    args.RegisterId = "R-1";
    args.BuildingCode = "01";
    args.FloorCode = "02";
    args.RoomNo = "0101";
    args.GuestName = "张三 & <Li> \"Jr.\" 'x'";
    args.CheckIn = "2024-03-05 14:30";
    // The blanks before the date and between date and time are dropped, the final blank stays with
    // the time, and nothing is padded: the result is "2024-3-7" and "9:05:30 ".
    args.CheckOut = "  2024-3-7   9:05:30 ";
    args.IsCopy = true;
    const TRequestDocument doc = ReadRequest(Gbk(IssueCardRequest(args)));
    EXPECT_EQ(doc.Type, "IssueCard");
    std::vector<std::string> values;
    for (const auto& child : doc.Children)
        values.push_back(child.Value);
    EXPECT_EQ(values, (std::vector<std::string>{"", "R-1", "01", "02", "0101", Gbk("张三 & <Li> \"Jr.\" 'x'"),
                                                "2024-03-05", "14:30", "2024-3-7", "9:05:30 ", "true"}));
    args.IsCopy = false;
    // Child positions count from 0, so 10 is the eleventh child, the copy flag.
    EXPECT_EQ(ReadRequest(IssueCardRequest(args)).ChildValue(10), "false");
}

// Each half spoils one of the two times and leaves the other valid, so the exception can come only
// from the spoiled one.
TEST(ClientRequest, DateTimeWithoutTimeIsRefused)
{
    TIssueArguments args;
    args.CheckIn = "2024-03-05";
    args.CheckOut = "2024-03-07 12:00";
    EXPECT_THROW(IssueCardRequest(args), std::invalid_argument);
    args.CheckIn = "2024-03-05 14:30";
    args.CheckOut = "  ";
    EXPECT_THROW(IssueCardRequest(args), std::invalid_argument);
}

TEST(ClientRequest, OperationsCarryOnlyTheirType)
{
    const TRequestDocument doc = ReadRequest(OperationRequest("ReadCard"));
    EXPECT_EQ(doc.Type, "ReadCard");
    EXPECT_TRUE(doc.Children.empty());
    // A quote inside the type has to be escaped in the attribute, or it would end the value early.
    EXPECT_EQ(ReadRequest(OperationRequest("a\"b")).Type, "a\"b");
}

struct ReplyCase {
    std::string name;
    // The bytes as received, with the closing zero byte where there is one.
    std::string bytes;
    std::string printed;
    int exitCode;
    // Empty for a good reply and also when nothing at all was received.
    std::string problem;
};

inline void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

// One parsed reply feeds both the printed text and the exit code, so the two are checked to agree
// on each row.
TEST_P(ReplyTable, PrintedAndExitCode)
{
    const ReplyCase& c = GetParam();
    const TReply reply = ReadReply(c.bytes);
    EXPECT_EQ(FormatReply(reply), c.printed);
    EXPECT_EQ(ExitCodeFor(reply), c.exitCode);
    EXPECT_EQ(reply.Problem, c.problem);
}

// Held without the zero byte so that rows can add it, add more after it or leave it out. Its
// length of 155 bytes appears in the NoZeroByte row; the four characters of the message count
// three bytes each in UTF-8, so a change to this text changes that number.
const std::string Issued = "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                           "<ResultMessage>发卡成功</ResultMessage><CardNo>202403051430101</CardNo></DoorResponse>";

// Literals are wrapped in std::string before '\0' is added, because adding a char to a bare
// literal would only move a pointer. A reply that cannot be used prints "no reply" and exits with
// 2, whatever the reason; the reason goes into Problem.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(
        ReplyCase{"Success", Issued + '\0',
                  "RequestID: \nResultCode: 200\nResultMessage: 发卡成功\nCardNo: 202403051430101\n", 0, ""},
        ReplyCase{"FailureKeepsTheMessagesFinalBlank",
                  std::string("<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                              "<ResultMessage>注销卡失败 </ResultMessage><CardNo>0</CardNo></DoorResponse>") +
                      '\0',
                  "RequestID: \nResultCode: 500\nResultMessage: 注销卡失败 \nCardNo: 0\n", 1, ""},
        ReplyCase{"BytesAfterTheZeroByteIgnored", Issued + '\0' + "junk",
                  "RequestID: \nResultCode: 200\nResultMessage: 发卡成功\nCardNo: 202403051430101\n", 0, ""},
        ReplyCase{"NothingReceived", "", "no reply\n", 2, ""},
        ReplyCase{"NoZeroByte", Issued, "no reply\n", 2, "155 bytes without a closing zero byte"},
        ReplyCase{"NotADoorResponse", std::string("<Other/>") + '\0', "no reply\n", 2,
                  "unreadable reply: the document is <Other>, not <DoorResponse>"},
        ReplyCase{"WithoutResultCode", std::string("<DoorResponse><CardNo>1</CardNo></DoorResponse>") + '\0',
                  "no reply\n", 2, "unreadable reply: the reply has no ResultCode"},
        ReplyCase{"Malformed", std::string("<DoorResponse>") + '\0', "no reply\n", 2,
                  "unreadable reply: Element <DoorResponse> is not closed (byte 0)"}),
    RowName);

} // namespace

} // namespace doorlock

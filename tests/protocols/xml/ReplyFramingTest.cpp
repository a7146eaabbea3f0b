// The reply text and its bytes on the connection.
#include "protocols/xml/DoorlockMessageHandlerUnit.h"
#include "tests/support/MemoryConnection.h"
#include "protocols/xml/XmlFramingUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace doorlock {

namespace {

// Checks the two steps of a reply: ResponseToXml builds the text, and SendReply turns CP936 into
// UTF-8, adds a zero byte and sends it in limited pieces. The memory connection keeps the bytes
// and the size of each attempted piece, and can be told to fail.
TEST(ResponseToXml, FourElementsNoDeclarationNoBlanksNoEscaping)
{
    const TResponse response{"", "200", Gbk("发卡成功"), 202403051420101};
    EXPECT_EQ(ResponseToXml(response), "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                                       "<ResultMessage>" +
                                           Gbk("发卡成功") +
                                           "</ResultMessage>"
                                           "<CardNo>202403051420101</CardNo></DoorResponse>");
    // Markup characters in the message go out as they are, so the result need not be well-formed
    // XML.
    EXPECT_EQ(ResponseToXml(TResponse{"", "500", "a&b <c>", 0}),
              "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>a&b <c></ResultMessage>"
              "<CardNo>0</CardNo></DoorResponse>");
}

TEST(ResponseToXml, CardNumberInPlainDecimal)
{
    const auto cardNo = [](int64_t n) {
        const std::string xml = ResponseToXml(TResponse{"", "200", "", n});
        // The 8 is the length of "<CardNo>", so the cut starts at the first digit or the sign.
        const size_t open = xml.find("<CardNo>") + 8;
        return xml.substr(open, xml.find("</CardNo>") - open);
    };
    EXPECT_EQ(cardNo(0), "0");
    EXPECT_EQ(cardNo(-42), "-42");
    EXPECT_EQ(cardNo(INT64_MAX), "9223372036854775807");
    EXPECT_EQ(cardNo(INT64_MIN), "-9223372036854775808");
}

TEST(ReplyFraming, ChineseTextAsUtf8AndOneZeroByte)
{
    TMemoryConnection connection;
    SendReply(connection, Gbk("注销卡成功 "));
    // Five characters of three bytes, the blank and the zero byte make 17. The length is passed
    // because the literal contains a zero.
    EXPECT_EQ(connection.Sent, std::string("\xE6\xB3\xA8\xE9\x94\x80\xE5\x8D\xA1\xE6\x88\x90\xE5\x8A\x9F \0", 17));
    EXPECT_EQ(connection.Pieces, std::vector<size_t>{17});
}

TEST(ReplyFraming, EmptyTextIsOneZeroByte)
{
    TMemoryConnection connection;
    SendReply(connection, "");
    EXPECT_EQ(connection.Sent, std::string(1, '\0'));
}

TEST(ReplyFraming, LongReplyGoesInPiecesOfAtMost32768Bytes)
{
    TMemoryConnection connection;
    // The first piece ends inside the three bytes of the Chinese character.
    SendReply(connection, std::string(32767, 'a') + Gbk("卡") + std::string(25000, 'b'));
    // Pieces are cut by bytes, not characters: the first takes 32767 letters and one byte of the
    // character, the second its other two bytes, 25000 letters and the zero byte.
    EXPECT_EQ(connection.Pieces, (std::vector<size_t>{32768, 25003}));
    EXPECT_EQ(connection.Sent, std::string(32767, 'a') + "\xE5\x8D\xA1" + std::string(25000, 'b') + '\0');
}

TEST(ReplyFraming, ExactlyOnePieceFullDoesNotSendAnEmptyOne)
{
    TMemoryConnection connection;
    // 32767 letters and the zero byte fill one piece of 32768 exactly.
    SendReply(connection, std::string(32767, 'x'));
    EXPECT_EQ(connection.Pieces, std::vector<size_t>{32768});
}

TEST(ReplyFraming, FailedPieceStopsTheWriteSilently)
{
    TMemoryConnection connection;
    // The first send succeeds and the second fails. Both are counted in Pieces, but only the first
    // one's bytes reach Sent.
    connection.SendsBeforeFailure = 1;
    SendReply(connection, std::string(70000, 'x'));
    EXPECT_EQ(connection.Pieces, (std::vector<size_t>{32768, 32768})); // no third attempt
    EXPECT_EQ(connection.Sent.size(), 32768u);
}

TEST(ReplyFraming, ThrowingConnectionIsSwallowed)
{
    TMemoryConnection connection;
    connection.SendThrows = true;
    EXPECT_NO_THROW(SendReply(connection, "x"));
    EXPECT_EQ(connection.Pieces.size(), 1u);
}

} // namespace

} // namespace doorlock

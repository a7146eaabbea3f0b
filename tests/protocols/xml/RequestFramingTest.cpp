// The handling of one connection, run over a connection made of memory buffers.
#include "tests/support/CallLog.h"
#include "tests/support/FixedClock.h"
#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"
#include "tests/support/MemoryConnection.h"
#include "protocols/xml/XmlConnectionUnit.h"
#include "protocols/xml/XmlFramingUnit.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/ServiceObjects.h"
#include "tests/support/RowName.h"
#include "listener/SocketConnectionUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace doorlock {

namespace {

struct FramingCase {
    std::string name;
    std::vector<std::string> chunks;
    ssize_t end;         // what the connection gives after its chunks: 0 closed, -1 failed
    const char* error;   // ReceiveRequestFrame's error, or nullptr when the request is read
    std::string request; // the request's bytes
    std::u16string text; // what the handler gets
};

inline void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string Bytes(const char* literal, size_t length)
{
    return std::string(literal, length);
}

std::vector<FramingCase> FramingCases()
{
    const std::string longest(MaxRequestLength, 'a');
    const std::u16string longestText(MaxRequestLength, u'a');
    const char* tooLong = "Max line length exceeded.";
    const char* closed = "Connection Closed Gracefully.";
    return {
        {"OneRead", {Bytes("<r/>\0", 5)}, -1, nullptr, "<r/>", u"<r/>"},
        {"SplitOverReads", {"<r", "/>", Bytes("\0", 1)}, -1, nullptr, "<r/>", u"<r/>"},
        {"BytesAfterZeroIgnored", {Bytes("<r/>\0<x/>\0tail", 14)}, -1, nullptr, "<r/>", u"<r/>"},
        {"EmptyRequest", {Bytes("\0", 1)}, -1, nullptr, "", u""},
        {"LineEndsKept", {Bytes("\r\n<r/>\r\n\0", 9)}, -1, nullptr, "\r\n<r/>\r\n", u"\r\n<r/>\r\n"},
        {"ChineseUtf8", {Bytes("\xE5\x8F\x91\xE5\x8D\xA1\0", 7)}, -1, nullptr, "\xE5\x8F\x91\xE5\x8D\xA1", u"发卡"},
        {"Utf8SplitBetweenReads", {"\xE5\x8F", Bytes("\x91\0", 2)}, -1, nullptr, "\xE5\x8F\x91", u"发"},
        {"InvalidUtf8IsEmptyText", {Bytes("<r>\xC3\x28</r>\0", 10)}, -1, nullptr, "<r>\xC3\x28</r>", u""},
        {"CutUtf8IsEmptyText", {Bytes("<r/>\xE5\x8F\0", 7)}, -1, nullptr, "<r/>\xE5\x8F", u""},
        {"ExactlyLongest", {longest + '\0'}, -1, nullptr, longest, longestText},
        {"ExactlyLongestInPieces",
         {longest.substr(0, 10000), longest.substr(10000), Bytes("\0", 1)},
         -1,
         nullptr,
         longest,
         longestText},
        {"OneByteTooLong", {longest + 'a' + '\0'}, 0, tooLong, "", u""},
        {"TooLongWithoutZero", {std::string(40000, 'a')}, 0, tooLong, "", u""},
        {"TooLongInPieces", {longest, "a", Bytes("\0", 1)}, 0, tooLong, "", u""},
        {"ClosedBeforeZero", {"<r/>"}, 0, closed, "", u""},
        {"ClosedAtOnce", {}, 0, closed, "", u""},
        {"FailedBeforeZero", {"<r/>"}, -1, "Connection reset by peer.", "", u""},
    };
}

class RequestFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(RequestFramingTest, ReadRequestGivesTheBytesBeforeTheZeroOrFails)
{
    const FramingCase& c = GetParam();
    TMemoryConnection connection(c.chunks, c.end);
    if (c.error) {
        try {
            ReceiveRequestFrame(connection);
            ADD_FAILURE() << "no error";
        } catch (const ESocketError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    } else {
        EXPECT_EQ(ReceiveRequestFrame(connection), c.request);
    }
    // Never takes more than the longest request and its zero byte, never more than one
    // socket unit per read.
    EXPECT_LE(connection.Taken, MaxRequestLength + 1);
    for (const size_t capacity : connection.Capacities)
        EXPECT_LE(capacity, SocketUnitSize);
}

// None of the table's requests is one the handler answers, so what it got shows in the log
// only: its first entry holds the request as the handler had it, and no other entry does.
TEST_P(RequestFramingTest, HandlerGetsTheDecodedRequestOnceAndTheConnectionIsClosed)
{
    const FramingCase& c = GetParam();
    const TDateTime now = EncodeDate(2024, 3, 5) + EncodeTime(15, 0, 0, 0);
    const std::string stamp = FormatDateTime("yyyy-mm-dd hh:nn:ss ", now);
    TempDir dir;
    TServiceObjects objects(dir, nullptr, FixedAt(now));
    TMemoryConnection connection(c.chunks, c.end);
    ServeXmlConnection(connection, objects.Desk());
    const std::string log = ReadFileBytes(objects.Log->FileName);
    if (c.error) {
        EXPECT_EQ(log, "");
    } else {
        const std::string first = stamp + Gbk("收到消息: ") + "\r\n" + Utf16ToCp936(c.text) + "\r\n";
        EXPECT_EQ(log.substr(0, first.size()), first);
        const std::string rest = log.substr(std::min(first.size(), log.size()));
        EXPECT_TRUE(rest.empty() || rest.rfind(stamp + Gbk("执行操作->") + "\r\n", 0) == 0) << rest;
        EXPECT_EQ(rest.find(Gbk("收到消息: ")), std::string::npos);
    }
    EXPECT_TRUE(connection.Sent.empty()); // nothing but the handler's response is ever written
    EXPECT_EQ(connection.Events, std::vector<std::string>{"close"});
}

INSTANTIATE_TEST_SUITE_P(Table, RequestFramingTest, ::testing::ValuesIn(FramingCases()), RowName);

TEST(RequestFraming, StopsReadingAtTheZeroByte)
{
    TMemoryConnection connection({"<r", Bytes("/>\0", 3), Bytes("<next/>\0", 8)});
    EXPECT_EQ(ReceiveRequestFrame(connection), "<r/>");
    EXPECT_EQ(connection.Taken, 5u);
    EXPECT_EQ(connection.Capacities.size(), 2u);
}

// The card desk's request lock around a real request: free while the request is read, held
// while the encoder works, released after an error.
class DeskAroundHandler : public ::testing::Test {
protected:
    void Execute(TMemoryConnection& connection) { ServeXmlConnection(connection, objects.Desk()); }

    TempDir dir;
    TRecordingDoorlock driver;
    TServiceObjects objects{dir, &driver};
};

TEST_F(DeskAroundHandler, FreeWhileReadingHeldWhileHandling)
{
    TMemoryConnection connection({"<Request type=\"Read", Bytes("Card\"/>\0", 8)});
    std::vector<bool> freeWhileReading;
    connection.OnReceive = [&] { freeWhileReading.push_back(!LockHeld(objects.RequestLock)); };
    bool heldWhileReadingCard = false;
    driver.DuringRead = [&] { heldWhileReadingCard = LockHeld(objects.RequestLock); };
    Execute(connection);
    EXPECT_EQ(freeWhileReading, (std::vector<bool>{true, true}));
    EXPECT_TRUE(heldWhileReadingCard);
    EXPECT_FALSE(LockHeld(objects.RequestLock));
    EXPECT_FALSE(connection.Sent.empty()); // the reply
}

TEST_F(DeskAroundHandler, HandlerErrorReleasesTheLockAndClosesWithoutReply)
{
    TMemoryConnection connection({Bytes("<Request type=\"ReadCard\">\0", 26)}); // never closed
    EXPECT_NO_THROW(Execute(connection));
    EXPECT_FALSE(LockHeld(objects.RequestLock));
    EXPECT_EQ(driver.Calls, std::vector<std::string>{});
    EXPECT_TRUE(connection.Sent.empty());
    EXPECT_EQ(connection.Events, std::vector<std::string>{"close"});
}

TEST_F(DeskAroundHandler, ReplyIsWrittenBeforeTheClose)
{
    TMemoryConnection connection({Bytes("<Request type=\"ReadCard\"/>\0", 27)});
    Execute(connection);
    EXPECT_EQ(connection.Sent.rfind("<DoorResponse>", 0), 0u);
    EXPECT_EQ(connection.Events, (std::vector<std::string>{"send", "close"}));
}

// The stop shut the connection down while its request was read: nothing is done with it.
TEST_F(DeskAroundHandler, RequestReadAfterTheStopBeganIsNotHandled)
{
    TMemoryConnection connection({Bytes("<Request type=\"ReadCard\"/>\0", 27)});
    connection.StopBegun = true;
    Execute(connection);
    EXPECT_EQ(driver.Calls, std::vector<std::string>{});
    EXPECT_EQ(ReadFileBytes(objects.Log->FileName), "");
    EXPECT_EQ(connection.Events, std::vector<std::string>{"close"});
}

} // namespace

} // namespace doorlock

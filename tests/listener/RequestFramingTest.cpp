// The handling of one connection, run over a connection made of memory buffers.
#include "ExceptionsUnit.h"
#include "ListenerUnit.h"
#include "RequestLockUnit.h"
#include "SocketConnectionUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace doorlock {

namespace {

// Hands out its chunks, each over one or more reads, then reports the peer's close (0) or a
// failure (-1). Records what the code under test asked for and did.
class TMemoryConnection : public TConnection {
public:
    TMemoryConnection(std::vector<std::string> chunks, ssize_t end = 0) : chunks(std::move(chunks)), end(end) {}

    ssize_t Receive(char* buffer, size_t capacity) override
    {
        capacities.push_back(capacity);
        if (onReceive)
            onReceive();
        if (next == chunks.size())
            return end;
        const std::string& chunk = chunks[next];
        const size_t n = std::min(capacity, chunk.size() - offset);
        std::memcpy(buffer, chunk.data() + offset, n);
        offset += n;
        taken += n;
        if (offset == chunk.size()) {
            ++next;
            offset = 0;
        }
        return static_cast<ssize_t>(n);
    }
    bool Send(const char* data, size_t length) override
    {
        events.push_back("send");
        sent.append(data, length);
        return true;
    }
    void Close() override { events.push_back("close"); }

    std::function<void()> onReceive;
    std::vector<size_t> capacities;
    size_t taken = 0;
    std::string sent;
    std::vector<std::string> events;

private:
    std::vector<std::string> chunks;
    ssize_t end;
    size_t next = 0, offset = 0;
};

// Asked from another thread: try_lock on a mutex the caller already holds is undefined.
bool RequestLockIsFree()
{
    return std::async(std::launch::async, [] {
               if (!RequestLock.try_lock())
                   return false;
               RequestLock.unlock();
               return true;
           }).get();
}

struct FramingCase {
    std::string name;
    std::vector<std::string> chunks;
    ssize_t end;           // what the connection gives after its chunks: 0 closed, -1 failed
    const char* error;     // ReceiveRequest's error, or nullptr when the request is read
    std::string request;   // the request's bytes
    std::u16string text;   // what the handler gets
};

inline void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

std::string Bytes(const char* literal, size_t length) { return std::string(literal, length); }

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
        {"ExactlyLongestInPieces", {longest.substr(0, 10000), longest.substr(10000), Bytes("\0", 1)}, -1, nullptr,
         longest, longestText},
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
            ReceiveRequest(connection);
            ADD_FAILURE() << "no error";
        } catch (const ESocketError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    } else {
        EXPECT_EQ(ReceiveRequest(connection), c.request);
    }
    // Never takes more than the longest request and its zero byte, never more than one
    // socket unit per read.
    EXPECT_LE(connection.taken, MaxRequestLength + 1);
    for (const size_t capacity : connection.capacities)
        EXPECT_LE(capacity, SocketUnitSize);
}

TEST_P(RequestFramingTest, HandlerGetsTheDecodedRequestOnceAndTheConnectionIsClosed)
{
    const FramingCase& c = GetParam();
    TMemoryConnection connection(c.chunks, c.end);
    std::vector<std::u16string> handled;
    TCPServerExecute(connection, [&](TConnection& given, const std::u16string& request) {
        EXPECT_EQ(&given, &connection);
        handled.push_back(request);
    }, RequestLock);
    if (c.error) {
        EXPECT_TRUE(handled.empty());
    } else {
        ASSERT_EQ(handled.size(), 1u);
        EXPECT_EQ(handled[0], c.text);
    }
    EXPECT_TRUE(connection.sent.empty()); // nothing but the handler ever writes
    EXPECT_EQ(connection.events, std::vector<std::string>{"close"});
}

INSTANTIATE_TEST_SUITE_P(Table, RequestFramingTest, ::testing::ValuesIn(FramingCases()),
                         [](const auto& info) { return info.param.name; });

TEST(RequestFraming, StopsReadingAtTheZeroByte)
{
    TMemoryConnection connection({"<r", Bytes("/>\0", 3), Bytes("<next/>\0", 8)});
    EXPECT_EQ(ReceiveRequest(connection), "<r/>");
    EXPECT_EQ(connection.taken, 5u);
    EXPECT_EQ(connection.capacities.size(), 2u);
}

TEST(RequestLockAroundHandler, FreeWhileReadingHeldWhileHandling)
{
    TMemoryConnection connection({"<r", Bytes("/>\0", 3)});
    std::vector<bool> freeWhileReading;
    connection.onReceive = [&] { freeWhileReading.push_back(RequestLockIsFree()); };
    bool freeWhileHandling = true;
    TCPServerExecute(connection, [&](TConnection&, const std::u16string&) { freeWhileHandling = RequestLockIsFree(); },
                     RequestLock);
    EXPECT_EQ(freeWhileReading, (std::vector<bool>{true, true}));
    EXPECT_FALSE(freeWhileHandling);
    EXPECT_TRUE(RequestLockIsFree());
}

TEST(RequestLockAroundHandler, HandlerErrorReleasesTheLockAndClosesWithoutReply)
{
    TMemoryConnection connection({Bytes("<r/>\0", 5)});
    EXPECT_NO_THROW(TCPServerExecute(connection, [](TConnection&, const std::u16string&) {
        throw std::runtime_error("No root element found in xml");
    }, RequestLock));
    EXPECT_TRUE(RequestLockIsFree());
    EXPECT_TRUE(connection.sent.empty());
    EXPECT_EQ(connection.events, std::vector<std::string>{"close"});
}

TEST(RequestLockAroundHandler, ReplyIsWrittenBeforeTheClose)
{
    TMemoryConnection connection({Bytes("<r/>\0", 5)});
    TCPServerExecute(connection, [](TConnection& c, const std::u16string&) { c.Send("<a/>\0", 5); }, RequestLock);
    EXPECT_EQ(connection.sent, Bytes("<a/>\0", 5));
    EXPECT_EQ(connection.events, (std::vector<std::string>{"send", "close"}));
}

} // namespace

} // namespace doorlock

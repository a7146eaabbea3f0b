// The link against the test peer on 127.0.0.1, with every wait shortened: the link start,
// data before LA, LS at any time, the probe and its time-out, LE, the reconnect pause, bad
// input, answers never sent on a later connection, and FIAS and XML taking turns.
#include "tests/support/FiasTestSupport.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/CallLog.h"
#include "protocols/xml/XmlConnectionUnit.h"
#include "protocols/fias/FiasLinkUnit.h"
#include "tools/fias-peer/FiasPeerUnit.h"
#include "tests/support/FixedClock.h"
#include "tests/support/Gate.h"
#include "tests/support/MemoryConnection.h"
#include "tests/support/RowName.h"
#include "tests/support/ServiceObjects.h"
#include "tests/support/SystemTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace doorlock {
namespace {

using namespace std::chrono_literals;

const auto Wait = 10s; // only ever reached when a test fails

const std::vector<std::string> Description = {
    "LR|RIKR|FLKCKTRNWSDATIG#GNGAGDDT|",
    "LR|RIKD|FLKCRNWSDATIG#|",
    "LR|RIKA|FLASCTKCWSDATIG#|",
    "LR|RIKZ|FLASCTKCRNWSDATIG#GNGDDT|",
};

const std::string NewKey = "KR|WSFO1|KC1|KTN|RN0412|G#70311|GD250316|DT11:00|";

// A station on loopback that takes connections (the kernel completes them) and never reads
// or answers: no one accepts them.
class THungStation {
public:
    explicit THungStation(int backlog = 16) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd.get(), backlog) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port = ntohs(a.sin_port);
    }
    std::string Port() const { return std::to_string(port); }
    // Waits until a connection has come; false when none came in time.
    bool WaitForConnection(std::chrono::milliseconds wait)
    {
        pollfd p{fd.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }
    // Takes the connections that came so far; how many.
    int TakeConnections()
    {
        int count = 0;
        while (TOwnedFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)))
            ++count;
        return count;
    }

protected:
    TOwnedFd fd;
    int port = 0;
};

// An address on loopback where a connection is never made: a listening socket whose queue of
// connections is full, so the kernel drops every further SYN.
class TBlackHole : public THungStation {
public:
    TBlackHole() : THungStation(0)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        for (int i = 0; i < 16; ++i) {
            TOwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{client.get(), POLLOUT, 0};
            const bool made = ::poll(&p, 1, 300) > 0;
            fillers.push_back(std::move(client));
            if (!made)
                return; // the queue is full
        }
        throw std::runtime_error("the listening socket's queue did not fill");
    }

private:
    std::vector<TOwnedFd> fillers;
};

// Connections from 127.0.0.2 opened and closed as fast as they go, on a few threads, until
// it goes out of scope.
class TConnectionFlood {
public:
    TConnectionFlood(int port, int threads)
    {
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([this, port] {
                sockaddr_in to{}, from{};
                to.sin_family = from.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(port));
                ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
                ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
                while (!stop) {
                    TOwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                    ::bind(client.get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
                    ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
                    // A SYN the full queue dropped is not waited for: the next one goes out
                    // at once, so the queue refills as soon as there is room.
                    pollfd p{client.get(), POLLOUT, 0};
                    if (::poll(&p, 1, 0) > 0)
                        ++made;
                }
            });
    }
    ~TConnectionFlood()
    {
        stop = true;
        for (std::thread& worker : workers)
            worker.join();
    }
    std::atomic<int> made{0};

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
};

// How often the text occurs in the file.
size_t Occurrences(const std::string& file, const std::string& text)
{
    const std::string contents = ReadFileBytes(file);
    size_t count = 0;
    for (size_t at = contents.find(text); at != std::string::npos; at = contents.find(text, at + text.size()))
        ++count;
    return count;
}

class FiasLinkTest : public ::testing::Test {
protected:
    FiasLinkTest()
    {
        settings.Host = "127.0.0.1";
        settings.Port = peer.Port();
        settings.Timings.LsWait = 100ms;
        settings.Timings.ProbeInterval = 60s;
        settings.Timings.AnswerWait = 5s;
        settings.Timings.ConnectWait = 2s;
        settings.Timings.ReconnectFirst = 10ms;
        settings.Timings.ReconnectMax = 40ms;
    }
    ~FiasLinkTest() override
    {
        encoder.Open(); // a card held in the encoder by a failed test must not hold the stop
        if (link)
            link->Stop();
    }

    void StartLink()
    {
        TFiasLinkEvents events;
        events.OnState = [this](TFiasLinkState state, const std::string& reason) {
            std::lock_guard<std::mutex> guard(mutex);
            states.push_back(std::string(FiasLinkStateText(state)) + (reason.empty() ? "" : " " + reason));
            changed.notify_all();
        };
        events.OnPause = [this](std::chrono::milliseconds pause) {
            std::lock_guard<std::mutex> guard(mutex);
            pauses.push_back(static_cast<int>(pause.count()));
            changed.notify_all();
        };
        link = std::make_unique<TFiasLink>(settings, objects.Desk(), objects.Layout(), dispatch, objects.Log.get(),
                                           objects.Clock, std::move(events));
        link->Start();
    }
    // Connects and runs the link start; the records the link sent on the way.
    std::vector<std::string> Up()
    {
        EXPECT_TRUE(peer.Accept(Wait));
        std::vector<std::string> start = peer.Start(Wait);
        EXPECT_TRUE(WaitFor([this] { return !states.empty() && states.back() == "up"; }));
        return start;
    }
    template <class Condition>
    bool WaitFor(Condition condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, Wait, condition);
    }
    std::vector<std::string> States()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return states;
    }
    // The types of the records, in order.
    static std::vector<std::string> Types(const std::vector<std::string>& records)
    {
        std::vector<std::string> types;
        for (const std::string& record : records)
            types.push_back(FiasRecordType(record));
        return types;
    }

    TempDir dir;
    TCallLog calls{objects.RequestLock};
    TRecordingDoorlock driver{calls};
    // The link's and the desk's "now": 14 March 2025, 09:20.
    TServiceObjects objects{dir, &driver, FixedAt(EncodeDateTime({2025, 3, 14, 9, 20, 0, 0}))};
    TFiasPeer peer;
    TFiasSettings settings;
    TGate encoder; // for the tests that hold a card in the encoder
    TEncoderDispatch dispatch;
    std::unique_ptr<TFiasLink> link;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> states;
    std::vector<int> pauses;
};

TEST_F(FiasLinkTest, LinkStartThenKeyRecordsAreAnswered)
{
    settings.Version = "2.5.1";
    StartLink();
    const std::vector<std::string> start = Up();
    ASSERT_EQ(Types(start), (std::vector<std::string>{"LD", "LR", "LR", "LR", "LR", "LA"}));
    EXPECT_EQ(start[0], "LD|DA250314|TI092000|V#2.5.1|IFDL|");
    EXPECT_EQ(std::vector<std::string>(start.begin() + 1, start.begin() + 5), Description);
    EXPECT_EQ(start[5], "LA|DA250314|TI092000|");

    peer.Send(NewKey);
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|");
    peer.Send("KZ|WSFO1|KC1|");
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RN202|");
    EXPECT_EQ(calls.Count(), 2u);
    EXPECT_TRUE(calls.AllUnderLock());
    EXPECT_EQ(States(), (std::vector<std::string>{"connecting", "up"}));
}

TEST_F(FiasLinkTest, DataBeforeThePeersLaIsIgnored)
{
    StartLink();
    ASSERT_TRUE(peer.Accept(Wait));
    peer.Send("LS|DA250314|TI092000|");
    ASSERT_TRUE(peer.ReceiveType({"LA"}, Wait));
    peer.Send(NewKey); // the link is not up until our LA
    peer.Send("LA|DA250314|TI092001|");
    peer.Send("KZ|WSFO1|KC1|");
    EXPECT_EQ(FiasRecordType(peer.Receive(Wait).value_or("")), "KZ");
    EXPECT_EQ(driver.Calls, std::vector<std::string>{"ReadCard 0"});
    EXPECT_NE(ReadFileBytes(objects.Log->FileName).find("KR ignored: the link is not up"), std::string::npos);
}

TEST_F(FiasLinkTest, EveryLsGetsTheWholeDescriptionAgain)
{
    StartLink();
    Up();
    for (int round = 0; round < 2; ++round) {
        const std::vector<std::string> again = peer.Start(Wait);
        EXPECT_EQ(Types(again), (std::vector<std::string>{"LD", "LR", "LR", "LR", "LR", "LA"}));
    }
    peer.Send(NewKey);
    EXPECT_EQ(FiasRecordType(peer.Receive(Wait).value_or("")), "KA");
}

TEST_F(FiasLinkTest, PeerWithoutLsIsSentLsAndComesUpOnItsLa)
{
    StartLink();
    ASSERT_TRUE(peer.Accept(Wait));
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "LS|DA250314|TI092000|");
    peer.Send("LA|");
    std::vector<std::string> description;
    while (description.empty() || FiasRecordType(description.back()) != "LA") {
        const std::optional<std::string> record = peer.Receive(Wait);
        ASSERT_TRUE(record);
        description.push_back(*record);
    }
    EXPECT_EQ(Types(description), (std::vector<std::string>{"LD", "LR", "LR", "LR", "LR", "LA"}));
    peer.Send("LA|");
    EXPECT_TRUE(WaitFor([this] { return !states.empty() && states.back() == "up"; }));
}

TEST_F(FiasLinkTest, QuietLinkIsProbedAndDroppedWhenTheProbeIsNotAnswered)
{
    settings.Timings.ProbeInterval = 100ms;
    settings.Timings.AnswerWait = 200ms;
    StartLink();
    Up();
    EXPECT_EQ(FiasRecordType(peer.Receive(Wait).value_or("")), "LS");
    peer.Send("LA|"); // answered: the link stays up and is probed again later
    EXPECT_EQ(FiasRecordType(peer.Receive(Wait).value_or("")), "LS");
    EXPECT_TRUE(peer.WaitForClose(Wait)); // not answered
    EXPECT_TRUE(peer.Accept(Wait));       // and the link is back
    const std::vector<std::string> seen = States();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[2], "down no answer from peer within 200 ms");
    EXPECT_EQ(seen[3], "connecting");
}

TEST_F(FiasLinkTest, PeerThatNeverAnswersLsIsDropped)
{
    settings.Timings.AnswerWait = 200ms;
    StartLink();
    ASSERT_TRUE(peer.Accept(Wait));
    EXPECT_EQ(FiasRecordType(peer.Receive(Wait).value_or("")), "LS");
    EXPECT_TRUE(peer.WaitForClose(Wait));
    EXPECT_TRUE(peer.Accept(Wait));
}

TEST_F(FiasLinkTest, LinkEndIsAnsweredAndTheLinkReconnects)
{
    StartLink();
    Up();
    peer.Send("LE|");
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "LE|DA250314|TI092000|");
    EXPECT_TRUE(peer.WaitForClose(Wait));
    Up();
    const std::vector<std::string> seen = States();
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "up", "down link end from peer", "connecting", "up"}));
}

TEST_F(FiasLinkTest, ReconnectPauseDoublesUntilTheLinkComesUp)
{
    StartLink();
    for (int attempt = 0; attempt < 4; ++attempt) {
        ASSERT_TRUE(peer.Accept(Wait));
        peer.Disconnect(); // dropped before the link came up
    }
    Up();
    peer.Reset(); // a link that was up: the pause starts over
    ASSERT_TRUE(peer.Accept(Wait));
    WaitFor([this] { return pauses.size() >= 5; });
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(pauses, (std::vector<int>{10, 20, 40, 40, 10}));
}

TEST_F(FiasLinkTest, NoListenerMeansGrowingPauses)
{
    {
        TFiasPeer gone; // a port that was free a moment ago and has no listener now
        settings.Port = gone.Port();
    }
    StartLink();
    ASSERT_TRUE(WaitFor([this] { return pauses.size() >= 4; }));
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(std::vector<int>(pauses.begin(), pauses.begin() + 4), (std::vector<int>{10, 20, 40, 40}));
    EXPECT_EQ(states[1].rfind("down connect: Connection refused", 0), 0u) << states[1];
}

TEST_F(FiasLinkTest, BadInputCostsLogLinesAndAtMostUr)
{
    StartLink();
    Up();
    const std::string s(1, FiasStx), e(1, FiasEtx);
    peer.SendRaw("junk" + s + "KR|RN1" + s + "LA|" + e); // missing ETX, junk
    peer.Send("KR|" + std::string(10000, 'x') + "|");    // far too long
    peer.Send("KR|" + std::string(1997, 'x') + "|");     // 2,001 characters
    peer.Send("KR|RN0412");                              // field without its |
    peer.Send("ZZ|AB1|");                                // unknown record type
    peer.SendRaw(s + "KZ|WSF");                          // the start of a record ...
    peer.SendRaw("O1|KC1|" + e);                         // ... and its end in another read
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RN202|");
    peer.Send("KR|WSFO1|KC1|KTN|"); // mandatory fields missing
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KA|ASUR|CTMissing field RN|KC1|WSFO1|");
    EXPECT_EQ(driver.Calls, std::vector<std::string>{"ReadCard 0"});
    const std::string log = ReadFileBytes(objects.Log->FileName);
    for (const char* line : {"4 bytes outside a frame discarded", "record without ETX (6 bytes) dropped",
                             "record of 10004 bytes dropped: too long", "record of 2001 characters dropped: too long",
                             "field without its |", "record type ZZ ignored"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    peer.SendRaw(s + "KR|RN04"); // a reset in the middle of a record
    peer.Reset();
    Up();
    peer.Send("KZ|WSFO1|KC1|");
    EXPECT_EQ(FiasRecordType(peer.Receive(Wait).value_or("")), "KZ");
}

TEST_F(FiasLinkTest, AnswerIsNeverSentOnALaterConnection)
{
    driver.DuringWrite = [this] { encoder.Pass(); };
    StartLink();
    Up();
    peer.Send(NewKey);
    ASSERT_TRUE(encoder.WaitForArrival());
    peer.Reset(); // the system gave up on this request and its connection
    encoder.Open();
    Up();
    peer.Send("KZ|WSFO1|KC1|");
    // The first answer on the new connection is the new request's, not the old KR's.
    EXPECT_EQ(FiasRecordType(peer.Receive(Wait).value_or("")), "KZ");
}

// Records still waiting for their encoder when their connection ends are never carried out:
// the system asks again on its next connection, and a card made now would be a second one.
TEST_F(FiasLinkTest, WaitingRecordsOfAnEndedConnectionNeverReachTheEncoder)
{
    driver.DuringWrite = [this] { encoder.Pass(); };
    StartLink();
    Up();
    peer.Send("KR|WSA|KC1|KTN|RN0412|G#A|GD250316|");
    ASSERT_TRUE(encoder.WaitForArrival());
    peer.Send("KR|WSB|KC1|KTN|RN0412|G#B|GD250316|");
    std::this_thread::sleep_for(100ms); // B is in its queue
    peer.Reset();
    Up();
    encoder.Open();
    peer.Send("KZ|WSC|KC1|");
    EXPECT_EQ(FiasRecordType(peer.Receive(Wait).value_or("")), "KZ");
    const std::vector<std::string> order = calls.Texts();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0].substr(0, 12), "WriteCard A|");
    EXPECT_EQ(order[1], "ReadCard 0");
}

TEST_F(FiasLinkTest, FiasAndXmlRequestsTakeTurnsOnTheEncoder)
{
    TGate xmlInEncoder;
    driver.DuringWrite = [&] {
        if (calls.Count() == 1)
            xmlInEncoder.Pass();
    };
    StartLink();
    Up();
    // An XML request holds the desk's request lock for its whole run.
    std::thread xml([this] {
        TMemoryConnection connection;
        AnswerXmlRequest(connection, objects.Desk(),
                         "<Request type=\"IssueCard\"><RequestID></RequestID><RegisterId>X1</RegisterId>"
                         "<BuildingCode></BuildingCode><FloorCode></FloorCode><RoomNo>0101</RoomNo>"
                         "<GuestName>Wang</GuestName><CheckInDate>2025-03-14</CheckInDate>"
                         "<CheckInTime>09:00</CheckInTime><CheckOutDate>2025-03-15</CheckOutDate>"
                         "<CheckOutTime>12:00</CheckOutTime><IsCopy>0</IsCopy></Request>");
    });
    ASSERT_TRUE(xmlInEncoder.WaitForArrival());
    peer.Send(NewKey);
    // The FIAS request waits for the lock: no answer while the XML request is in the encoder.
    EXPECT_FALSE(peer.Receive(300ms));
    xmlInEncoder.Open();
    xml.join();
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|");
    const std::vector<std::string> order = calls.Texts();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0].rfind("WriteCard X1|", 0), 0u);
    EXPECT_EQ(order[1].rfind("WriteCard 70311|", 0), 0u);
    EXPECT_TRUE(calls.AllUnderLock());
}

TEST_F(FiasLinkTest, StopEndsALiveLinkAndCanStartAgain)
{
    StartLink();
    Up();
    link->Stop();
    EXPECT_TRUE(peer.WaitForClose(Wait));
    EXPECT_EQ(States().back(), "down stopped");
    link->Start();
    Up();
}

// One encoder holds a card; a record for another encoder (a station that cannot be reached)
// is answered meanwhile, and a second record for the busy encoder gets BY after the busy wait
// and never reaches it.
TEST_F(FiasLinkTest, EncodersWorkAtTheSameTimeAndAWaitingRecordIsAnsweredBusy)
{
    settings.Encoders = {{"1", true, {}, {}}, {"2", false, "127.0.0.1", std::to_string(FreeLoopbackPort())}};
    settings.BusyWait = 300ms;
    driver.DuringWrite = [this] { encoder.Pass(); };
    StartLink();
    Up();
    peer.Send("KR|WSFO1|KC1|KTN|RN0412|GD250316|");
    ASSERT_TRUE(encoder.WaitForArrival());
    const auto sent = std::chrono::steady_clock::now();
    peer.Send("KR|WSFO2|KC01|KTN|RN0413|GD250316|");
    peer.Send("KZ|WSFO3|KC2|");
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KZ|ASRY|CTEncoder station not reachable, retry|KC2|WSFO3|");
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KA|ASBY|CTEncoder busy, try again|KC01|WSFO2|");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    encoder.Open();
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KA|ASOK|CTKey issued|KC1|WSFO1|");
    EXPECT_EQ(driver.Calls.size(), 1u) << "the record answered BY reached the encoder";
    EXPECT_NE(ReadFileBytes(objects.Log->FileName).find("answered BY: encoder local still busy after 300 ms"),
              std::string::npos);
}

TEST_F(FiasLinkTest, RecordsForOneEncoderRunInArrivalOrder)
{
    driver.DuringWrite = [this] { encoder.Pass(); };
    StartLink();
    Up();
    for (const char* ws : {"A", "B", "C"})
        peer.Send(std::string("KR|WS") + ws + "|KC1|KTN|RN0412|G#" + ws + "|GD250316|");
    ASSERT_TRUE(encoder.WaitForArrival());
    encoder.Open();
    for (const char* ws : {"A", "B", "C"})
        EXPECT_EQ(peer.Receive(Wait).value_or("(none)"),
                  std::string("KA|ASOK|CTKey issued|KC1|WS") + ws + "|G#" + ws + "|");
    const std::vector<std::string> order = calls.Texts();
    ASSERT_EQ(order.size(), 3u);
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i].substr(0, 11), std::string("WriteCard ") + "ABC"[i]);
    EXPECT_TRUE(calls.AllUnderLock());
}

// The orderly stop: the record in the encoder finishes and is answered, the one still waiting
// never reaches the encoder, and LE goes out before the connection closes.
TEST_F(FiasLinkTest, OrderlyStopAnswersTheCardUnderWaySendsLeAndStartsNothingMore)
{
    driver.DuringWrite = [this] { encoder.Pass(); };
    StartLink();
    Up();
    peer.Send("KR|WSA|KC1|KTN|RN0412|GD250316|");
    ASSERT_TRUE(encoder.WaitForArrival());
    peer.Send("KR|WSB|KC1|KTN|RN0412|GD250316|");
    peer.Send("KZ|WSC|KC1|");
    std::this_thread::sleep_for(100ms); // the two records are in their queue
    std::thread stop([this] { link->Stop(); });
    std::this_thread::sleep_for(100ms);
    encoder.Open();
    stop.join();
    std::vector<std::string> received;
    while (const std::optional<std::string> record = peer.Receive(Wait))
        received.push_back(record->substr(0, record->find("|DA")));
    EXPECT_EQ(received, (std::vector<std::string>{"KA|ASOK|CTKey issued|KC1|WSA|", "LE"}));
    EXPECT_TRUE(peer.Closed());
    EXPECT_EQ(driver.Calls.size(), 1u);
}

TEST_F(FiasLinkTest, KeyRecordThatCannotBeReadIsAnsweredUrWhenItsSenderIsKnown)
{
    StartLink();
    Up();
    peer.Send("KR|WSFO1|KC1|KTN|RN0412|GN\xFF|GD250316|"); // not CP936
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KA|ASUR|CTUnreadable characters in record|KC1|WSFO1|");
    peer.Send("KZ|KC2|WSFO2|X|"); // cannot be parsed, but its sender can be read
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KZ|ASUR|CTUnreadable record|KC2|WSFO2|");
    peer.Send("KR|KC1|X|"); // no workstation: dropped, with its log line
    peer.Send("KZ|WSFO1|KC1|");
    EXPECT_EQ(FiasRecordType(peer.Receive(Wait).value_or("")), "KZ");
    EXPECT_EQ(driver.Calls, std::vector<std::string>{"ReadCard 0"});
    EXPECT_NE(ReadFileBytes(objects.Log->FileName).find("<- KR|KC1|X| dropped: bad field id at 7"), std::string::npos);
}

// A station whose address takes no connection (a full queue drops the SYNs): the record is
// answered RY once the connect wait is over, long before the management system gives up.
TEST_F(FiasLinkTest, StationThatCannotBeReachedIsAnsweredRyAfterTheConnectWait)
{
    TBlackHole station;
    settings.Encoders = {{"1", true, {}, {}}, {"2", false, "127.0.0.1", station.Port()}};
    settings.Timings.StationConnect = 300ms;
    StartLink();
    Up();
    peer.Send("KZ|WSFO3|KC2|");
    EXPECT_EQ(peer.Receive(Wait).value_or("(none)"), "KZ|ASRY|CTEncoder station not reachable, retry|KC2|WSFO3|");
    EXPECT_NE(ReadFileBytes(objects.Log->FileName).find("no connection within 300 ms"), std::string::npos);
}

// A station that takes the request and never answers (its reply wait far beyond any stop
// time-out): the stop gives the record up and ends, the record behind it never reaches the
// station, and the record's answer is RY while the link is there, or a log line when the
// link is already gone.
struct HungStationStopCase {
    const char* name;
    bool linkThere;
};

class FiasHungStationStopTest : public FiasLinkTest, public ::testing::WithParamInterface<HungStationStopCase> {};

TEST_P(FiasHungStationStopTest, StopEndsAndGivesTheRecordUp)
{
    THungStation station;
    settings.Encoders = {{"1", true, {}, {}}, {"2", false, "127.0.0.1", station.Port()}};
    settings.Timings.StationReply = 60s;
    settings.Timings.StopWait = 300ms;
    settings.Timings.ReconnectFirst = settings.Timings.ReconnectMax = 60s; // no new connection
    StartLink();
    Up();
    peer.Send("KR|WSFO3|KC2|KTN|RN0412|GD250316|");
    ASSERT_TRUE(station.WaitForConnection(Wait));
    peer.Send("KZ|WSFO4|KC2|"); // waits behind it
    if (!GetParam().linkThere) {
        peer.Disconnect();
        ASSERT_TRUE(WaitFor([this] { return states.back().rfind("down", 0) == 0; }));
    } else {
        std::this_thread::sleep_for(100ms); // the KZ is in its queue
    }
    std::future<void> stopped = std::async(std::launch::async, [this] { link->Stop(); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop did not end";
    EXPECT_EQ(station.TakeConnections(), 1) << "the waiting record reached the station";
    if (GetParam().linkThere) {
        std::vector<std::string> received;
        while (const std::optional<std::string> record = peer.Receive(Wait))
            received.push_back(record->substr(0, record->find("|DA")));
        EXPECT_EQ(received, (std::vector<std::string>{"KA|ASRY|CTServer stopping, retry|KC2|WSFO3|", "LE"}));
    } else {
        EXPECT_NE(ReadFileBytes(objects.Log->FileName)
                      .find("answer dropped at the stop, no link: KA|ASRY|CTServer stopping, retry|KC2|WSFO3|"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Link, FiasHungStationStopTest,
                         ::testing::Values(HungStationStopCase{"LinkUp", true}, HungStationStopCase{"LinkGone", false}),
                         RowName);

// The local encoder's call that does not return does not hold the stop up either: its worker
// is left behind with a log line, and its answer goes nowhere.
TEST_F(FiasLinkTest, StopEndsWhileTheLocalEncoderDoesNotReturn)
{
    settings.Timings.StopWait = 300ms;
    driver.DuringWrite = [this] { encoder.Pass(); };
    StartLink();
    Up();
    peer.Send(NewKey);
    ASSERT_TRUE(encoder.WaitForArrival());
    std::future<void> stopped = std::async(std::launch::async, [this] { link->Stop(); });
    const bool ended = stopped.wait_for(30s) == std::future_status::ready;
    encoder.Open();
    EXPECT_TRUE(ended) << "the stop did not end";
    stopped.wait();
    std::vector<std::string> received;
    while (const std::optional<std::string> record = peer.Receive(Wait))
        received.push_back(record->substr(0, record->find("|DA")));
    EXPECT_EQ(received, std::vector<std::string>{"LE"});
    EXPECT_NE(ReadFileBytes(objects.Log->FileName).find("a record still at its encoder was left behind at the stop"),
              std::string::npos);
    // The worker left behind finishes its card now; the desk and the driver must outlive it.
    const auto deadline = std::chrono::steady_clock::now() + Wait;
    while (Occurrences(objects.Log->FileName, "(0412)") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
}

// Listen mode: the management system (or a middleware) connects; AllowedClients admits it,
// and a new connection replaces the link it has.
class FiasListenTest : public FiasLinkTest {
protected:
    FiasListenTest()
    {
        settings.Mode = TFiasMode::Listen;
        settings.ListenAddress = "127.0.0.1";
        settings.Port = FreeLoopbackPort();
        settings.AllowedClients = "127.0.0.1";
    }
    // Connects a peer and runs the link start.
    void Join(TFiasPeer& system, const std::string& source = {})
    {
        ASSERT_TRUE(system.Connect("127.0.0.1", settings.Port, Wait, source));
        EXPECT_EQ(Types(system.Start(Wait)), (std::vector<std::string>{"LD", "LR", "LR", "LR", "LR", "LA"}));
    }
    // Waits until the log holds the text at least count times.
    bool WaitForLog(const std::string& text, size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + Wait;
        while (Occurrences(objects.Log->FileName, text) < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

TEST_F(FiasListenTest, NewConnectionReplacesTheLink)
{
    StartLink();
    TFiasPeer first(TFiasPeer::TConnecting{}), second(TFiasPeer::TConnecting{});
    Join(first);
    first.Send("KZ|WSFO1|KC1|");
    EXPECT_EQ(first.Receive(Wait).value_or("(none)"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RN202|");
    Join(second);
    EXPECT_TRUE(first.WaitForClose(Wait));
    second.Send("KZ|WSFO2|KC1|");
    EXPECT_EQ(second.Receive(Wait).value_or("(none)"), "KZ|ASOK|CTRead OK|KC1|WSFO2|RN202|");
    EXPECT_TRUE(
        WaitFor([this] { return std::count(states.begin(), states.end(), "down replaced by a new connection") == 1; }));
}

// A connection that says nothing (a port scan, a monitor, a second interface that is not yet
// in charge) leaves the link where it is.
TEST_F(FiasListenTest, BareConnectionEvictsNobody)
{
    StartLink();
    TFiasPeer linked(TFiasPeer::TConnecting{}), bare(TFiasPeer::TConnecting{});
    Join(linked);
    ASSERT_TRUE(bare.Connect("127.0.0.1", settings.Port, Wait));
    ASSERT_TRUE(WaitForLog("FIAS connection from 127.0.0.1", 2));
    linked.Send("KZ|WSFO1|KC1|");
    EXPECT_EQ(linked.Receive(Wait).value_or("(none)"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RN202|");
    EXPECT_FALSE(linked.Closed());
    const std::vector<std::string> seen = States();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "down replaced by a new connection"), 0);
}

// The LS of a new peer takes the link over; the answer of the old link's record in the
// encoder still goes out to the old link, and never to the new one.
TEST_F(FiasListenTest, LsFromANewPeerTakesTheLinkAndTheOldLinksAnswerStillArrives)
{
    driver.DuringWrite = [this] { encoder.Pass(); };
    StartLink();
    TFiasPeer first(TFiasPeer::TConnecting{}), second(TFiasPeer::TConnecting{});
    Join(first);
    first.Send(NewKey);
    ASSERT_TRUE(encoder.WaitForArrival());
    Join(second);
    ASSERT_TRUE(
        WaitFor([this] { return std::count(states.begin(), states.end(), "down replaced by a new connection") == 1; }));
    encoder.Open();
    EXPECT_EQ(first.Receive(Wait).value_or("(none)"), "KA|ASOK|CTKey issued|KC1|WSFO1|G#70311|");
    EXPECT_TRUE(first.WaitForClose(Wait)) << "the replaced link stays open after its last answer";
    second.Send("KZ|WSFO2|KC1|");
    const std::string answer = second.Receive(Wait).value_or("(none)");
    EXPECT_EQ(answer.substr(0, answer.find("|RN")), "KZ|ASOK|CTRead OK|KC1|WSFO2");
}

struct AllowedClientsCase {
    const char* name;
    const char* fiasAllowedClients; // the [FiasOption] line's value; nullptr: no line
    const char* allowedClients;     // [SysOption] AllowedClients, as the server passes it
    const char* admitted;           // the source address of the peer that gets the link
    const char* refused;            // the source address of the peer that is closed at once
    const char* refusedBy;          // the setting the refusal's log line names
};

class FiasAllowedClientsTest : public FiasListenTest, public ::testing::WithParamInterface<AllowedClientsCase> {};

TEST_P(FiasAllowedClientsTest, OnlyTheNamedPeersMayHoldTheLink)
{
    const AllowedClientsCase& row = GetParam();
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file,
                   "[FiasOption]\nFiasMode=listen\nFiasListenAddress=127.0.0.1\nFiasPort=" +
                       std::to_string(settings.Port) + "\n" +
                       (row.fiasAllowedClients ? std::string("FiasAllowedClients=") + row.fiasAllowedClients + "\n"
                                               : std::string()));
    const TFiasSettingsRead read = ReadFiasSettings(file);
    ASSERT_TRUE(read.Settings);
    const TFiasTimings timings = settings.Timings;
    settings = *read.Settings;
    settings.Timings = timings;
    settings.AllowedClients = row.allowedClients;
    StartLink();

    TFiasPeer stranger(TFiasPeer::TConnecting{}), system(TFiasPeer::TConnecting{});
    ASSERT_TRUE(stranger.Connect("127.0.0.1", settings.Port, Wait, row.refused));
    EXPECT_TRUE(stranger.WaitForClose(Wait));
    EXPECT_TRUE(
        WaitForLog(std::string("FIAS connection from ") + row.refused + " refused: not in " + row.refusedBy, 1));
    Join(system, row.admitted);
    system.Send("KZ|WSFO1|KC1|");
    EXPECT_EQ(system.Receive(Wait).value_or("(none)"), "KZ|ASOK|CTRead OK|KC1|WSFO1|RN202|");
}

INSTANTIATE_TEST_SUITE_P(
    Listen, FiasAllowedClientsTest,
    ::testing::Values(
        AllowedClientsCase{"DefaultIsAllowedClients", nullptr, "127.0.0.2", "127.0.0.2", "127.0.0.1", "AllowedClients"},
        AllowedClientsCase{"OwnListWins", "127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2", "FiasAllowedClients"},
        AllowedClientsCase{"AddressesAndBlocks", "10.0.0.1, 127.0.0.2/32", "127.0.0.0/8", "127.0.0.2", "127.0.0.1",
                           "FiasAllowedClients"},
        AllowedClientsCase{"BlankIsAbsent", " ", "127.0.0.1", "127.0.0.1", "127.0.0.2", "AllowedClients"}),
    RowName);

// Peers that are refused, arriving as fast as they can, do not keep the link's records from
// being read and answered.
TEST_F(FiasListenTest, StreamOfRefusedConnectionsDoesNotHoldUpTheLink)
{
    StartLink();
    TFiasPeer linked(TFiasPeer::TConnecting{});
    Join(linked);
    TConnectionFlood flood(settings.Port, 8);
    ASSERT_TRUE(WaitForLog("refused: not in AllowedClients", 50));
    for (int i = 0; i < 20; ++i) {
        const std::string ws = "WS" + std::to_string(i);
        linked.Send("KZ|" + ws + "|KC1|");
        const std::string answer = linked.Receive(Wait).value_or("(none)");
        ASSERT_NE(answer.find("|" + ws + "|"), std::string::npos) << answer;
    }
}

TEST_F(FiasListenTest, PeerOutsideAllowedClientsIsClosedAtOnce)
{
    settings.AllowedClients = "10.1.2.3, 192.168.0.0/16";
    StartLink();
    TFiasPeer stranger(TFiasPeer::TConnecting{});
    ASSERT_TRUE(stranger.Connect("127.0.0.1", settings.Port, Wait));
    EXPECT_TRUE(stranger.WaitForClose(Wait));
    EXPECT_NE(
        ReadFileBytes(objects.Log->FileName).find("FIAS connection from 127.0.0.1 refused: not in AllowedClients"),
        std::string::npos);
}

} // namespace
} // namespace doorlock

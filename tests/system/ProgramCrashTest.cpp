// The whole program killed with SIGKILL while it issues cards with both database switches
// on: every card whose "200" reply reached the client must have its issue record and its
// room in Client.db, and the database must stay sound and usable, whatever was in flight.
#include "protocols/xml/DoorlockClientUnit.h"
#include "tests/support/SystemTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

namespace doorlock {

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A card the program answered with result code 200.
struct TIssued {
    std::string RegisterId;
    std::string CardNo;
    std::string RoomKey;
};

// Building "1", floor "02": the room key is "102" followed by the room number.
TIssueArguments IssueArguments(const std::string& registerId, int room)
{
    TIssueArguments args;
    args.RegisterId = registerId;
    args.BuildingCode = "1";
    args.FloorCode = "02";
    args.RoomNo = std::to_string(room);
    args.GuestName = "测试";
    args.CheckIn = "2024-03-05 14:30";
    args.CheckOut = "2099-03-07 12:00";
    return args;
}

class ProgramCrashTest : public ::testing::Test {
protected:
    // Issues one card over its own connection. A "200" reply is remembered; returns whether
    // a whole reply arrived (false once the program is gone).
    bool Issue(int port, const std::string& registerId, int room)
    {
        const TIssueArguments args = IssueArguments(registerId, room);
        TReply reply;
        try {
            reply = ReadReply(Exchange("127.0.0.1", std::to_string(port), IssueCardRequest(args), 30));
        } catch (const EConnectFailed&) {
            return false;
        }
        if (reply.Received && reply.ResultCode == "200") {
            std::lock_guard<std::mutex> lock(mutex);
            answered.push_back({registerId, reply.CardNo, args.BuildingCode + args.FloorCode + args.RoomNo});
        }
        return reply.Received;
    }

    size_t Answered()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return answered.size();
    }

    void ExpectSoundDatabaseWithEveryAnsweredCard()
    {
        const TCardDatabase db(folder.Database());
        EXPECT_EQ(db.IntegrityCheck(), std::vector<std::string>{"ok"});
        std::lock_guard<std::mutex> lock(mutex);
        std::string missing;
        for (const TIssued& card : answered) {
            if (db.IssueRecords(card.CardNo, card.RegisterId) != 1)
                missing += " record of " + card.RegisterId + " (card " + card.CardNo + ");";
            if (db.Rooms(card.RoomKey) != 1)
                missing += " room " + card.RoomKey + ";";
        }
        EXPECT_EQ(missing, "") << "of " << answered.size() << " cards answered with 200";
    }

    TProgramFolder folder;
    TChildProcess program;
    std::mutex mutex;
    std::vector<TIssued> answered;
};

TEST_F(ProgramCrashTest, EveryAnsweredCardIsRecordedWhenKilledWhileIssuing)
{
    const int port = FreeLoopbackPort();
    folder.Start(program, port, 0);

    // Four clients issue cards back to back, each card for a room of its own, until the
    // program is gone. The kill comes right after the 50th answer: one request is then being
    // carried out (its card write or its database rows) and others wait for their turn.
    constexpr size_t AnswersBeforeKill = 50;
    constexpr int Clients = 4;
    std::atomic<int> clientsEnded{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c)
        clients.emplace_back([&, c] {
            const auto deadline = steady_clock::now() + 120s;
            for (int n = 0; n < 900 && steady_clock::now() < deadline; ++n)
                if (!Issue(port, "crash-" + std::to_string(c) + "-" + std::to_string(n), 1000 * (c + 1) + n))
                    break;
            ++clientsEnded;
        });
    const auto deadline = steady_clock::now() + 120s;
    while (Answered() < AnswersBeforeKill && clientsEnded == 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    program.Stop(SIGKILL);
    for (std::thread& client : clients)
        client.join();

    ASSERT_GE(Answered(), AnswersBeforeKill) << ReadFileBytes(folder.Output());
    ExpectSoundDatabaseWithEveryAnsweredCard();
}

TEST_F(ProgramCrashTest, RequestsLeftWaitingAtTheKillLeaveTheDatabaseSoundAndUsable)
{
    int port = FreeLoopbackPort();
    // Each encoder call takes a second, so a request is inside the encoder at the kill.
    folder.Start(program, port, 1000);
    ASSERT_TRUE(Issue(port, "before-1", 2001));
    ASSERT_TRUE(Issue(port, "before-2", 2002));
    ASSERT_EQ(Answered(), 2u);

    // Left waiting: one request in the encoder, two queued behind it, and one whose bytes
    // never end with the zero byte.
    std::atomic<int> unanswered{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.emplace_back([&, i] {
            if (!Issue(port, "waiting-" + std::to_string(i), 2100 + i))
                ++unanswered;
        });
    const std::string start = "<Request type=\"IssueCard\"><RequestID></RequestID><RegisterId>partial";
    TLoopbackClient partial(port);
    EXPECT_TRUE(partial.Connected() && partial.Send(start));

    // The third request logged as received holds the request lock and is in the encoder.
    const auto deadline = steady_clock::now() + 60s;
    while (folder.ReceivedRequests() < 3 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    program.Stop(SIGKILL);
    for (std::thread& thread : waiting)
        thread.join();
    partial.Close();

    EXPECT_GE(unanswered, 1) << "every waiting request was answered before the kill";
    ExpectSoundDatabaseWithEveryAnsweredCard();
    const int64_t recordsAfterKill = TCardDatabase(folder.Database()).Count("T_IssueCardRecord");

    // Started again on the same files, the program issues a card to the command-line client
    // and records it beside the earlier ones.
    port = FreeLoopbackPort();
    folder.Start(program, port, 0);
    TChildProcess client;
    const std::string clientOutput = folder.Dir + "client.out";
    client.Start({TestBinaryDirectory() + "doorlock-client", "--port", std::to_string(port), "--timeout", "30", "issue",
                  "--register-id", "after-restart", "--building", "1", "--floor", "02", "--room", "2200", "--check-in",
                  "2024-03-05 14:30", "--check-out", "2099-03-07 12:00"},
                 folder.Dir, {}, clientOutput);
    const int status = client.WaitForExit(60s);
    program.Stop(SIGTERM);
    const std::string output = ReadFileBytes(clientOutput);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    const size_t cardAt = output.find("CardNo: ");
    ASSERT_NE(cardAt, std::string::npos) << output;
    const std::string cardNo = output.substr(cardAt + 8, output.find('\n', cardAt) - cardAt - 8);
    answered.push_back({"after-restart", cardNo, "1022200"});

    ExpectSoundDatabaseWithEveryAnsweredCard();
    EXPECT_EQ(TCardDatabase(folder.Database()).Count("T_IssueCardRecord"), recordsAfterKill + 1);
}

} // namespace

} // namespace doorlock

// A hotel behind one link: real stations (the daemon, each in its own folder with its own
// simulated encoder) on loopback, one of which holds the link and reaches the others' encoders
// through their door-lock listeners; the test peer plays the management system's interface.
#include "platform/DateTimeUnit.h"
#include "tests/support/FiasTestSupport.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SimulatedEncoderTest.h"
#include "tests/support/SystemTestSupport.h"
#include "tools/fias-peer/FiasPeerUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace doorlock {
namespace {

using namespace std::chrono_literals;

const auto Wait = 20s; // only ever reached when a test fails

// The departure of every key here: the day after tomorrow.
std::string Departure()
{
    return "GD" + FormatDateTime("yyyymmdd", Now() + 2).substr(2) + "|";
}

// One station: the daemon in a folder of its own, listening on a free port.
class TStation {
public:
    // Starts the daemon with the encoder taking delayMs per call; options are added to
    // Option.ini after [DoorlockOption]'s lines.
    TStation(int delayMs, const std::string& options = {}) : Port(FreeLoopbackPort())
    {
        namespace fs = std::filesystem;
        for (const char* file : {"vardane-kx3-doorlockd", "libCardWR.so"})
            fs::copy_file(TestBinaryDirectory() + file, folder.File(file));
        CreateCardDatabase(folder.File("Client.db"));
        WriteFileBytes(folder.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(Port) +
                                                      "\r\nPassword=x\r\n[DoorlockOption]\r\nLockSystemCode=AB12\r\n" +
                                                      options);
        program.Start({folder.File("vardane-kx3-doorlockd"), "--data-dir", folder.Dir()}, folder.Dir(),
                      {"CARDWR_SIM_DIR=" + folder.File("cardwr-sim"), "CARDWR_SIM_DELAY_MS=" + std::to_string(delayMs)},
                      folder.File("program.out"));
        const auto deadline = std::chrono::steady_clock::now() + Wait;
        while (!CanConnectLoopback(Port)) {
            if (!program.Running() || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the station did not start:\n" + ReadFileBytes(folder.File("program.out")));
            std::this_thread::sleep_for(20ms);
        }
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(Port); }

    // The encoder's calls, each "function arguments =result", and when each began and ended.
    struct TCall {
        std::string Text;
        long long Begin = 0, End = 0;
    };
    std::vector<TCall> Calls() const
    {
        std::vector<TCall> calls;
        for (const std::string& line : TextLines(ReadFileBytes(folder.File("cardwr-sim/calls.log")))) {
            const std::vector<std::string> parts = SplitText(line, "\t");
            TCall call{{}, std::stoll(parts.at(0)), std::stoll(parts.at(1))};
            for (size_t i = 2; i < parts.size(); ++i)
                call.Text += (i > 2 ? " " : "") + parts[i];
            calls.push_back(call);
        }
        return calls;
    }
    // The calls' texts with the room (the third field) of each, without the times.
    std::vector<std::string> CallRooms() const
    {
        std::vector<std::string> rooms;
        for (const TCall& call : Calls()) {
            const std::vector<std::string> parts = SplitText(call.Text, " ");
            rooms.push_back(parts[0] + (parts[0] == "W03_Card" ? " " + parts.at(3) : ""));
        }
        return rooms;
    }

    TempDir folder;
    const int Port;
    TChildProcess program;
};

// The station that holds the link to the interface on the port: its own encoder is KC1, the
// others' KC2, KC3, ...
std::unique_ptr<TStation> LinkStation(int systemPort, const std::vector<const TStation*>& others, int delayMs,
                                      const std::string& more = {})
{
    std::string options = "[FiasOption]\r\nFiasHost=127.0.0.1\r\nFiasPort=" + std::to_string(systemPort) +
                          "\r\nFiasEraseOnDelete=1\r\n" + more + "[FiasEncoders]\r\n1=local\r\n";
    for (size_t i = 0; i < others.size(); ++i)
        options += std::to_string(i + 2) + "=" + others[i]->Address() + "\r\n";
    return std::make_unique<TStation>(delayMs, options);
}

// The KAs of records sent together, in the order of the records' workstations.
std::vector<std::string> AnswersByWorkstation(TFiasPeer& system, size_t count)
{
    std::vector<std::string> answers;
    for (size_t i = 0; i < count; ++i)
        answers.push_back(system.ReceiveType({"KA", "KZ"}, Wait).value_or("(none)"));
    std::sort(answers.begin(), answers.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find("|WS")) < b.substr(b.find("|WS"));
    });
    return answers;
}

// Whether the encoders' card writes ran at the same time: each began before any ended.
bool Overlap(const std::vector<TStation::TCall>& writes)
{
    long long lastBegin = 0, firstEnd = writes.empty() ? 0 : writes[0].End;
    for (const TStation::TCall& call : writes) {
        lastBegin = std::max(lastBegin, call.Begin);
        firstEnd = std::min(firstEnd, call.End);
    }
    return lastBegin < firstEnd;
}

TEST(FiasHotel, TwoStationsBehindOneLink)
{
    TFiasPeer system;
    TStation desk2(500);
    const std::unique_ptr<TStation> desk1 = LinkStation(system.Port(), {&desk2}, 500, "FiasBusySeconds=1\r\n");
    ASSERT_TRUE(system.Accept(Wait));
    ASSERT_FALSE(system.Start(Wait).empty());

    // Guest names whose CP936 bytes end in 0x7C travel whole to the other station.
    system.Send("KR|WSFO1|KC1|KTN|GN\x96\x7C|RN0101|" + Departure());
    system.Send("KR|WSFO2|KC02|KTN|GN\x83\x7C|RN0202|" + Departure());
    EXPECT_EQ(AnswersByWorkstation(system, 2),
              (std::vector<std::string>{"KA|ASOK|CTKey issued|KC1|WSFO1|", "KA|ASOK|CTKey issued|KC02|WSFO2|"}));
    const std::vector<TStation::TCall> writes = {desk1->Calls().at(0), desk2.Calls().at(0)};
    EXPECT_TRUE(Overlap(writes)) << "the two cards were not written at the same time";

    // The other station's card is read and erased there, and only for its own room.
    for (const auto& [request, answer] : std::vector<std::pair<std::string, std::string>>{
             {"KZ|WSFO2|KC2|", "KZ|ASOK|CTRead OK|KC2|WSFO2|RN0202|"},
             {"KD|WSFO2|KC2|RN0101|", "KA|ASUR|CTCard is for room 0202|KC2|WSFO2|"},
             {"KD|WSFO2|KC2|RN0202|", "KA|ASOK|CTCard erased|KC2|WSFO2|"},
             {"KD|WSFO2|KC2|RN0202|", "KA|ASOK|CTNo card on the encoder|KC2|WSFO2|"},
         }) {
        system.Send(request);
        EXPECT_EQ(system.ReceiveType({"KA", "KZ"}, Wait).value_or("(none)"), answer) << request;
    }
    EXPECT_EQ(desk1->CallRooms(), (std::vector<std::string>{"W03_Card 0101"}));
    EXPECT_EQ(desk2.CallRooms(),
              (std::vector<std::string>{"W03_Card 0202", "R03_Card", "R03_Card", "R03_Card", "L03_Card", "R03_Card"}));

    // A station that is down: the answer says so, and the other encoders go on.
    desk2.program.Stop(SIGKILL);
    system.Send("KR|WSFO2|KC2|KTN|RN0202|" + Departure());
    system.Send("KR|WSFO1|KC1|KTD|RN0101|" + Departure());
    EXPECT_EQ(AnswersByWorkstation(system, 2),
              (std::vector<std::string>{"KA|ASOK|CTDuplicate issued|KC1|WSFO1|",
                                        "KA|ASRY|CTEncoder station not reachable, retry|KC2|WSFO2|"}));

    // The orderly stop of the link's station ends the link with LE.
    const int status = desk1->program.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(FiasRecordType(system.ReceiveType({"LE"}, Wait).value_or("")), "LE");
}

TEST(FiasHotel, FourStationsWriteTheirCardsAtTheSameTime)
{
    TFiasPeer system;
    TStation desk2(800), desk3(800), desk4(800);
    const std::unique_ptr<TStation> desk1 = LinkStation(system.Port(), {&desk2, &desk3, &desk4}, 800);
    ASSERT_TRUE(system.Accept(Wait));
    ASSERT_FALSE(system.Start(Wait).empty());
    std::vector<std::string> expected;
    for (int n = 1; n <= 4; ++n) {
        const std::string kc = std::to_string(n);
        system.Send("KR|WSFO" + kc + "|KC" + kc + "|KTN|RN010" + kc + "|" + Departure());
        expected.push_back("KA|ASOK|CTKey issued|KC" + kc + "|WSFO" + kc + "|");
    }
    EXPECT_EQ(AnswersByWorkstation(system, 4), expected);
    std::vector<TStation::TCall> writes;
    int n = 0;
    for (const TStation* station : {desk1.get(), &desk2, &desk3, &desk4}) {
        EXPECT_EQ(station->CallRooms(), std::vector<std::string>{"W03_Card 010" + std::to_string(++n)});
        writes.push_back(station->Calls().at(0));
    }
    EXPECT_TRUE(Overlap(writes)) << "the four cards were not written at the same time";
}

// fias-peer as a management system that gives up after 5 s: two keys for one encoder whose
// card takes 2.5 s, sent together; the second is answered BY after FiasBusySeconds, before the
// peer gives up, and the first is made.
TEST(FiasHotel, PeerThatGivesUpGetsBusyInTime)
{
    TempDir work;
    const int port = FreeLoopbackPort();
    TChildProcess peer;
    peer.Start({TestBinaryDirectory() + "fias-peer", "--port", std::to_string(port), "--give-up", "5", "--together",
                "KR|WSA|KC1|KTN|RN0101|" + Departure(), "KR|WSB|KC1|KTN|RN0102|" + Departure()},
               work.Dir(), {}, work.File("peer.out"));
    const std::unique_ptr<TStation> desk = LinkStation(port, {}, 2500, "FiasBusySeconds=1\r\n");
    const int status = peer.WaitForExit(Wait);
    const std::string output = ReadFileBytes(work.File("peer.out"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    std::vector<std::string> answers;
    for (const std::string& line : TextLines(output))
        if (line.rfind("<- KA|", 0) == 0)
            answers.push_back(line.substr(3, line.find("  (") - 3));
    EXPECT_EQ(answers,
              (std::vector<std::string>{"KA|ASBY|CTEncoder busy, try again|KC1|WSB|", "KA|ASOK|CTKey issued|KC1|WSA|"}))
        << output;
    EXPECT_EQ(desk->CallRooms(), std::vector<std::string>{"W03_Card 0101"});
}

} // namespace
} // namespace doorlock

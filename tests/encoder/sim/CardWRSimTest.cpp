// The simulated encoder's contract, checked through its three exported functions.
#include "encoder/CardWRUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/SimulatedEncoderCases.h"
#include "tests/support/SimulatedEncoderTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace doorlock {

namespace {

std::string LocalSecond(long long milliseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

class CardWRSimTest : public SimulatedEncoderTest {
protected:
    std::vector<std::string> LastCall() const
    {
        const std::vector<std::string> calls = CallLines();
        return calls.empty() ? std::vector<std::string>() : SplitText(calls.back(), "\t");
    }
    static int WriteValid(const char* room = "0101", const char* port = "3")
    {
        return W03_Card(port, "1", room, "202403051420", "202403071230", "AB12", "1");
    }
};

TEST_F(CardWRSimTest, EachCallLogsOneTabSeparatedLineWhenItReturns)
{
    EXPECT_EQ(W03_Card("3", "1", "0101", "202403051420", "202403071230", "AB12", "1"), 1);
    EXPECT_EQ(R03_Card("3"), 1);
    EXPECT_EQ(L03_Card("2"), 1);
    EXPECT_EQ(L03_Card("2"), -2);

    const std::vector<std::string> calls = CallLines();
    ASSERT_EQ(calls.size(), 4u);
    const std::vector<std::string> expected[] = {
        {"W03_Card", "3", "1", "0101", "202403051420", "202403071230", "AB12", "1", "=1"},
        {"R03_Card", "3", "=1"},
        {"L03_Card", "2", "=1"},
        {"L03_Card", "2", "=-2"},
    };
    long long previousEnd = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        std::vector<std::string> fields = SplitText(calls[i], "\t");
        ASSERT_GE(fields.size(), 3u) << calls[i];
        ASSERT_TRUE(std::regex_match(fields[0], std::regex(R"(\d{13})"))) << calls[i];
        ASSERT_TRUE(std::regex_match(fields[1], std::regex(R"(\d{13})"))) << calls[i];
        const long long start = std::stoll(fields[0]), end = std::stoll(fields[1]);
        EXPECT_LE(start, end) << calls[i];
        EXPECT_LE(previousEnd, end) << "lines are in the order the calls returned";
        previousEnd = end;
        fields.erase(fields.begin(), fields.begin() + 2);
        EXPECT_EQ(fields, expected[i]) << calls[i];
    }
}

TEST_F(CardWRSimTest, ArgumentsAreLoggedOnOneLineWhateverTheyHold)
{
    EXPECT_EQ(W03_Card("3", "1", "a\tb\nc\\d", "202403051420", "202403071230", "AB12", "1"), 1);
    EXPECT_EQ(W03_Card("3", "1", nullptr, "202403051420", "202403071230", "AB12", "1"), 1);
    const std::vector<std::string> calls = CallLines();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(SplitText(calls[0], "\t").at(5), "a\\tb\\nc\\\\d");
    EXPECT_EQ(SplitText(calls[1], "\t").at(5), "");
}

TEST_F(CardWRSimTest, StateDirectoryIsCreatedWhenMissing)
{
    const std::string nested = work.File("a/b/state");
    ::setenv("CARDWR_SIM_DIR", nested.c_str(), 1);
    EXPECT_EQ(L03_Card("1"), -2);
    EXPECT_EQ(TextLines(ReadFileBytes(nested + "/calls.log")).size(), 1u);
}

TEST_F(CardWRSimTest, WithoutTheVariableTheStateLivesInTheCurrentDirectory)
{
    ::unsetenv("CARDWR_SIM_DIR");
    EXPECT_EQ(WriteValid(), 1);
    EXPECT_TRUE(std::filesystem::exists("cardwr-sim/card"));
    EXPECT_EQ(TextLines(ReadFileBytes("cardwr-sim/calls.log")).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(StateDir()));
}

TEST_F(CardWRSimTest, InjectedResultsAreTakenOneLineAtATimeAndDoNothingElse)
{
    InjectResults("-9\r\n7\n1\nnot a number\n-9\n");

    EXPECT_EQ(WriteValid(), -9);
    EXPECT_FALSE(std::filesystem::exists(StateFile("card"))) << "an injected result writes no card";
    EXPECT_EQ(ReadFileBytes(StateFile("results")), "7\n1\nnot a number\n-9\n");

    EXPECT_EQ(L03_Card("9"), 7) << "injected before the port is looked at";
    EXPECT_EQ(R03_Card("1"), 1);
    EXPECT_FALSE(std::filesystem::exists("R_card.txt")) << "an injected success reads no card";
    EXPECT_EQ(ReadFileBytes(StateFile("results")), "not a number\n-9\n");

    // A first line that is not an integer is not a result: the call works and the file stays.
    EXPECT_EQ(WriteValid(), 1);
    EXPECT_EQ(ReadFileBytes(StateFile("results")), "not a number\n-9\n");

    const std::vector<std::string> calls = CallLines();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(SplitText(calls[0], "\t").back(), "=-9");
    EXPECT_EQ(SplitText(calls[1], "\t").back(), "=7");
    EXPECT_EQ(SplitText(calls[2], "\t").back(), "=1");
}

TEST_F(CardWRSimTest, TheLastInjectedLineLeavesAnEmptyFile)
{
    InjectResults("  -4  ");
    EXPECT_EQ(R03_Card("1"), -4);
    EXPECT_EQ(ReadFileBytes(StateFile("results")), "");
    EXPECT_EQ(R03_Card("1"), -2);
}

TEST_F(CardWRSimTest, DelayIsReadAtEveryCall)
{
    ::setenv("CARDWR_SIM_DELAY_MS", "120", 1);
    EXPECT_EQ(R03_Card("1"), -2);
    ::setenv("CARDWR_SIM_DELAY_MS", "not a number", 1);
    EXPECT_EQ(R03_Card("1"), -2);
    const std::vector<std::string> calls = CallLines();
    ASSERT_EQ(calls.size(), 2u);
    const std::vector<std::string> delayed = SplitText(calls[0], "\t");
    EXPECT_GE(std::stoll(delayed[1]) - std::stoll(delayed[0]), 120) << calls[0];
}

struct PortCase {
    const char* name;
    const char* port;
    bool hasEncoder;
};
inline void PrintTo(const PortCase& c, std::ostream* os)
{
    *os << c.name;
}

class CardWRSimPortTest : public CardWRSimTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(CardWRSimPortTest, OnlyPortsOneToSixHaveAnEncoder)
{
    const PortCase& c = GetParam();
    const int expectedWithoutCard = c.hasEncoder ? -2 : -3;
    EXPECT_EQ(R03_Card(c.port), expectedWithoutCard);
    EXPECT_EQ(L03_Card(c.port), expectedWithoutCard);
    EXPECT_EQ(WriteValid("0101", c.port), c.hasEncoder ? 1 : -3);
    EXPECT_EQ(std::filesystem::exists(StateFile("card")), c.hasEncoder);
    // A bad port is refused before the other arguments are looked at.
    EXPECT_EQ(W03_Card(c.port, "0", "1", "x", "y", "z", "2"), c.hasEncoder ? -4 : -3);
}

INSTANTIATE_TEST_SUITE_P(Ports, CardWRSimPortTest,
                         ::testing::Values(PortCase{"One", "1", true}, PortCase{"Six", "6", true},
                                           PortCase{"Zero", "0", false}, PortCase{"Seven", "7", false},
                                           PortCase{"Empty", "", false}, PortCase{"LeadingZero", "01", false},
                                           PortCase{"Blank", " 1", false}, PortCase{"PortName", "COM1", false},
                                           PortCase{"Null", nullptr, false}),
                         RowName);

class CardWRSimWriteTest : public CardWRSimTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CardWRSimWriteTest, ArgumentsAreChecked)
{
    const WriteCase& c = GetParam();
    EXPECT_EQ(W03_Card("1", c.counter, "0101", c.start, c.end, c.systemCode, c.flag), c.expected);
    EXPECT_EQ(std::filesystem::exists(StateFile("card")), c.expected == 1);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CardWRSimWriteTest, ::testing::ValuesIn(SimulatedWriteCases()), RowName);

TEST_F(CardWRSimTest, WrittenCardHoldsSevenFieldsEndingWithTheTimeOfWriting)
{
    ASSERT_EQ(W03_Card("4", "12", "0101", "202403051420", "202403071230", "AB12", "0"), 1);
    const std::vector<std::string> call = LastCall();
    ASSERT_EQ(call.size(), 11u);
    const std::string card = ReadFileBytes(StateFile("card"));
    ASSERT_FALSE(card.empty());
    EXPECT_EQ(card.back(), '\n');
    const std::vector<std::string> fields = SplitText(card.substr(0, card.size() - 1), "+");
    ASSERT_EQ(fields.size(), 7u) << card;
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 6),
              (std::vector<std::string>{"0101", "12", "202403051420", "202403071230", "0", "4"}));
    EXPECT_TRUE(std::regex_match(fields[6], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << fields[6];
    EXPECT_LE(LocalSecond(std::stoll(call[0])), fields[6]);
    EXPECT_GE(LocalSecond(std::stoll(call[1])), fields[6]);

    // A second write replaces the card.
    ASSERT_EQ(WriteValid("0202"), 1);
    EXPECT_EQ(ReadFileBytes(StateFile("card")).substr(0, 5), "0202+");
}

TEST_F(CardWRSimTest, ReadWritesTheCardLineWithCrLfIntoTheCurrentDirectory)
{
    EXPECT_EQ(R03_Card("1"), -2);
    EXPECT_FALSE(std::filesystem::exists("R_card.txt"));

    ASSERT_EQ(WriteValid(), 1);
    std::string card = ReadFileBytes(StateFile("card"));
    card.pop_back();
    WriteFileBytes("R_card.txt", "a much longer line left from an earlier read\r\n");
    EXPECT_EQ(R03_Card("5"), 1);
    EXPECT_EQ(ReadFileBytes("R_card.txt"), card + "\r\n");
    EXPECT_FALSE(std::filesystem::exists(StateFile("R_card.txt")));
    EXPECT_EQ(R03_Card("5"), 1) << "reading leaves the card on the encoder";
}

TEST_F(CardWRSimTest, EraseRemovesTheCard)
{
    EXPECT_EQ(L03_Card("1"), -2);
    ASSERT_EQ(WriteValid(), 1);
    EXPECT_EQ(L03_Card("6"), 1);
    EXPECT_FALSE(std::filesystem::exists(StateFile("card")));
    EXPECT_EQ(L03_Card("6"), -2);
    EXPECT_EQ(R03_Card("6"), -2);
}

TEST_F(CardWRSimTest, UnusableStateDirectoryFailsWithoutThrowing)
{
    WriteFileBytes(work.File("plain-file"), "x");
    ::setenv("CARDWR_SIM_DIR", work.File("plain-file").c_str(), 1);
    EXPECT_EQ(WriteValid(), -5);
    EXPECT_EQ(R03_Card("1"), -5);
    EXPECT_EQ(L03_Card("1"), -5);
}

const std::regex& CallLinePattern()
{
    static const std::regex pattern(R"(\d{13}\t\d{13}\t()"
                                    R"(W03_Card\t[1-6]\t1\t\d{4}\t202403051420\t202403071230\tAB12\t1\t=1|)"
                                    R"(R03_Card\t[1-6]\t=(1|-2)|)"
                                    R"(L03_Card\t[1-6]\t=(1|-2)))");
    return pattern;
}

// Mixed calls from one worker; the room number names the worker and the call.
void MakeCalls(int worker, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::string port = std::to_string(worker % 6 + 1);
        char room[16];
        std::snprintf(room, sizeof room, "%d%03d", worker % 10, i % 1000);
        switch (i % 3) {
        case 0: W03_Card(port.c_str(), "1", room, "202403051420", "202403071230", "AB12", "1"); break;
        case 1: R03_Card(port.c_str()); break;
        default: L03_Card(port.c_str()); break;
        }
    }
}

void ExpectWholeLines(const std::vector<std::string>& calls, size_t expectedCount)
{
    EXPECT_EQ(calls.size(), expectedCount);
    for (const std::string& line : calls)
        EXPECT_TRUE(std::regex_match(line, CallLinePattern())) << line;
}

TEST_F(CardWRSimTest, CallsFromManyThreadsGiveWholeLines)
{
    const int threads = 6, perThread = 60;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(MakeCalls, t, perThread);
    for (std::thread& worker : workers)
        worker.join();
    ExpectWholeLines(CallLines(), threads * perThread);
}

TEST_F(CardWRSimTest, CallsFromManyProcessesGiveWholeLines)
{
    const int processes = 4, perProcess = 60;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            MakeCalls(p, perProcess);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ExpectWholeLines(CallLines(), processes * perProcess);
}

} // namespace

} // namespace doorlock

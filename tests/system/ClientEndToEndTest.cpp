// The program on the simulated encoder, driven by doorlock-client as a front desk would.
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "tests/support/SystemTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

namespace doorlock {

namespace {

TCommandRun RunClient(int port, const std::string& arguments)
{
    return RunCommand(TestBinaryDirectory() + "doorlock-client --port " + std::to_string(port) + " " + arguments);
}

std::string Field(const std::string& output, const std::string& name)
{
    const std::string key = name + ": ";
    const size_t at = output.find(key);
    if (at == std::string::npos)
        return "<missing>";
    return output.substr(at + key.size(), output.find('\n', at) - at - key.size());
}

// The minute a card number's time stamp names, as a date-time.
TDateTime StampOf(const std::string& cardNo)
{
    return EncodeDate(std::stoi(cardNo.substr(0, 4)), std::stoi(cardNo.substr(4, 2)), std::stoi(cardNo.substr(6, 2))) +
           EncodeTime(std::stoi(cardNo.substr(8, 2)), std::stoi(cardNo.substr(10, 2)), 0, 0);
}

TEST(ClientEndToEnd, IssueReadEraseReadOnTheSimulatedEncoder)
{
    TProgramFolder folder;
    TChildProcess program;
    const int port = FreeLoopbackPort();
    folder.Start(program, port, 0);

    const TCommandRun issued = RunClient(port, "issue --building 01 --floor 02 --room 0101 --guest \"张三\" "
                                               "--check-in \"2026-12-16 14:00\" --check-out \"2026-12-18 12:00\" "
                                               "--register-id R7");
    ASSERT_EQ(issued.exitCode, 0) << issued.output;
    EXPECT_EQ(Field(issued.output, "ResultMessage"), "发卡成功");
    const std::string issuedNo = Field(issued.output, "CardNo");
    ASSERT_EQ(issuedNo.size(), 16u) << issued.output;
    EXPECT_EQ(issuedNo.substr(12), "0101");

    const TCommandRun read = RunClient(port, "read");
    ASSERT_EQ(read.exitCode, 0) << read.output;
    const std::string readNo = Field(read.output, "CardNo");
    ASSERT_EQ(readNo.size(), 16u) << read.output;
    EXPECT_EQ(readNo.substr(12), "0101");
    // The read number carries the minute the encoder wrote the card; the issued one the minute
    // the driver saw the write return. A write that straddles a minute makes them one apart.
    const double minutesApart = (StampOf(issuedNo) - StampOf(readNo)) * MinutesPerDay;
    EXPECT_TRUE(readNo == issuedNo || (minutesApart > 0.5 && minutesApart < 1.5)) << issuedNo << " " << readNo;

    const TCommandRun erased = RunClient(port, "erase");
    EXPECT_EQ(erased.exitCode, 0) << erased.output;
    EXPECT_EQ(Field(erased.output, "ResultMessage"), "注销卡成功 ");
    EXPECT_EQ(Field(erased.output, "CardNo"), "0");

    const TCommandRun readAgain = RunClient(port, "read");
    EXPECT_EQ(readAgain.exitCode, 1) << readAgain.output;
    EXPECT_EQ(Field(readAgain.output, "ResultCode"), "500");
    EXPECT_EQ(Field(readAgain.output, "CardNo"), "0");

    WriteFileBytes(folder.Dir + "unclosed.xml", "<Request type=\"IssueCard\">");
    const TCommandRun malformed = RunClient(port, "raw " + folder.Dir + "unclosed.xml");
    EXPECT_EQ(malformed.exitCode, 2) << malformed.output;
    EXPECT_NE(malformed.output.find("no reply"), std::string::npos) << malformed.output;

    EXPECT_EQ(program.Stop(SIGTERM), 0);
    // The log holds the service's and the driver's lines in CP936.
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Dir))
        if (entry.path().extension() == ".LOG")
            log += ReadFileBytes(entry.path().string());
    for (const char* line : {"收到消息: \r\n", "发卡成功,卡号为:", "房间(0101)发卡成功", "读卡成功，卡号为：",
                             "注销成功", "注销卡成功", "读卡失败-2", "完成一次操作"})
        EXPECT_NE(log.find(Utf8ToCp936(line)), std::string::npos) << line;
}

} // namespace

} // namespace doorlock

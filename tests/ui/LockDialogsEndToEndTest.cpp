// The lock dialogs together with the running service: the real listener and request handler,
// the encoder driver on the simulated encoder, and the dialogs driven as an operator would.
#include "platform/CodePageUnit.h"
#include "ui/DoorlockTestFormUnit.h"
#include "platform/LogFileUnit.h"
#include "ui/OptionFormUnit.h"
#include "config/OptionUnit.h"
#include "server/DoorlockServerUnit.h"
#include "tests/support/SimulatedEncoderTest.h"
#include "config/SysOptionUnit.h"
#include "tests/support/TestSupport.h"
#include "ui/UiSupportUnit.h"
#include "encoder/VardaneKX3DoorlockUnit.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace doorlock {

namespace {

long long EpochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The lines of calls.log for one function, each split into its fields.
std::vector<std::vector<std::string>> Calls(const std::vector<std::string>& lines, const std::string& function)
{
    std::vector<std::vector<std::string>> calls;
    for (const std::string& line : lines) {
        auto fields = SplitText(line, "\t");
        if (fields.size() > 2 && fields[2] == function)
            calls.push_back(fields);
    }
    return calls;
}

// The simulated encoder's state and the current directory (where R_card.txt goes) are the
// fixture's own.
class LockDialogsEndToEnd : public SimulatedEncoderTest {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "lockdialogs_end_to_end_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }
    static void TearDownTestSuite()
    {
        delete application;
        application = nullptr;
    }

    void SetUp() override
    {
        SimulatedEncoderTest::SetUp();
        WriteFileBytes(work.File("Option.ini"), "[DoorlockOption]\r\nPortName=COM1\r\nLockSystemCode=AB12\r\n"
                                                "[SysOption]\r\nDoorlockPortNo=0\r\n");
        catcher = std::make_unique<TMessageBoxCatcher>(
            [this](const TMessageRecord& message) { messages.push_back(message); });
        // The server with the encoder library's own driver; requests reach it through its
        // listener, as the hotel system's do.
        TServerOptions options;
        options.DataDirectory = work.Dir();
        server = std::make_unique<TDoorlockServer>(options);
        server->StartListener();
    }

    void TearDown() override
    {
        server.reset();
        catcher.reset();
        SimulatedEncoderTest::TearDown();
    }

    int Port() const { return server->ListenerPort(); }

    static std::string IssueRequest(const std::string& room)
    {
        return "<Request type=\"IssueCard\"><Id/><RegisterId>R1</RegisterId><BuildingCode>01</BuildingCode>"
               "<FloorCode>02</FloorCode><RoomNo>" +
               room +
               "</RoomNo><GuestName>Guest</GuestName><CheckInDate>2026-12-16</CheckInDate>"
               "<CheckInTime>14:00</CheckInTime><CheckOutDate>2026-12-18</CheckOutDate><CheckOutTime>12:00"
               "</CheckOutTime><IsCopy>0</IsCopy></Request>";
    }

    static inline QApplication* application = nullptr;
    std::unique_ptr<TDoorlockServer> server;
    std::vector<TMessageRecord> messages;
    std::unique_ptr<TMessageBoxCatcher> catcher;
};

TEST_F(LockDialogsEndToEnd, NewPortFromTheOptionsDialogReachesTheEncoderWithoutARestart)
{
    ASSERT_NE(ExchangeLoopback(Port(), IssueRequest("0101")).find("<ResultCode>200</ResultCode>"), std::string::npos);
    {
        TOptionForm form(server->Option.get(), server->RequestLock);
        form.show();
        form.PortNameCmb->setCurrentIndex(3);
        form.OKBtn->click();
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Text, Gbk("请重新启动程序,以启用设置的参数！"));

    EXPECT_NE(ExchangeLoopback(Port(), IssueRequest("0102")).find("<ResultCode>200</ResultCode>"), std::string::npos);
    const auto writes = Calls(CallLines(), "W03_Card");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0][3], "1");
    EXPECT_EQ(writes[1][3], "4");
}

TEST_F(LockDialogsEndToEnd, RequestDuringATestDialogWriteWaitsForItAndIsThenAnswered)
{
    ::setenv("CARDWR_SIM_DELAY_MS", "1000", 1);
    TDoorlockTestForm form(TestDeskOf(*server));
    form.show();
    long long sentAt = 0;
    std::string reply;
    std::thread client([this, &sentAt, &reply] {
        // Well inside the one-second write that the window thread is about to start.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sentAt = EpochMs();
        reply = ExchangeLoopback(Port(), "<Request type=\"ReadCard\"/>");
    });
    form.WriteCardBtn->click();
    client.join();

    EXPECT_TRUE(messages.empty());
    const std::vector<std::string> lines = CallLines();
    const auto writes = Calls(lines, "W03_Card");
    const auto reads = Calls(lines, "R03_Card");
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(writes[0][5], "01"); // the test dialog's room number
    // The request arrived while the write ran, and its read began only after the write ended.
    EXPECT_LT(sentAt, std::stoll(writes[0][1]));
    EXPECT_LE(std::stoll(writes[0][1]), std::stoll(reads[0][0]));
    EXPECT_NE(reply.find("<ResultCode>200</ResultCode>"), std::string::npos) << reply;
}

} // namespace

} // namespace doorlock

// The lock dialogs together with the running service: the real listener and request handler,
// the encoder driver on the simulated encoder, and the dialogs driven as an operator would.
#include "CodePageUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "DoorlockTestFormUnit.h"
#include "ListenerUnit.h"
#include "LogFileUnit.h"
#include "OptionFormUnit.h"
#include "OptionUnit.h"
#include "ProcessContextUnit.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"
#include "UiSupportUnit.h"
#include "VardaneKX3DoorlockUnit.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace doorlock {

namespace {

long long EpochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

// The encoder's calls of one function, as fields of calls.log.
std::vector<std::vector<std::string>> Calls(const std::string& log, const std::string& function)
{
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        auto fields = Fields(line);
        if (fields.size() > 2 && fields[2] == function)
            calls.push_back(fields);
    }
    return calls;
}

class LockDialogsEndToEnd : public ::testing::Test {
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
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        oldDirectory = cwd;
        ASSERT_EQ(::chdir(dir.Dir().c_str()), 0); // R_card.txt belongs to the current directory
        ::setenv("CARDWR_SIM_DIR", dir.File("sim").c_str(), 1);
        ::unsetenv("CARDWR_SIM_DELAY_MS");
        WriteFileBytes(dir.File("Option.ini"), "[DoorlockOption]\r\nPortName=COM1\r\nLockSystemCode=AB12\r\n");
        LogFile = std::make_unique<TLogFile>(dir.File("test.LOG"));
        Option = std::make_unique<TOption>(dir.File("Option.ini"));
        Option->Load();
        SysOption = std::make_unique<TSysOption>(dir.File("Option.ini"));
        SysOption->Load();
        driver = std::make_unique<TVardaneKX3Doorlock>(Option.get(), LogFile.get());
        Doorlock = driver.get();
        SetMessageBoxInterceptor([this](const TMessageRecord& message) { messages.push_back(message); });
        listener.SetPort(0);
        listener.Activate();
    }

    void TearDown() override
    {
        listener.Deactivate();
        SetMessageBoxInterceptor(nullptr);
        Doorlock = nullptr;
        driver.reset();
        SysOption.reset();
        Option.reset();
        LogFile.reset();
        ::unsetenv("CARDWR_SIM_DELAY_MS");
        ::unsetenv("CARDWR_SIM_DIR");
        ASSERT_EQ(::chdir(oldDirectory.c_str()), 0);
    }

    std::string CallsLog() const { return ReadFileBytes(dir.File("sim/calls.log")); }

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
    TempDir dir;
    std::string oldDirectory;
    std::unique_ptr<TVardaneKX3Doorlock> driver;
    std::vector<TMessageRecord> messages;
    // Requests reach the objects that SetUp puts in place, as the main window's listener's do.
    TTcpListener listener{[](TConnection& connection, const std::u16string& request) {
                              TDoorlockMessageHandler handler(ProcessContext());
                              handler.HandleMessage(connection, request);
                          },
                          RequestLock, nullptr};
};

TEST_F(LockDialogsEndToEnd, NewPortFromTheOptionsDialogReachesTheEncoderWithoutARestart)
{
    ASSERT_NE(ExchangeLoopback(listener.Port(), IssueRequest("0101")).find("<ResultCode>200</ResultCode>"), std::string::npos);
    {
        TOptionForm form;
        form.show();
        form.PortNameCmb->setCurrentIndex(3);
        form.OKBtn->click();
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Text, Gbk("请重新启动程序,以启用设置的参数！"));

    EXPECT_NE(ExchangeLoopback(listener.Port(), IssueRequest("0102")).find("<ResultCode>200</ResultCode>"), std::string::npos);
    const auto writes = Calls(CallsLog(), "W03_Card");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0][3], "1");
    EXPECT_EQ(writes[1][3], "4");
}

TEST_F(LockDialogsEndToEnd, RequestDuringATestDialogWriteWaitsForItAndIsThenAnswered)
{
    ::setenv("CARDWR_SIM_DELAY_MS", "1000", 1);
    TDoorlockTestForm form;
    form.show();
    long long sentAt = 0;
    std::string reply;
    std::thread client([this, &sentAt, &reply] {
        // Well inside the one-second write that the window thread is about to start.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sentAt = EpochMs();
        reply = ExchangeLoopback(listener.Port(), "<Request type=\"ReadCard\"/>");
    });
    form.WriteCardBtn->click();
    client.join();

    EXPECT_TRUE(messages.empty());
    const std::string log = CallsLog();
    const auto writes = Calls(log, "W03_Card");
    const auto reads = Calls(log, "R03_Card");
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

// The data directory on a full disk: a small tmpfs of the test's own, filled to its last block
// by a filler file. The program goes on answering and writing cards while its log entries and
// card records are refused, and the settings dialogs report a save that cannot be written
// without harming Option.ini. Once the filler is gone, everything is written again.
#include "ui/ChangePasswordFormUnit.h"
#include "tests/support/FaultSupport.h"
#include "tests/support/ModalAnswer.h"
#include "ui/OptionFormUnit.h"
#include "config/OptionUnit.h"
#include "platform/ProfileFileUnit.h"
#include "tests/support/RowName.h"
#include "config/SysOptionUnit.h"
#include "ui/UiSupportUnit.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <vector>

namespace doorlock {

namespace {

using namespace std::chrono_literals;

constexpr size_t DiskSize = 1024 * 1024;
// A tmpfs hands out whole pages: an append that stays within a file's last page needs no
// space, one that goes past it needs a new page.
constexpr size_t Page = 4096;

// ---- the program

std::string IssueRequest(const std::string& room, const std::string& registerId, bool copy)
{
    return "<Request type=\"IssueCard\"><Id/><RegisterId>" + registerId +
           "</RegisterId><BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomNo>" + room +
           "</RoomNo><GuestName>张三</GuestName><CheckInDate>2026-12-16</CheckInDate><CheckInTime>14:00</CheckInTime>"
           "<CheckOutDate>2026-12-18</CheckOutDate><CheckOutTime>12:00</CheckOutTime><IsCopy>" +
           (copy ? "1" : "0") + "</IsCopy></Request>";
}
const std::string ReadRequest = "<Request type=\"ReadCard\"/>";
const std::string EraseRequest = "<Request type=\"EraseCard\"/>";

std::string Field(const std::string& reply, const std::string& tag)
{
    const std::string open = "<" + tag + ">";
    const size_t begin = reply.find(open);
    const size_t end = reply.find("</" + tag + ">");
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return "<missing>";
    return reply.substr(begin + open.size(), end - begin - open.size());
}

// A card number is the minute of writing (twelve digits) and the room (four).
std::string RoomOfCard(const std::string& cardNo)
{
    return cardNo.size() == 16 ? cardNo.substr(12) : "<card number " + cardNo + ">";
}

bool Answered(const std::string& reply)
{
    return reply.size() > 1 && reply.back() == '\0' && reply.find("</DoorResponse>") != std::string::npos;
}

// Every log file of the data directory, one after the other.
std::string LogOf(const std::string& dataDir)
{
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dataDir))
        if (entry.path().extension() == ".LOG")
            log += ReadFileBytes(entry.path().string());
    return log;
}

// Where the log stops being made of whole entries, or empty when it is. An entry is a
// time-stamped line ending with CR LF; the entry of a received request continues with the
// request's text, which must be one of those sent, on a line of its own. An entry cut short
// by the full disk shows as a line that ends early with the next entry glued to it, or as a
// received entry without its request.
std::string BrokenEntry(const std::string& log, const std::set<std::string>& requests)
{
    static const std::regex stamped("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} .*");
    static const std::regex stampInside(".\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ");
    static const std::string received = Gbk("收到消息: ");
    if (!log.empty() && log.size() < 2)
        return "a log of one byte";
    if (!log.empty() && log.compare(log.size() - 2, 2, "\r\n") != 0)
        return "the log ends inside an entry: ..." + log.substr(log.size() - std::min<size_t>(log.size(), 80));
    bool requestDue = false;
    for (size_t begin = 0; begin < log.size();) {
        const size_t end = log.find("\r\n", begin);
        const std::string line = log.substr(begin, end - begin);
        begin = end + 2;
        if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
            return "a line end other than CR LF in: " + line;
        if (std::regex_search(line, stampInside))
            return "an entry glued to the one before: " + line;
        if (requestDue) {
            requestDue = false;
            if (requests.count(line) == 0)
                return "a received entry without its request, followed by: " + line;
            continue;
        }
        if (!std::regex_match(line, stamped))
            return "a line without a time stamp: " + line;
        requestDue = line.size() >= received.size() &&
                     line.compare(line.size() - received.size(), received.size(), received) == 0;
    }
    return requestDue ? "the last received entry lacks its request" : "";
}

// The card lying on the simulated encoder: its fields, empty when there is none.
std::vector<std::string> CardOnEncoder(const TProgramFolder& folder)
{
    std::string line = ReadFileBytes(folder.EncoderState() + "/card");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    std::vector<std::string> fields;
    for (size_t begin = 0; !line.empty() && begin <= line.size();) {
        const size_t plus = std::min(line.find('+', begin), line.size());
        fields.push_back(line.substr(begin, plus - begin));
        begin = plus + 1;
    }
    return fields;
}

class FullDiskProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!disk.Refused().empty())
            GTEST_SKIP() << disk.Refused();
        std::filesystem::create_directory(dataDir);
        StartProgramOnDataDir(folder, program, port, dataDir);
    }

    // One request; the reply, or empty when none came. The bound only keeps a fault from
    // hanging the test.
    std::string Exchange(const std::string& request)
    {
        sent.insert(Gbk(request));
        return ExchangeWithin(port, request, 30s);
    }

    // Declared first, so that it is unmounted last: after the program has stopped.
    TSmallDisk disk{DiskSize};
    const std::string dataDir = disk.Dir() + "data/";
    TProgramFolder folder;
    TChildProcess program;
    const int port = FreeLoopbackPort();
    // Every request sent, as the log holds it (CP936).
    std::set<std::string> sent;
};

TEST_F(FullDiskProgramTest, RequestsAreAnsweredAndCardsWrittenThenEverythingIsWrittenAgainOnceSpaceIsFreed)
{
    const std::string first = Exchange(IssueRequest("0100", "BEFORE", false));
    ASSERT_EQ(Field(first, "ResultCode"), "200") << first;
    // An entry can only be cut short when the log's last page has room left: make sure it has.
    for (int i = 0; i < 10 && LogOf(dataDir).size() % Page == 0; ++i)
        Exchange(ReadRequest);
    const int64_t recordsBefore = TCardDatabase(dataDir + "Client.db").Count("T_IssueCardRecord");
    const size_t receivedBefore = Occurrences(LogOf(dataDir), Gbk("收到消息: "));

    const size_t filler = disk.Fill();
    ASSERT_EQ(disk.FreeBytes(), 0) << "the filler took " << filler << " bytes";

    // Rounds of a guest's cards: a new card, a copy, reading it, erasing it. Each round adds a
    // room and two records, and together the rounds log far more than the page's room left.
    constexpr int Rounds = 8;
    int requests = 0, answered = 0;
    for (int round = 0; round < Rounds; ++round) {
        const std::string room = "02" + std::to_string(10 + round);
        SCOPED_TRACE("room " + room);
        const std::string registerId = "FULL" + std::to_string(round);

        const std::string issued = Exchange(IssueRequest(room, registerId, false));
        const std::vector<std::string> newCard = CardOnEncoder(folder);
        const std::string copied = Exchange(IssueRequest(room, registerId, true));
        const std::vector<std::string> copyCard = CardOnEncoder(folder);
        const std::string read = Exchange(ReadRequest);
        const std::string erased = Exchange(EraseRequest);
        const std::vector<std::string> afterErase = CardOnEncoder(folder);
        for (const std::string* reply : {&issued, &copied, &read, &erased}) {
            ++requests;
            answered += Answered(*reply) ? 1 : 0;
            EXPECT_EQ(Field(*reply, "ResultCode"), "200") << *reply;
        }
        EXPECT_EQ(Field(issued, "ResultMessage"), "发卡成功");
        EXPECT_EQ(RoomOfCard(Field(issued, "CardNo")), room);
        ASSERT_EQ(newCard.size(), 7u);
        EXPECT_EQ(newCard[0], room);
        EXPECT_EQ(newCard[4], "1") << "a new card";
        ASSERT_EQ(copyCard.size(), 7u);
        EXPECT_EQ(copyCard[0], room);
        EXPECT_EQ(copyCard[4], "0") << "a copy card";
        EXPECT_EQ(RoomOfCard(Field(read, "CardNo")), room);
        EXPECT_TRUE(afterErase.empty()) << "the card was not erased";
    }
    ASSERT_TRUE(program.Running()) << ReadFileBytes(folder.Output());
    EXPECT_EQ(disk.FreeBytes(), 0) << "the program freed space on its own";

    // The disk did refuse: log entries were lost and card records were not written.
    const std::string logWhileFull = LogOf(dataDir);
    const size_t receivedWhileFull = Occurrences(logWhileFull, Gbk("收到消息: ")) - receivedBefore;
    const int64_t recordsWhileFull = TCardDatabase(dataDir + "Client.db").Count("T_IssueCardRecord") - recordsBefore;
    std::printf("[ figures ] requests answered while the disk was full: %d of %d (received entries logged: %zu, "
                "card records written: %lld of %d)\n",
                answered, requests, receivedWhileFull, static_cast<long long>(recordsWhileFull), 2 * Rounds);
    RecordProperty("answered_while_full", answered);
    EXPECT_EQ(answered, requests);
    EXPECT_LT(receivedWhileFull, static_cast<size_t>(requests)) << "no log entry was lost";
    EXPECT_LT(recordsWhileFull, 2 * Rounds) << "no card record was refused";
    EXPECT_EQ(BrokenEntry(logWhileFull, sent), "");

    disk.Free();
    ASSERT_GT(disk.FreeBytes(), 0);
    const std::string after = IssueRequest("0399", "AFTER", false);
    const std::string reply = Exchange(after);
    ASSERT_EQ(Field(reply, "ResultCode"), "200") << reply;
    const std::string cardNo = Field(reply, "CardNo");

    const std::string log = LogOf(dataDir);
    EXPECT_NE(log.find(Gbk("收到消息: \r\n" + after + "\r\n")), std::string::npos) << "the next log entry is missing";
    EXPECT_NE(log.find(Gbk("房间(0399)发卡成功\r\n")), std::string::npos);
    EXPECT_EQ(BrokenEntry(log, sent), "");
    {
        const TCardDatabase database(dataDir + "Client.db");
        EXPECT_EQ(database.IssueRecords(cardNo, "AFTER"), 1) << "the next record is missing";
        EXPECT_EQ(database.Rooms("01020399"), 1);
        EXPECT_EQ(database.IssueRecords(Field(first, "CardNo"), "BEFORE"), 1) << "a record from before is gone";
    }

    const int status = program.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(TCardDatabase(dataDir + "Client.db").IntegrityCheck(), std::vector<std::string>{"ok"});
}

// ---- the settings dialogs, in this process

const std::string LongPath = "D:\\Program Files\\Lock System V7.04\\database\\front desk\\aa.mdb";
const std::string NewPassword = "new-secret";

// How one dialog saves: what the operator does, and how a save that went through shows.
struct TSaveCase {
    const char* name;
    // Opens the dialog, makes a change and presses OK; presses Cancel when the dialog is still
    // open afterwards. Returns whether it was.
    std::function<bool(TOption& option, TSysOption& sysOption, std::mutex& requestLock)> save;
    // The dialog's message for a save that went through (UTF-8).
    const char* savedMessage;
    // Whether the dialog stays open after a save that failed.
    bool staysOpenAfterFailure;
    // Checks the file after a save that went through.
    std::function<void(const std::string& file)> checkSaved;
};
void PrintTo(const TSaveCase& c, std::ostream* os)
{
    *os << c.name;
}

bool SaveLockOptions(TOption& option, TSysOption&, std::mutex& requestLock)
{
    bool open = false;
    const auto answer = TModalAnswer::When<TOptionForm>([&open](TOptionForm& form) {
        form.PortNameCmb->setCurrentIndex(2);
        form.DbPathEdit->clear();
        QTest::keyClicks(form.DbPathEdit, QString::fromStdString(LongPath));
        form.OKBtn->click();
        open = form.isVisible();
        if (open)
            form.CancelBtn->click();
    });
    ShowOptionForm(option, requestLock);
    return open;
}

bool ChangeThePassword(TOption&, TSysOption& sysOption, std::mutex&)
{
    bool open = false;
    const auto answer = TModalAnswer::When<TChangePasswordForm>([&open](TChangePasswordForm& dialog) {
        QTest::keyClicks(dialog.edtPswd, QString::fromStdString(NewPassword));
        QTest::keyClicks(dialog.edtConfirmPswd, QString::fromStdString(NewPassword));
        dialog.btnOK->click();
        open = dialog.isVisible();
        if (open)
            dialog.btnCancel->click();
    });
    ShowChangePasswordDialog(sysOption);
    return open;
}

class FullDiskSettingsTest : public ::testing::TestWithParam<TSaveCase> {
protected:
    void SetUp() override
    {
        if (!disk.Refused().empty())
            GTEST_SKIP() << disk.Refused();
        // The file ends a few bytes short of a full page, as a hotel's long room list may
        // leave it, so that the saved file needs a page more than the old one.
        std::string settings = "[SysOption]\r\nPassword=secret\r\nDoorlockPortNo=8886\r\n"
                               "[DoorlockOption]\r\nPortName=COM1\r\nDataBasePath=C:\\lock\\aa.mdb\r\n"
                               "[FiasRooms]\r\n";
        for (int room = 100; settings.size() + 64 < Page; ++room)
            settings +=
                std::to_string(room) + "=A,0" + std::to_string(room / 100) + "," + std::to_string(room) + "\r\n";
        settings += "; " + std::string(Page - 8 - settings.size() - 4, '-') + "\r\n";
        WriteFileBytes(file, settings);

        Option = std::make_unique<TOption>(file);
        Option->Load();
        SysOption = std::make_unique<TSysOption>(file);
        SysOption->Load();
        save = [this, c = GetParam()] { return c.save(*Option, *SysOption, requestLock); };
        SetApplicationTitle(Gbk("TavoroInnvara门锁接口"));
        catcher = std::make_unique<TMessageBoxCatcher>([this](const TMessageRecord& box) { messages.push_back(box); });
    }
    void TearDown() override
    {
        catcher.reset();
        SetApplicationTitle("");
        SysOption.reset();
        Option.reset();
    }

    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(disk.Dir()))
            names.insert(entry.path().filename().string());
        return names;
    }

    TSmallDisk disk{DiskSize};
    const std::string file = disk.Dir() + "Option.ini";
    std::vector<TMessageRecord> messages;
    std::unique_ptr<TMessageBoxCatcher> catcher;
    std::unique_ptr<TOption> Option;
    std::unique_ptr<TSysOption> SysOption;
    std::mutex requestLock;
    // The case's dialog on the settings above.
    std::function<bool()> save;
};

TEST_P(FullDiskSettingsTest, AFailedSaveIsReportedAndKeepsTheFileThenTheNextSaveWorks)
{
    const TSaveCase& c = GetParam();
    const std::string before = ReadFileBytes(file);
    const size_t filler = disk.Fill();
    ASSERT_EQ(disk.FreeBytes(), 0) << "the filler took " << filler << " bytes";
    const std::set<std::string> filesWhenFull = Files();

    EXPECT_EQ(save(), c.staysOpenAfterFailure);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Text, "Unable to write to " + file + ".");
    EXPECT_EQ(messages[0].Caption, Gbk("TavoroInnvara门锁接口"));
    EXPECT_EQ(messages[0].Icon, TMessageIcon::Critical);
    EXPECT_EQ(ReadFileBytes(file), before) << "Option.ini changed on the full disk";
    EXPECT_EQ(Files(), filesWhenFull) << "a save left a file behind";

    disk.Free();
    messages.clear();
    EXPECT_FALSE(save()) << "the dialog stayed open after a save that went through";
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Text, Gbk(c.savedMessage));
    EXPECT_EQ(messages[0].Icon, TMessageIcon::Information);
    const std::string saved = ReadFileBytes(file);
    EXPECT_GT(saved.size(), Page);
    EXPECT_NE(saved.find(before.substr(before.find("[FiasRooms]"))), std::string::npos) << "other lines changed";
    c.checkSaved(file);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, FullDiskSettingsTest,
    ::testing::Values(TSaveCase{"LockOptions", SaveLockOptions, "请重新启动程序,以启用设置的参数！", false,
                                [](const std::string& file) {
                                    EXPECT_EQ(ReadProfileString(file, "DoorlockOption", "PortName"),
                                              std::optional<std::string>("COM3"));
                                    EXPECT_EQ(ReadProfileString(file, "DoorlockOption", "DataBasePath"),
                                              std::optional<std::string>(LongPath));
                                }},
                      TSaveCase{"PasswordChange", ChangeThePassword, "管理员密码更改成功！", true,
                                [](const std::string& file) {
                                    TSysOption stored(file);
                                    stored.Load();
                                    EXPECT_TRUE(IsHashedPassword(stored.Password));
                                    EXPECT_TRUE(stored.CheckPassword(NewPassword));
                                }}),
    RowName);

} // namespace

} // namespace doorlock

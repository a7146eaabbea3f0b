// The card records window: the filter, the pages, the count, the export, closing while a
// query runs, an export of many records while card requests are served and closing while it
// runs, and the main window's command that opens it behind the password.
#include "ui/CheckPasswordFormUnit.h"
#include "platform/CodePageUnit.h"
#include "cards/CardDeskUnit.h"
#include "protocols/xml/XmlConnectionUnit.h"
#include "listener/ListenerUnit.h"
#include "ui/MainFormUnit.h"
#include "tests/support/ModalAnswer.h"
#include "records/RecordCsvUnit.h"
#include "tests/support/RecordingDoorlock.h"
#include "ui/RecordsFormUnit.h"
#include "tests/support/RecordsTestDatabase.h"
#include "config/SysOptionUnit.h"
#include "tests/support/WindowTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace doorlock {

namespace {

QString Text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

std::string Cell(const TRecordsForm& form, int row, int column)
{
    const QTableWidgetItem* item = form.grdRecords->item(row, column);
    return item ? item->text().toStdString() : std::string("<none>");
}

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Runs the event loop until the condition holds; false when it did not within the bound.
bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds bound = 10s)
{
    const auto deadline = SteadyClock::now() + bound;
    while (!condition()) {
        if (SteadyClock::now() > deadline)
            return false;
        QTest::qWait(2);
    }
    return true;
}

// Runs the event loop until the worker's result has reached the window.
bool WaitIdle(const TRecordsForm& form, std::chrono::seconds bound = 10s)
{
    return WaitFor([&] { return !form.Busy(); }, bound);
}

long long Milliseconds(SteadyClock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Lines ended by CRLF (no cell of the records below holds a line break).
size_t CsvLineCount(const std::string& csv)
{
    size_t lines = 0;
    for (size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2))
        ++lines;
    return lines;
}

class RecordsWindowTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // A copy card with a Chinese name in the range, one outside the dates, one in another room.
        Db.Add({"R1", "0101", "张三", At(2026, 3, 2, 10, 0, 0), true, "A0000001", 1});
        Db.Add({"R2", "0102", "李四", At(2026, 3, 5, 9, 0, 0), false, "A0000002", 1});
        Db.Add({"R3", "0201", "张三丰", At(2026, 3, 3, 8, 0, 0), false, "A0000003", 2});
        Db.Add({"R4", "0103", "王五", At(2026, 3, 4, 23, 59, 59), false, "A0000004", 1});
    }

    void Query(TRecordsForm& form, const char* room, const char* from, const char* to, const char* guest)
    {
        form.edtRoom->setText(Text(room));
        form.edtFrom->setText(Text(from));
        form.edtTo->setText(Text(to));
        form.edtGuest->setText(Text(guest));
        form.btnQuery->click();
        ASSERT_TRUE(WaitIdle(form));
    }

    TRecordsDatabase Db;
    std::mutex Lock;
};

TEST_F(RecordsWindowTest, ShowsTheTitleFieldsAndColumns)
{
    TRecordsForm form(Db.Manager.get(), &Lock);
    EXPECT_EQ(form.windowTitle(), Text("发卡记录"));
    EXPECT_EQ(form.lblRoom->text(), Text("房号"));
    EXPECT_EQ(form.lblFrom->text(), Text("起始日期"));
    EXPECT_EQ(form.lblTo->text(), Text("截止日期"));
    EXPECT_EQ(form.lblGuest->text(), Text("客人姓名"));
    EXPECT_EQ(form.btnQuery->text(), Text("查询"));
    EXPECT_EQ(form.btnExport->text(), Text("导出CSV…"));
    QStringList headers;
    for (int column = 0; column < form.grdRecords->columnCount(); ++column)
        headers << form.grdRecords->horizontalHeaderItem(column)->text();
    EXPECT_EQ(headers.join(','), Text("操作时间,房号,客人姓名,入住时间,离店时间,卡起始时间,复制卡,卡号,登记号,卡类型"));
}

TEST_F(RecordsWindowTest, ShowsTheRecordsTheFilterMatchesNewestFirst)
{
    TRecordsForm form(Db.Manager.get(), &Lock);
    form.show();
    Query(form, "01", "2026-03-02", "2026-03-04", "");
    ASSERT_EQ(form.grdRecords->rowCount(), 2);
    // The end date counts its whole day; the other room and the later day are left out.
    EXPECT_EQ(Cell(form, 0, 0), "2026-03-04 23:59:59");
    EXPECT_EQ(Cell(form, 0, 1), "0103");
    EXPECT_EQ(Cell(form, 1, 0), "2026-03-02 10:00:00");
    EXPECT_EQ(Cell(form, 1, 1), "0101");
    EXPECT_EQ(Cell(form, 1, 2), "张三");
    EXPECT_EQ(Cell(form, 1, 6), "是");
    EXPECT_EQ(Cell(form, 1, 7), "A0000001");
    EXPECT_EQ(Cell(form, 1, 8), "R1");
    EXPECT_EQ(Cell(form, 0, 6), "否");
    EXPECT_EQ(form.lblCount->text(), Text("共 2 条记录"));

    Query(form, "", "", "", "张三");
    ASSERT_EQ(form.grdRecords->rowCount(), 2);
    EXPECT_EQ(Cell(form, 0, 2), "张三丰");
    EXPECT_EQ(Cell(form, 1, 2), "张三");
    EXPECT_EQ(form.lblCount->text(), Text("共 2 条记录"));
    EXPECT_TRUE(Messages.empty());
    EXPECT_TRUE(form.btnQuery->isEnabled());
    EXPECT_TRUE(form.btnExport->isEnabled());
}

TEST_F(RecordsWindowTest, ADateThatDoesNotExistShowsAnErrorBox)
{
    TRecordsForm form(Db.Manager.get(), &Lock);
    Query(form, "", "", "", "");
    ASSERT_EQ(form.grdRecords->rowCount(), 4);
    Query(form, "", "2026-02-30", "", "");
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Icon, TMessageIcon::Critical);
    EXPECT_NE(Cp936ToUtf8(Messages[0].Text).find("2026-02-30"), std::string::npos);
    // The listing shown stays as it was.
    EXPECT_EQ(form.grdRecords->rowCount(), 4);
    Query(form, "", "", "2026/03/01", "");
    EXPECT_EQ(Messages.size(), 2u);
}

TEST_F(RecordsWindowTest, LoadsTheNextPageWhenScrolledToTheEnd)
{
    for (int i = 0; i < 20; ++i)
        Db.Add({"P" + std::to_string(i), "0301", "客人", At(2026, 4, 1, 0, i, 0)});
    TRecordsForm form(Db.Manager.get(), &Lock);
    form.PageSize = 8;
    form.resize(900, 260);
    form.show();
    Query(form, "0301", "", "", "");
    EXPECT_EQ(form.lblCount->text(), Text("共 20 条记录"));
    ASSERT_EQ(form.grdRecords->rowCount(), 8);
    EXPECT_EQ(Cell(form, 0, 8), "P19");
    QScrollBar* bar = form.grdRecords->verticalScrollBar();
    for (int expected : {16, 20}) {
        QApplication::processEvents();
        ASSERT_GT(bar->maximum(), 0);
        bar->setValue(bar->maximum());
        ASSERT_TRUE(WaitIdle(form));
        ASSERT_EQ(form.grdRecords->rowCount(), expected);
    }
    // Every record once, in order.
    for (int row = 0; row < 20; ++row)
        EXPECT_EQ(Cell(form, row, 8), "P" + std::to_string(19 - row));
    QApplication::processEvents();
    bar->setValue(bar->maximum());
    EXPECT_FALSE(form.Busy());
    EXPECT_EQ(form.grdRecords->rowCount(), 20);
}

TEST_F(RecordsWindowTest, ExportsEveryMatchingRecordToTheChosenFile)
{
    for (int i = 0; i < 20; ++i)
        Db.Add({"P" + std::to_string(i), "0301", "客人", At(2026, 4, 1, 0, i, 0)});
    TRecordsForm form(Db.Manager.get(), &Lock);
    form.PageSize = 5;
    const std::string file = Db.Dir.File("导出.csv");
    int asked = 0;
    form.ChooseExportFile = [&](QWidget* parent) {
        ++asked;
        EXPECT_EQ(parent, &form);
        return QString::fromStdString(file);
    };
    Query(form, "0301", "", "", "");
    ASSERT_EQ(form.grdRecords->rowCount(), 5);
    form.btnExport->click();
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(Messages.empty());
    const std::string csv = ReadFileBytes(file);
    EXPECT_EQ(csv.rfind(Utf8Bom, 0), 0u);
    // The header and all twenty records of the query, not just the page shown.
    EXPECT_EQ(CsvLineCount(csv), 21u);
    EXPECT_NE(csv.find("P0,"), std::string::npos);
    EXPECT_NE(csv.find("客人"), std::string::npos);
    EXPECT_EQ(csv.find("张三"), std::string::npos);
}

TEST_F(RecordsWindowTest, ExportWithoutAQueryUsesTheFieldsAndAFailureShowsAnErrorBox)
{
    TRecordsForm form(Db.Manager.get(), &Lock);
    const std::string good = Db.Dir.File("r.csv");
    std::string chosen = Db.Dir.File("missing/r.csv");
    form.ChooseExportFile = [&](QWidget*) { return QString::fromStdString(chosen); };
    form.edtGuest->setText(Text("张三"));
    form.btnExport->click();
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Icon, TMessageIcon::Critical);
    EXPECT_NE(Messages[0].Text.find("missing"), std::string::npos);

    chosen = good;
    form.btnExport->click();
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Messages.size(), 1u);
    const std::string csv = ReadFileBytes(good);
    EXPECT_NE(csv.find("张三丰"), std::string::npos);
    EXPECT_EQ(csv.find("李四"), std::string::npos);

    // Cancelled: nothing is written.
    chosen.clear();
    std::remove(good.c_str());
    form.btnExport->click();
    EXPECT_FALSE(form.Busy());
    EXPECT_FALSE(std::filesystem::exists(good));
}

TEST_F(RecordsWindowTest, ClosingWhileAQueryWaitsForTheLockDoesNotCrash)
{
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    std::thread holder([&] {
        std::lock_guard<std::mutex> request(Lock);
        {
            std::lock_guard<std::mutex> g(m);
            held = true;
        }
        cv.notify_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return held; });
    }
    QPointer<TRecordsForm> form = new TRecordsForm(Db.Manager.get(), &Lock);
    form->show();
    form->btnQuery->click();
    EXPECT_TRUE(form->Busy());
    EXPECT_FALSE(form->btnQuery->isEnabled());
    EXPECT_FALSE(form->btnExport->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    form->close();
    QTest::qWait(50);
    EXPECT_TRUE(form.isNull());
    holder.join();
    QTest::qWait(50);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(Messages.empty());
}

// A large Client.db behind the window and a listener serving card requests with the same
// request lock, as in the running program: generated records in rooms 1000 to 1499, one a
// minute going back from 2025-06-01 00:00, and new cards recorded now for room 990101. The
// exports below end with 2025-05-31, so they hold exactly the generated records.
class RecordsUnderLoadTest : public RecordsWindowTest {
protected:
    static constexpr int Generated = 100000;

    void SetUp() override
    {
        RecordsWindowTest::SetUp();
        SqliteExec(Db.File,
                   "begin; with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                       std::to_string(Generated) +
                       ") insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                       "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) "
                       "select 'G' || i, printf('%08d', i), printf('1%03d', i % 500), 1, "
                       "strftime('%Y-%m-%d %H:%M:%S.000', '2025-06-01', printf('-%d minutes', i + 60)), "
                       "strftime('%Y-%m-%d %H:%M:%S.000', '2025-06-01', printf('-%d minutes', i + 30)), "
                       "strftime('%Y-%m-%d %H:%M:%S.000', '2025-06-01', printf('-%d minutes', i - 1440)), "
                       "i % 7 = 0, '张三' || (i % 97), "
                       "strftime('%Y-%m-%d %H:%M:%S.000', '2025-06-01', printf('-%d minutes', i)) from n; commit;");
        ServerSettings.SaveDoorlockRecord = true;
        Desk = std::make_unique<TCardDesk>(&Driver, Db.Manager.get(), &ServerSettings, nullptr, Lock);
        Listener =
            std::make_unique<TTcpListener>([this](TConnection& connection) { ServeXmlConnection(connection, *Desk); },
                                           nullptr);
        Listener->SetPort(0);
        Listener->Activate();
    }

    void TearDown() override
    {
        Listener.reset();
        RecordsWindowTest::TearDown();
    }

    // A new card for room 990101, answered with its reply.
    std::string IssueCard(int number) const
    {
        return ExchangeLoopback(Listener->Port(),
                                "<Request type=\"IssueCard\"><RequestID>" + std::to_string(number) +
                                    "</RequestID><RegisterId>L" + std::to_string(number) +
                                    "</RegisterId><BuildingCode>99</BuildingCode><FloorCode>01</FloorCode>"
                                    "<RoomNo>01</RoomNo><GuestName>李四</GuestName><CheckInDate>2026-03-05"
                                    "</CheckInDate><CheckInTime>14:00</CheckInTime><CheckOutDate>2026-03-07"
                                    "</CheckOutDate><CheckOutTime>12:00</CheckOutTime><IsCopy>0</IsCopy></Request>");
    }

    // Checks a finished export of the generated records: the BOM and the header, then every
    // record newest first, and nothing of room 990101.
    static void ExpectWholeExport(const std::string& file)
    {
        const std::string csv = ReadFileBytes(file);
        const std::string header =
            std::string(Utf8Bom) + "操作时间,房号,客人姓名,入住时间,离店时间,卡起始时间,复制卡,卡号,登记号,卡类型\r\n";
        EXPECT_EQ(csv.rfind(header, 0), 0u);
        EXPECT_EQ(CsvLineCount(csv), Generated + 1u);
        const std::string firstRow = "2025-05-31 23:59:00,1001,张三1,";
        EXPECT_EQ(csv.find(firstRow), header.size());
        const std::string lastRow = "2025-03-23 13:20:00,1000,张三90,";
        EXPECT_NE(csv.rfind(lastRow), std::string::npos);
        EXPECT_EQ(csv.find("990101"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(file + ".part"));
    }

    TRecordingDoorlock Driver;
    TSysOption ServerSettings{Dir.File("Server.ini")};
    std::unique_ptr<TCardDesk> Desk;
    std::unique_ptr<TTcpListener> Listener;
};

TEST_F(RecordsUnderLoadTest, CardRequestsAreAnsweredWhileAnExportRuns)
{
    TRecordsForm form(Db.Manager.get(), &Lock);
    form.show();
    const std::string file = Db.Dir.File("all.csv");
    form.ChooseExportFile = [&](QWidget*) { return QString::fromStdString(file); };
    form.edtTo->setText(Text("2025-05-31"));

    // One request after another from the moment the export has its file until it ends. A
    // reply "during the export" is one read while the file is not there yet: the export
    // renames its temporary file into place as its last step.
    struct TExchange {
        SteadyClock::duration Wait;
        bool Answered = false;
        bool DuringExport = false;
    };
    std::vector<TExchange> exchanges;
    std::atomic<bool> exportEnded = false;
    bool exportStarted = false;
    const auto started = SteadyClock::now();
    form.btnExport->click();
    std::thread client([&] {
        const auto deadline = SteadyClock::now() + 20s;
        while (!std::filesystem::exists(file + ".part") && !exportEnded && SteadyClock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        exportStarted = std::filesystem::exists(file + ".part");
        while (exportStarted && !exportEnded) {
            const auto sent = SteadyClock::now();
            const std::string reply = IssueCard(static_cast<int>(exchanges.size()));
            TExchange exchange;
            exchange.Wait = SteadyClock::now() - sent;
            exchange.DuringExport = !std::filesystem::exists(file);
            exchange.Answered = reply.find("<ResultCode>200</ResultCode>") != std::string::npos;
            exchanges.push_back(exchange);
        }
    });
    const bool finished = WaitIdle(form, 300s);
    const auto exportTime = SteadyClock::now() - started;
    exportEnded = true;
    client.join();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(exportStarted);
    EXPECT_TRUE(Messages.empty());

    ASSERT_FALSE(exchanges.empty());
    EXPECT_TRUE(exchanges.front().DuringExport) << "the first reply came after the export had ended";
    const auto during =
        std::count_if(exchanges.begin(), exchanges.end(), [](const TExchange& e) { return e.DuringExport; });
    const auto longest =
        std::max_element(exchanges.begin(), exchanges.end(), [](const TExchange& a, const TExchange& b) {
            return a.Wait < b.Wait;
        })->Wait;
    // Were the lock held for the whole export, the first request would wait for all of it and
    // no second one would be answered before its end.
    EXPECT_GE(during, 3) << exchanges.size() << " requests, export " << Milliseconds(exportTime) << " ms";
    EXPECT_LT(longest * 4, exportTime) << "longest wait " << Milliseconds(longest) << " ms, export "
                                       << Milliseconds(exportTime) << " ms";
    for (size_t i = 0; i < exchanges.size(); ++i)
        EXPECT_TRUE(exchanges[i].Answered) << i;

    ExpectWholeExport(file);
    // Every card issued meanwhile is recorded beside the generated records.
    EXPECT_EQ(SqliteCount(Db.File, "select count(*) from T_IssueCardRecord where RoomNo = '990101'"),
              static_cast<int64_t>(exchanges.size()));
    EXPECT_EQ(SqliteCount(Db.File, "select count(*) from T_IssueCardRecord"),
              4 + Generated + static_cast<int64_t>(exchanges.size()));
}

// The ways an export ends before its time: the operator closes the window or cancels the
// export (the window stays), or the main window that owns it goes with the program.
struct TWindowEnd {
    const char* name;
    std::function<void(QWidget& owner, TRecordsForm& form)> end;
    bool windowStays = false;
};

TEST_F(RecordsUnderLoadTest, EndingTheWindowDuringAnExportStopsItAndLeavesNoFile)
{
    // A whole export first, for the time it takes.
    const std::string whole = Db.Dir.File("whole.csv");
    SteadyClock::duration wholeTime{};
    {
        TRecordsForm form(Db.Manager.get(), &Lock);
        form.ChooseExportFile = [&](QWidget*) { return QString::fromStdString(whole); };
        form.edtTo->setText(Text("2025-05-31"));
        const auto started = SteadyClock::now();
        form.btnExport->click();
        ASSERT_TRUE(WaitIdle(form, 300s));
        wholeTime = SteadyClock::now() - started;
    }
    ExpectWholeExport(whole);

    const std::vector<TWindowEnd> ends = {
        {"closed", [](QWidget&, TRecordsForm& form) { form.close(); }},
        {"owner deleted", [](QWidget& owner, TRecordsForm&) { delete &owner; }},
        {"cancelled", [](QWidget&, TRecordsForm& form) { form.btnCancelExport->click(); }, true},
    };
    for (const TWindowEnd& end : ends) {
        SCOPED_TRACE(end.name);
        const std::string file = Db.Dir.File(std::string("stopped ") + end.name + ".csv");
        const std::string part = file + ".part";
        QPointer<QWidget> owner = new QWidget;
        QPointer<TRecordsForm> form = new TRecordsForm(Db.Manager.get(), &Lock, owner);
        form->ChooseExportFile = [&](QWidget*) { return QString::fromStdString(file); };
        form->edtTo->setText(Text("2025-05-31"));
        form->show();
        form->btnExport->click();
        // Under way: records are in the temporary file, most of them still to come, and the
        // figures shown are records written out of all that match.
        std::error_code ec;
        const bool writing = WaitFor([&] { return std::filesystem::file_size(part, ec) > 0 && !ec; }, 60s);
        const bool figuresShown = WaitFor([&] { return form->barExport->value() > 0; }, 60s);
        EXPECT_TRUE(form->btnCancelExport->isVisible());
        EXPECT_NE(form->lblExportProgress->text().indexOf(QString(" / %1 ").arg(Generated)), -1)
            << form->lblExportProgress->text().toStdString();
        EXPECT_LT(form->barExport->value(), form->barExport->maximum());
        const auto ending = SteadyClock::now();
        end.end(*owner, *form);
        const bool gone =
            end.windowStays ? WaitFor([&] { return !form->Busy(); }, 60s) : WaitFor([&] { return form.isNull(); }, 60s);
        const auto endTime = SteadyClock::now() - ending;
        delete owner.data();
        ASSERT_TRUE(writing);
        ASSERT_TRUE(figuresShown);
        ASSERT_TRUE(gone);
        EXPECT_FALSE(std::filesystem::exists(part));
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_LT(endTime * 2, wholeTime)
            << Milliseconds(endTime) << " ms to end, " << Milliseconds(wholeTime) << " ms for a whole export";
        EXPECT_TRUE(Messages.empty());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    // No file of the stopped exports anywhere in the folder, under any name.
    for (const auto& entry : std::filesystem::directory_iterator(Db.Dir.Dir()))
        EXPECT_EQ(entry.path().filename().string().find("stopped"), std::string::npos) << entry.path();
    // The listing reads on as before in a new window.
    TRecordsForm form(Db.Manager.get(), &Lock);
    Query(form, "", "", "2025-05-31", "");
    EXPECT_EQ(form.lblCount->text(), Text("共 100000 条记录"));
}

class RecordsCommandTest : public RecordsWindowTest {
protected:
    void SetUp() override
    {
        RecordsWindowTest::SetUp();
        // The server works on the test's database, in that database's folder.
        WriteFileBytes(Db.Dir.File("Option.ini"), "[SysOption]\r\nPassword=secret\r\nDoorlockPortNo=0\r\n");
        ServerDataDir = Db.Dir.Dir();
    }
};

TEST_F(RecordsCommandTest, StandsInTheToolMenuRightAfterTheTest)
{
    TMainForm form(Server());
    EXPECT_EQ(form.RecordsAction->text(), Text("发卡记录(&R)"));
    const QList<QAction*> tools = form.ToolMenu->actions();
    const qsizetype at = tools.indexOf(form.TestAction);
    ASSERT_GE(at, 0);
    ASSERT_LT(at + 1, tools.size());
    EXPECT_EQ(tools[at + 1], form.RecordsAction);
}

TEST_F(RecordsCommandTest, AWrongPasswordOpensNoWindow)
{
    TMainForm form(Server());
    form.setModal(true);
    form.show();
    bool asked = false;
    {
        auto watch = TModalAnswer::When<TCheckPasswordForm>([&](TCheckPasswordForm& prompt) {
            asked = true;
            prompt.edtPswd->setText("wrong");
            prompt.btnOK->click();
            prompt.btnCancel->click();
        });
        form.RecordsAction->trigger();
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(form.findChildren<TRecordsForm*>().isEmpty());
}

TEST_F(RecordsCommandTest, TheRightPasswordOpensOneWindow)
{
    TMainForm form(Server());
    form.setModal(true);
    form.show();
    for (int i = 0; i < 2; ++i) {
        auto watch = TModalAnswer::When<TCheckPasswordForm>([](TCheckPasswordForm& prompt) {
            prompt.edtPswd->setText("secret");
            prompt.btnOK->click();
        });
        form.RecordsAction->trigger();
    }
    const QList<TRecordsForm*> windows = form.findChildren<TRecordsForm*>();
    ASSERT_EQ(windows.size(), 1);
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_TRUE(windows[0]->isWindow());
    EXPECT_EQ(windows[0]->windowTitle(), Text("发卡记录"));
    EXPECT_FALSE(windows[0]->isModal());
    // The window reads the program's database.
    windows[0]->btnQuery->click();
    ASSERT_TRUE(WaitIdle(*windows[0]));
    EXPECT_EQ(windows[0]->grdRecords->rowCount(), 4);
    EXPECT_TRUE(Messages.empty());
}

} // namespace

} // namespace doorlock

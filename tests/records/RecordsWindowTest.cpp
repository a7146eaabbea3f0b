// The card records window: the filter, the pages, the count, the export, closing while a
// query runs, and the main window's command that opens it behind the password.
#include "CheckPasswordFormUnit.h"
#include "CodePageUnit.h"
#include "MainFormUnit.h"
#include "ModalAnswer.h"
#include "RecordsFormUnit.h"
#include "RecordCsvUnit.h"
#include "RecordsTestDatabase.h"
#include "WindowTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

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

// Runs the event loop until the worker's result has reached the window.
bool WaitIdle(const TRecordsForm& form)
{
    // Up to 1000 waits of 10 ms, about ten seconds. qWait keeps events running, which a plain
    // sleep would not, so the worker's result can arrive.
    for (int i = 0; i < 1000 && form.Busy(); ++i)
        QTest::qWait(10);
    return !form.Busy();
}

// Gives the tests four records, a filter helper and the lock that the window's queries take. A
// window refers to Db and Lock, which the fixture keeps until the test is over.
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

    // Fills the four fields, clicks and waits for the result. The ASSERT leaves just this helper,
    // not the test that called it.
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
    EXPECT_EQ(headers.join(','),
              Text("操作时间,房号,客人姓名,入住时间,离店时间,卡起始时间,复制卡,卡号,登记号,CardType"));
}

TEST_F(RecordsWindowTest, ShowsTheRecordsTheFilterMatchesNewestFirst)
{
    TRecordsForm form(Db.Manager.get(), &Lock);
    form.show();
    // The room filter matches from the start of the number: 0101 and 0103 begin with 01, while
    // 0201 merely ends with it and is left out although its date fits.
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

    // Empty fields do not filter. The name matches in part, so 张三 also finds 张三丰, which is newer
    // and comes first.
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
    // Fills the grid first, so that a refused query can be shown to leave it alone.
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
    // The low window makes eight rows too tall for the grid, so the scroll bar has somewhere to
    // go.
    form.resize(900, 260);
    form.show();
    Query(form, "0301", "", "", "");
    EXPECT_EQ(form.lblCount->text(), Text("共 20 条记录"));
    ASSERT_EQ(form.grdRecords->rowCount(), 8);
    EXPECT_EQ(Cell(form, 0, 8), "P19");
    QScrollBar* bar = form.grdRecords->verticalScrollBar();
    for (int expected : {16, 20}) {
        // The table lays out its new rows in the event loop; until then the bar's maximum is the
        // old one.
        QApplication::processEvents();
        ASSERT_GT(bar->maximum(), 0);
        // Reaching the end starts the load of the next page: 8 rows, then 16, then the last 4 make
        // 20.
        bar->setValue(bar->maximum());
        ASSERT_TRUE(WaitIdle(form));
        ASSERT_EQ(form.grdRecords->rowCount(), expected);
    }
    // Every record once, in order.
    for (int row = 0; row < 20; ++row)
        EXPECT_EQ(Cell(form, row, 8), "P" + std::to_string(19 - row));
    QApplication::processEvents();
    // With all 20 loaded, reaching the end must start no query, so Busy is checked at once without
    // waiting.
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
    // The callback supplies the path without a dialog, and asked proves that the window requests
    // it once for the export.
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
    size_t lines = 0;
    for (size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2))
        ++lines;
    EXPECT_EQ(lines, 21u);
    // P0 is the oldest of the twenty, so it lies beyond the first page of five.
    EXPECT_NE(csv.find("P0,"), std::string::npos);
    EXPECT_NE(csv.find("客人"), std::string::npos);
    EXPECT_EQ(csv.find("张三"), std::string::npos);
}

TEST_F(RecordsWindowTest, ExportWithoutAQueryUsesTheFieldsAndAFailureShowsAnErrorBox)
{
    TRecordsForm form(Db.Manager.get(), &Lock);
    const std::string good = Db.Dir.File("r.csv");
    // The folder missing does not exist, so the file cannot be created. The callback captures
    // chosen by reference, so the assignments below change what the next export is told.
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
    // The earlier export is removed so that a file found here afterwards would prove a new write.
    std::remove(good.c_str());
    form.btnExport->click();
    EXPECT_FALSE(form.Busy());
    EXPECT_FALSE(std::filesystem::exists(good));
}

TEST_F(RecordsWindowTest, ClosingWhileAQueryWaitsForTheLockDoesNotCrash)
{
    // m, cv and held just report that the holder owns Lock. Without that wait the window's query
    // could get the lock first and finish.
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
    // On the heap and watched by a QPointer, because closing is expected to delete the window; the
    // pointer then turns null.
    QPointer<TRecordsForm> form = new TRecordsForm(Db.Manager.get(), &Lock);
    form->show();
    form->btnQuery->click();
    EXPECT_TRUE(form->Busy());
    EXPECT_FALSE(form->btnQuery->isEnabled());
    EXPECT_FALSE(form->btnExport->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    form->close();
    // 50 ms is well inside the 300 ms hold, so the window goes while its query is still waiting,
    // and the event loop gets to carry out the deletion.
    QTest::qWait(50);
    EXPECT_TRUE(form.isNull());
    holder.join();
    // With the lock free the query can end; running events here lets its result arrive with the
    // window gone, and the wait cursor must have been taken back.
    QTest::qWait(50);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(Messages.empty());
}

// Runs the same records through the main window's command, which reads the global manager instead
// of one passed in.
class RecordsCommandTest : public RecordsWindowTest {
protected:
    void SetUp() override
    {
        RecordsWindowTest::SetUp();
        DoorlockRecordManager = std::move(Db.Manager);
    }
    void TearDown() override
    {
        // The global would otherwise outlive this test's database and reach into the next test.
        DoorlockRecordManager.reset();
        RecordsWindowTest::TearDown();
    }
};

TEST_F(RecordsCommandTest, StandsInTheToolMenuRightAfterTheTest)
{
    TMainForm form;
    EXPECT_EQ(form.RecordsAction->text(), Text("发卡记录(&R)"));
    const QList<QAction*> tools = form.ToolMenu->actions();
    const qsizetype at = tools.indexOf(form.TestAction);
    ASSERT_GE(at, 0);
    ASSERT_LT(at + 1, tools.size());
    EXPECT_EQ(tools[at + 1], form.RecordsAction);
}

TEST_F(RecordsCommandTest, AWrongPasswordOpensNoWindow)
{
    TMainForm form;
    form.setModal(true);
    form.show();
    bool asked = false;
    {
        // Registered before the trigger, because trigger() does not return until the modal prompt
        // closes.
        auto watch = TModalAnswer::When<TCheckPasswordForm>([&](TCheckPasswordForm& prompt) {
            asked = true;
            prompt.edtPswd->setText("wrong");
            prompt.btnOK->click();
            // A wrong password may leave the prompt open; Cancel closes it, so that trigger()
            // returns.
            prompt.btnCancel->click();
        });
        form.RecordsAction->trigger();
    }
    // Without this the test would also pass if no prompt appeared.
    EXPECT_TRUE(asked);
    EXPECT_TRUE(form.findChildren<TRecordsForm*>().isEmpty());
}

TEST_F(RecordsCommandTest, TheRightPasswordOpensOneWindow)
{
    TMainForm form;
    form.setModal(true);
    form.show();
    // The second round must reuse the window from the first, so one child window is found at the
    // end.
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
    // It is a child of the main window in ownership yet a window of its own, and not modal, so
    // both can be used side by side.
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

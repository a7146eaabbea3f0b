/*
 * Shows card records in a grid, page by page as the user scrolls, and exports them to CSV.
 * Database work runs on one worker thread started by RunInBackground; the work returns a function
 * that is queued back to the application's thread, where alone the widgets are touched. The busy
 * flag admits one job at a time, and the shared state tells a late completion whether the window
 * still exists. A query is kept when it starts, so further pages and the export follow it and not
 * later edits of the fields.
 */
#include "dialogs/RecordsFormUnit.h"

#include "platform/CodePageUnit.h"
#include "storage/RecordCsvUnit.h"
#include "dialogs/RecordsFormLogicUnit.h"
#include "dialogs/UiSupportUnit.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <exception>
#include <string>
#include <vector>

namespace doorlock {

// What the worker's completion looks at to find the window: set to null (on the window's
// thread) when the window goes, so that a late completion does nothing.
struct TRecordsForm::TShared {
    // Read and written on the application's thread only, so it needs no lock.
    TRecordsForm* Form = nullptr;
};

// Filled by the worker and handed over whole to ShowPage.
struct TRecordsForm::TPageResult {
    bool Ok = true;
    std::string Error; // CP936
    std::vector<TIssueCardRecord> Records;
    TRecordPosition Next;
    // Stays -1 on pages after the first, which are not counted.
    int64_t Count = -1;
};

namespace {

QString Utf8(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// The manager and the lock are borrowed and must outlive the window; the lock may be null, and
// then reads go unguarded.
TRecordsForm::TRecordsForm(TDoorlockRecordManager* manager_, std::mutex* lock_, QWidget* parent)
    : QWidget(parent, Qt::Window), manager(manager_), lock(lock_), shared(std::make_shared<TShared>())
{
    shared->Form = this;
    setObjectName("RecordsForm");
    // Closing the window deletes it, so it has to be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Utf8("发卡记录"));
    resize(900, 500);

    auto* filters = new QGridLayout;
    // Each call fills two columns, a label and its edit, so the calls step through 0, 2, 4 and 6
    // and leave column 8 for the button.
    const auto field = [&](QLabel*& label, QLineEdit*& edit, const char* caption, const char* name, int column) {
        label = new QLabel(Utf8(caption), this);
        edit = new QLineEdit(this);
        edit->setObjectName(name);
        label->setBuddy(edit);
        filters->addWidget(label, 0, column);
        filters->addWidget(edit, 0, column + 1);
    };
    field(lblRoom, edtRoom, "房号", "edtRoom", 0);
    field(lblFrom, edtFrom, "起始日期", "edtFrom", 2);
    field(lblTo, edtTo, "截止日期", "edtTo", 4);
    field(lblGuest, edtGuest, "客人姓名", "edtGuest", 6);
    edtFrom->setPlaceholderText("YYYY-MM-DD");
    edtTo->setPlaceholderText("YYYY-MM-DD");
    btnQuery = new QPushButton(Utf8("查询"), this);
    btnQuery->setObjectName("btnQuery");
    btnQuery->setDefault(true);
    filters->addWidget(btnQuery, 0, 8);

    grdRecords = new QTableWidget(this);
    grdRecords->setObjectName("grdRecords");
    // The headings come from here and the cells from RecordCells, matched by position alone, so
    // both must keep the same order.
    const std::vector<std::string>& names = RecordColumnNames();
    grdRecords->setColumnCount(static_cast<int>(names.size()));
    QStringList headers;
    for (const std::string& name : names)
        headers << Utf8(name);
    grdRecords->setHorizontalHeaderLabels(headers);
    grdRecords->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdRecords->setSelectionBehavior(QAbstractItemView::SelectRows);
    grdRecords->verticalHeader()->setVisible(false);

    lblCount = new QLabel(this);
    lblCount->setObjectName("lblCount");
    btnExport = new QPushButton(Utf8("导出CSV…"), this);
    btnExport->setObjectName("btnExport");
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lblCount, 1);
    bottom->addWidget(btnExport);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(grdRecords, 1);
    layout->addLayout(bottom);

    // Held in a member so that the file choice can be replaced; an empty result means no file was
    // chosen.
    ChooseExportFile = [](QWidget* owner) {
        return QFileDialog::getSaveFileName(owner, Utf8("导出CSV"), QString(), Utf8("CSV (*.csv)"));
    };

    connect(btnQuery, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnQueryClick(); }); });
    // This is a plain widget and not a dialog, so Enter in a field is connected to the query
    // explicitly.
    for (QLineEdit* edit : {edtRoom, edtFrom, edtTo, edtGuest})
        connect(edit, &QLineEdit::returnPressed, this, [this] { RunGuarded([this] { btnQueryClick(); }); });
    connect(btnExport, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnExportClick(); }); });
    connect(grdRecords->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { RunGuarded([this, value] { ScrolledTo(value); }); });
}

// Clears Form first, so a completion already queued finds no window. The join then waits for the
// worker's current call to end, which keeps the manager and lock in use until that moment. The
// completion will no longer reset the cursor, so an override still in force is undone here.
TRecordsForm::~TRecordsForm()
{
    shared->Form = nullptr;
    worker.request_stop();
    if (worker.joinable())
        worker.join();
    if (busy)
        QApplication::restoreOverrideCursor();
}

TRecordsFilterText TRecordsForm::FilterText() const
{
    // The order must follow the members of TRecordsFilterText: room, from, to, guest.
    return {edtRoom->text().toStdString(), edtFrom->text().toStdString(), edtTo->text().toStdString(),
            edtGuest->text().toStdString()};
}

void TRecordsForm::btnQueryClick()
{
    if (busy)
        return;
    TRecordQuery parsed;
    const std::string problem = BuildRecordsQuery(FilterText(), parsed);
    if (!problem.empty()) {
        ShowErrorBox(Utf8ToCp936(problem));
        return;
    }
    // Stored only once the fields are valid, so after a typing error scrolling goes on with the
    // previous query.
    query = parsed;
    haveQuery = true;
    LoadPage(true);
}

void TRecordsForm::ScrolledTo(int value)
{
    // Reaching the bottom asks for the next page, unless a job is running or the last page came
    // back short.
    if (!busy && hasMore && value == grdRecords->verticalScrollBar()->maximum())
        LoadPage(false);
}

void TRecordsForm::LoadPage(bool first)
{
    // Everything the worker needs is copied here on the window's thread, so the worker reads no
    // member that the window may change or destroy.
    TDoorlockRecordManager* const records = manager;
    std::mutex* const requestLock = lock;
    const TRecordQuery q = query;
    const TRecordPosition after = next;
    const int limit = PageSize;
    RunInBackground(
        [records, requestLock, q, after, first, limit](std::stop_token stop) -> std::function<void(TRecordsForm&)> {
            auto page = std::make_shared<TPageResult>();
            {
                // Starts without a mutex and stays so when there is no lock. The block ends before
                // the count, which releases the lock.
                std::unique_lock<std::mutex> guard;
                if (requestLock)
                    guard = std::unique_lock<std::mutex>(*requestLock);
                // The first page passes no position and starts at the beginning; later ones go on
                // from where the previous page ended.
                TRecordPage read = records->QueryIssueCardRecords(q, first ? nullptr : &after, limit);
                page->Ok = read.Ok;
                page->Error = read.Error;
                page->Records = std::move(read.Records);
                page->Next = read.Next;
            }
            if (page->Ok && first && !stop.stop_requested()) {
                // A statement of its own, so that the listener may come in between.
                std::unique_lock<std::mutex> guard;
                if (requestLock)
                    guard = std::unique_lock<std::mutex>(*requestLock);
                page->Count = records->CountIssueCardRecords(q, &page->Error);
                // A negative count means failure. The whole page is then reported as an error,
                // although its records were read.
                page->Ok = page->Count >= 0;
            }
            return [page, first](TRecordsForm& form) { form.ShowPage(*page, first); };
        });
}

void TRecordsForm::ShowPage(const TPageResult& page, bool first)
{
    if (!page.Ok) {
        // Stops scrolling from repeating the failed read; a new query starts afresh. Rows already
        // shown stay.
        hasMore = false;
        ShowErrorBox(page.Error);
        return;
    }
    if (first) {
        grdRecords->setRowCount(0);
        lblCount->setText(Utf8(RecordsCountText(page.Count)));
    }
    for (const TIssueCardRecord& record : page.Records) {
        const int row = grdRecords->rowCount();
        grdRecords->insertRow(row);
        const std::vector<std::string> cells = RecordCells(record);
        for (size_t column = 0; column < cells.size(); ++column)
            grdRecords->setItem(row, static_cast<int>(column), new QTableWidgetItem(Utf8(cells[column])));
    }
    // Widths are fitted once, so the columns do not shift when further pages arrive.
    if (first)
        grdRecords->resizeColumnsToContents();
    // A full page may have more behind it. When the records end exactly on a page boundary, one
    // further read returns none and clears the flag.
    hasMore = static_cast<int>(page.Records.size()) == PageSize;
    // An empty page leaves the position where it was.
    if (!page.Records.empty())
        next = page.Next;
}

void TRecordsForm::btnExportClick()
{
    if (busy)
        return;
    // After a query has been run, that query is exported whatever the fields now hold; before
    // that, the fields are checked and used.
    TRecordQuery exported = query;
    if (!haveQuery) {
        const std::string problem = BuildRecordsQuery(FilterText(), exported);
        if (!problem.empty()) {
            ShowErrorBox(Utf8ToCp936(problem));
            return;
        }
    }
    const QString chosen = ChooseExportFile(this);
    if (chosen.isEmpty())
        return;
    // The path is turned into the file system's encoding, which plain file functions expect.
    const std::string fileName = QFile::encodeName(chosen).toStdString();
    TDoorlockRecordManager* const records = manager;
    std::mutex* const requestLock = lock;
    RunInBackground(
        [records, requestLock, exported, fileName](std::stop_token stop) -> std::function<void(TRecordsForm&)> {
            std::string error;
            if (ExportRecordsCsvFile(*records, requestLock, exported, fileName, error, stop))
                return [](TRecordsForm&) {};
            return [error](TRecordsForm&) { ShowErrorBox(Utf8ToCp936(error)); };
        });
}

void TRecordsForm::SetBusy(bool value)
{
    // Override cursors are stacked by the application, so each set needs exactly one restore;
    // ignoring an unchanged value keeps them paired.
    if (busy == value)
        return;
    busy = value;
    btnQuery->setEnabled(!busy);
    btnExport->setEnabled(!busy);
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TRecordsForm::RunInBackground(std::function<std::function<void(TRecordsForm&)>(std::stop_token)> work)
{
    // Callers start nothing while busy, so an earlier worker has already queued its completion and
    // this wait is short.
    if (worker.joinable())
        worker.join();
    SetBusy(true);
    // The thread and its completion share ownership of the state, so it can still be read after
    // the window is gone.
    std::shared_ptr<TShared> state = shared;
    worker = std::jthread([state, work](std::stop_token stop) {
        std::function<void(TRecordsForm&)> done;
        // An exception leaving the thread's function would end the program, so it is turned into a
        // completion that shows its message.
        try {
            done = work(stop);
        } catch (const std::exception& e) {
            const std::string message = e.what();
            done = [message](TRecordsForm&) { ShowErrorBox(message); };
        } catch (...) {
            done = [](TRecordsForm&) { ShowErrorBox("Unknown error"); };
        }
        // Back on the application's thread; the window may have gone meanwhile.
        QMetaObject::invokeMethod(
            qApp,
            [state, done] {
                // The window is destroyed on this same thread, so it cannot vanish between the
                // test and its use. Busy is cleared first, so that an error box opens with the
                // normal cursor. The worker does not wait for this call, and so the destructor's
                // join cannot deadlock.
                if (TRecordsForm* form = state->Form) {
                    form->SetBusy(false);
                    RunGuarded([&] { done(*form); });
                }
            },
            Qt::QueuedConnection);
    });
}

} // namespace doorlock

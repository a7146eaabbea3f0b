#include "ui/RecordsFormUnit.h"

#include "platform/CodePageUnit.h"
#include "records/RecordCsvUnit.h"
#include "ui/logic/RecordsFormLogicUnit.h"
#include "ui/UiSupportUnit.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <chrono>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

namespace doorlock {

// What the worker's completion looks at to find the window: set to null (on the window's
// thread) when the window goes, so that a late completion does nothing.
struct TRecordsForm::TShared {
    TRecordsForm* Form = nullptr;
};

struct TRecordsForm::TPageResult {
    bool Ok = true;
    std::string Error; // CP936
    std::vector<TIssueCardRecord> Records;
    TRecordPosition Next;
    int64_t Count = -1;
};

namespace {

QString Utf8(const std::string& text)
{
    return QString::fromStdString(text);
}

// How often a running export shows its figures.
constexpr std::chrono::milliseconds ProgressInterval(100);

// The words of the table and of the window's export, in the language chosen. The report
// (doorlock-records) keeps its own header, which scripts may read.
TRecordWords WindowRecordWords()
{
    static const char* const columns[] = {
        QT_TRANSLATE_NOOP("TRecordsForm", "操作时间"), QT_TRANSLATE_NOOP("TRecordsForm", "房号"),
        QT_TRANSLATE_NOOP("TRecordsForm", "客人姓名"), QT_TRANSLATE_NOOP("TRecordsForm", "入住时间"),
        QT_TRANSLATE_NOOP("TRecordsForm", "离店时间"), QT_TRANSLATE_NOOP("TRecordsForm", "卡起始时间"),
        QT_TRANSLATE_NOOP("TRecordsForm", "复制卡"),   QT_TRANSLATE_NOOP("TRecordsForm", "卡号"),
        QT_TRANSLATE_NOOP("TRecordsForm", "登记号"),   QT_TRANSLATE_NOOP("TRecordsForm", "卡类型")};
    const auto word = [](const char* source) {
        return QCoreApplication::translate("TRecordsForm", source).toStdString();
    };
    TRecordWords words;
    for (const char* column : columns)
        words.Columns.push_back(word(column));
    words.Yes = word(QT_TRANSLATE_NOOP("TRecordsForm", "是"));
    words.No = word(QT_TRANSLATE_NOOP("TRecordsForm", "否"));
    return words;
}

} // namespace

TRecordsForm::TRecordsForm(TDoorlockRecordManager* manager_, std::mutex* lock_, QWidget* parent)
    : QWidget(parent, Qt::Window), manager(manager_), lock(lock_), shared(std::make_shared<TShared>())
{
    shared->Form = this;
    setObjectName("RecordsForm");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QCoreApplication::translate("TRecordsForm", "发卡记录"));
    resize(900, 500);

    auto* filters = new QGridLayout;
    const auto field = [&](QLabel*& label, QLineEdit*& edit, const char* caption, const char* name, int column) {
        label = new QLabel(QCoreApplication::translate("TRecordsForm", caption), this);
        edit = new QLineEdit(this);
        edit->setObjectName(name);
        label->setBuddy(edit);
        filters->addWidget(label, 0, column);
        filters->addWidget(edit, 0, column + 1);
    };
    field(lblRoom, edtRoom, QT_TRANSLATE_NOOP("TRecordsForm", "房号"), "edtRoom", 0);
    field(lblFrom, edtFrom, QT_TRANSLATE_NOOP("TRecordsForm", "起始日期"), "edtFrom", 2);
    field(lblTo, edtTo, QT_TRANSLATE_NOOP("TRecordsForm", "截止日期"), "edtTo", 4);
    field(lblGuest, edtGuest, QT_TRANSLATE_NOOP("TRecordsForm", "客人姓名"), "edtGuest", 6);
    edtFrom->setPlaceholderText("YYYY-MM-DD");
    edtTo->setPlaceholderText("YYYY-MM-DD");
    btnQuery = new QPushButton(QCoreApplication::translate("TRecordsForm", "查询"), this);
    btnQuery->setObjectName("btnQuery");
    btnQuery->setDefault(true);
    filters->addWidget(btnQuery, 0, 8);

    grdRecords = new QTableWidget(this);
    grdRecords->setObjectName("grdRecords");
    const std::vector<std::string> names = WindowRecordWords().Columns;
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
    btnExport = new QPushButton(QCoreApplication::translate("TRecordsForm", "导出CSV…"), this);
    btnExport->setObjectName("btnExport");
    barExport = new QProgressBar(this);
    barExport->setObjectName("barExport");
    barExport->setRange(0, 1000);
    barExport->setTextVisible(false);
    lblExportProgress = new QLabel(this);
    lblExportProgress->setObjectName("lblExportProgress");
    btnCancelExport = new QPushButton(QCoreApplication::translate("TRecordsForm", "取消导出"), this);
    btnCancelExport->setObjectName("btnCancelExport");
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lblCount, 1);
    bottom->addWidget(lblExportProgress);
    bottom->addWidget(barExport);
    bottom->addWidget(btnCancelExport);
    bottom->addWidget(btnExport);
    ShowExportParts(false);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(grdRecords, 1);
    layout->addLayout(bottom);

    ChooseExportFile = [](QWidget* owner) {
        return QFileDialog::getSaveFileName(owner, QCoreApplication::translate("TRecordsForm", "导出CSV"), QString(),
                                            Utf8("CSV (*.csv)"));
    };

    connect(btnQuery, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnQueryClick(); }); });
    for (QLineEdit* edit : {edtRoom, edtFrom, edtTo, edtGuest})
        connect(edit, &QLineEdit::returnPressed, this, [this] { RunGuarded([this] { btnQueryClick(); }); });
    connect(btnExport, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnExportClick(); }); });
    connect(btnCancelExport, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnCancelExportClick(); }); });
    connect(grdRecords->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { RunGuarded([this, value] { ScrolledTo(value); }); });
}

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
    return {edtRoom->text().toStdString(), edtFrom->text().toStdString(), edtTo->text().toStdString(),
            edtGuest->text().toStdString()};
}

void TRecordsForm::btnQueryClick()
{
    if (busy)
        return;
    TRecordQuery parsed;
    const TRecordsFilterProblem problem = BuildRecordsQuery(FilterText(), parsed);
    if (problem.Field != TRecordsFilterProblem::TField::None) {
        ShowFilterProblem(problem);
        return;
    }
    query = parsed;
    haveQuery = true;
    LoadPage(true);
}

void TRecordsForm::ScrolledTo(int value)
{
    if (!busy && hasMore && value == grdRecords->verticalScrollBar()->maximum())
        LoadPage(false);
}

void TRecordsForm::LoadPage(bool first)
{
    TDoorlockRecordManager* const records = manager;
    std::mutex* const requestLock = lock;
    const TRecordQuery q = query;
    const TRecordPosition after = next;
    const int limit = PageSize;
    RunInBackground(
        [records, requestLock, q, after, first, limit](std::stop_token stop) -> std::function<void(TRecordsForm&)> {
            auto page = std::make_shared<TPageResult>();
            {
                std::unique_lock<std::mutex> guard;
                if (requestLock)
                    guard = std::unique_lock<std::mutex>(*requestLock);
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
                page->Ok = page->Count >= 0;
            }
            return [page, first](TRecordsForm& form) { form.ShowPage(*page, first); };
        });
}

void TRecordsForm::ShowPage(const TPageResult& page, bool first)
{
    if (!page.Ok) {
        hasMore = false;
        ShowErrorBox(page.Error);
        return;
    }
    const TRecordWords words = WindowRecordWords();
    if (first) {
        grdRecords->setRowCount(0);
        lblCount->setText(QCoreApplication::translate("TRecordsForm", "共 %1 条记录").arg(page.Count));
    }
    for (const TIssueCardRecord& record : page.Records) {
        const int row = grdRecords->rowCount();
        grdRecords->insertRow(row);
        const std::vector<std::string> cells = RecordCells(record, words);
        for (size_t column = 0; column < cells.size(); ++column)
            grdRecords->setItem(row, static_cast<int>(column), new QTableWidgetItem(Utf8(cells[column])));
    }
    if (first)
        grdRecords->resizeColumnsToContents();
    hasMore = static_cast<int>(page.Records.size()) == PageSize;
    if (!page.Records.empty())
        next = page.Next;
}

void TRecordsForm::btnExportClick()
{
    if (busy)
        return;
    TRecordQuery exported = query;
    if (!haveQuery) {
        const TRecordsFilterProblem problem = BuildRecordsQuery(FilterText(), exported);
        if (problem.Field != TRecordsFilterProblem::TField::None) {
            ShowFilterProblem(problem);
            return;
        }
    }
    const QString chosen = ChooseExportFile(this);
    if (chosen.isEmpty())
        return;
    const std::string fileName = QFile::encodeName(chosen).toStdString();
    TDoorlockRecordManager* const records = manager;
    std::mutex* const requestLock = lock;
    const TRecordWords words = WindowRecordWords();
    std::shared_ptr<TShared> state = shared;
    ShowExportProgress({});
    RunInBackground([records, requestLock, exported, fileName, words,
                     state](std::stop_token stop) -> std::function<void(TRecordsForm&)> {
        int64_t total = -1;
        {
            std::unique_lock<std::mutex> guard;
            if (requestLock)
                guard = std::unique_lock<std::mutex>(*requestLock);
            total = records->CountIssueCardRecords(exported);
        }
        TExportProgressMeter meter(total, ProgressInterval);
        const auto show = [&meter, state] {
            QMetaObject::invokeMethod(
                qApp,
                [state, figures = meter.Figures()] {
                    if (TRecordsForm* form = state->Form; form && form->Busy())
                        form->ShowExportProgress(figures);
                },
                Qt::QueuedConnection);
        };
        std::string error;
        const bool ok = ExportRecordsCsvFile(*records, requestLock, exported, fileName, error, stop, words, [&] {
            if (meter.Count())
                show();
        });
        // A stop asked for by the operator is no failure to report.
        if (ok || stop.stop_requested())
            return [](TRecordsForm&) {};
        return [error](TRecordsForm&) { ShowErrorBox(Utf8ToCp936(error)); };
    });
}

void TRecordsForm::ShowExportProgress(const TExportProgress& progress)
{
    barExport->setValue(progress.Permille());
    lblExportProgress->setText(progress.Total >= 0
                                   ? QCoreApplication::translate("TRecordsForm", "已导出 %1 / %2 条记录，每秒 %3 条")
                                         .arg(progress.Written)
                                         .arg(progress.Total)
                                         .arg(progress.PerSecond)
                                   : QCoreApplication::translate("TRecordsForm", "已导出 %1 条记录，每秒 %2 条")
                                         .arg(progress.Written)
                                         .arg(progress.PerSecond));
    ShowExportParts(true);
}

void TRecordsForm::ShowExportParts(bool visible)
{
    for (QWidget* part : std::initializer_list<QWidget*>{barExport, lblExportProgress, btnCancelExport})
        part->setVisible(visible);
}

void TRecordsForm::btnCancelExportClick()
{
    // The export ends as it does when the window closes: within a record or a statement, its
    // temporary file removed.
    worker.request_stop();
    btnCancelExport->setEnabled(false);
}

void TRecordsForm::ShowFilterProblem(const TRecordsFilterProblem& problem)
{
    const QString text = problem.Field == TRecordsFilterProblem::TField::From
                             ? QCoreApplication::translate("TRecordsForm", "起始日期“%1”不是存在的日期(YYYY-MM-DD)")
                             : QCoreApplication::translate("TRecordsForm", "截止日期“%1”不是存在的日期(YYYY-MM-DD)");
    ShowErrorBox(FromQString(text.arg(Utf8(problem.Text))));
}

void TRecordsForm::SetBusy(bool value)
{
    if (busy == value)
        return;
    busy = value;
    btnQuery->setEnabled(!busy);
    btnExport->setEnabled(!busy);
    if (!busy) {
        ShowExportParts(false);
        btnCancelExport->setEnabled(true);
    }
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TRecordsForm::RunInBackground(std::function<std::function<void(TRecordsForm&)>(std::stop_token)> work)
{
    if (worker.joinable())
        worker.join();
    SetBusy(true);
    std::shared_ptr<TShared> state = shared;
    worker = std::jthread([state, work](std::stop_token stop) {
        std::function<void(TRecordsForm&)> done;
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
                if (TRecordsForm* form = state->Form) {
                    form->SetBusy(false);
                    RunGuarded([&] { done(*form); });
                }
            },
            Qt::QueuedConnection);
    });
}

} // namespace doorlock

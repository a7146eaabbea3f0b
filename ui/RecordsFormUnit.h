#pragma once
// The card records window: the records the server issued, filtered and newest first, a page
// at a time as the operator scrolls, with their count and a CSV export. The database is read
// on a worker thread, holding the request lock only around each statement, so that neither
// the window nor the listener waits for a long listing; closing the window stops an export
// under way and leaves no file of it.
#include "records/DoorlockRecordManagerUnit.h"
#include "ui/logic/RecordsFormLogicUnit.h"
#include "records/ExportProgressUnit.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace doorlock {

class TRecordsForm : public QWidget {
    Q_OBJECT
public:
    // manager and lock (may be null) must outlive the window. It deletes itself when closed.
    TRecordsForm(TDoorlockRecordManager* manager, std::mutex* lock, QWidget* parent = nullptr);
    // Asks the worker to stop (an export ends within a record or a statement and removes its
    // temporary file) and waits for it, so that it never outlives what it reads.
    ~TRecordsForm() override;

    // True while a query or an export runs.
    bool Busy() const { return busy; }

    QLabel* lblRoom;
    QLineEdit* edtRoom;
    QLabel* lblFrom;
    QLineEdit* edtFrom;
    QLabel* lblTo;
    QLineEdit* edtTo;
    QLabel* lblGuest;
    QLineEdit* edtGuest;
    QPushButton* btnQuery;
    QPushButton* btnExport;
    QTableWidget* grdRecords;
    QLabel* lblCount;
    // Shown while an export runs: records written out of those that match, the rate, and the
    // button that stops it the way closing the window does.
    QProgressBar* barExport;
    QLabel* lblExportProgress;
    QPushButton* btnCancelExport;

    // Records read per page.
    int PageSize = 200;
    // Asks for the export file; the empty text when the operator cancels. Tests replace it.
    std::function<QString(QWidget* parent)> ChooseExportFile;

private:
    struct TShared;
    struct TPageResult;

    TRecordsFilterText FilterText() const;
    void btnQueryClick();
    void btnExportClick();
    void ScrolledTo(int value);
    void LoadPage(bool first);
    void ShowPage(const TPageResult& page, bool first);
    void SetBusy(bool value);
    void ShowExportProgress(const TExportProgress& progress);
    void ShowExportParts(bool visible);
    void btnCancelExportClick();
    void ShowFilterProblem(const TRecordsFilterProblem& problem);
    // Runs work on the worker thread, with the token the window's end stops; what it returns
    // then runs on the window's thread, unless the window is gone by then.
    void RunInBackground(std::function<std::function<void(TRecordsForm&)>(std::stop_token)> work);

    TDoorlockRecordManager* const manager;
    std::mutex* const lock;
    std::shared_ptr<TShared> shared;
    std::jthread worker;
    bool busy = false;
    // The query shown, where its next page starts and whether there is one.
    bool haveQuery = false;
    TRecordQuery query;
    TRecordPosition next;
    bool hasMore = false;
};

} // namespace doorlock

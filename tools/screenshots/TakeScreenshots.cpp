// Opens the main window, the About dialog, the password dialogs, the lock dialogs and the card
// records window with settings of its own (a temporary Option.ini, the listener on a free port,
// a temporary Client.db made from the shipped schema) and saves a picture of each into the
// folder named on the command line.
#include "host/AboutFormUnit.h"
#include "dialogs/ChangePasswordFormUnit.h"
#include "platform/CodePageUnit.h"
#include "dialogs/CheckPasswordFormUnit.h"
#include "platform/DateTimeUnit.h"
#include "storage/DoorlockRecordManagerUnit.h"
#include "storage/RecordStoreFactoryUnit.h"
#include "dialogs/DoorlockTestFormUnit.h"
#include "dialogs/OptionFormUnit.h"
#include "storage/OptionUnit.h"
#include "host/MainFormUnit.h"
#include "dialogs/RecordsFormUnit.h"
#include "storage/SysOptionUnit.h"
#include "dialogs/UiSupportUnit.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace doorlock {
namespace {

bool failed = false;

void Settle()
{
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QThread::msleep(20);
    }
}

void Save(QWidget& widget, const QString& folder, const char* name)
{
    Settle();
    const QString path = QDir(folder).filePath(name);
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        failed = true;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

void LoadSettings(const QTemporaryDir& dir, const char* contents)
{
    const QString path = dir.filePath("Option.ini");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) < 0)
        throw std::runtime_error("cannot write the settings file");
    file.close();
    SysOption = std::make_unique<TSysOption>(path.toStdString());
    SysOption->Load();
}

// A Client.db made from the shipped schema, with a few records issued the way the server
// issues them: one of them a copy card.
void MakeRecords(const QTemporaryDir& dir, std::unique_ptr<TDoorlockRecordManager>& manager)
{
    QFile schema(DOORLOCK_SCHEMA_FILE);
    if (!schema.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " DOORLOCK_SCHEMA_FILE);
    const std::string file = dir.filePath("Client.db").toStdString();
    sqlite3* db = nullptr;
    char* error = nullptr;
    const int rc = sqlite3_open(file.c_str(), &db) == SQLITE_OK
                       ? sqlite3_exec(db, schema.readAll().constData(), nullptr, nullptr, &error)
                       : SQLITE_ERROR;
    const std::string message = error ? error : "cannot open " + file;
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(message);
    manager = std::make_unique<TDoorlockRecordManager>(MakeRecordStore(file), nullptr);
    struct TRecord {
        const char* RegisterId;
        const char* CardNo;
        const char* RoomNo;
        const char* GuestName;
        int Day;
        int Hour;
        int Minute;
        bool IsCopy;
    };
    const TRecord records[] = {
        {"20260302001", "A1000001", "0101", "张三", 2, 14, 5, false},
        {"20260302001", "A1000002", "0101", "张三", 2, 14, 7, true},
        {"20260303002", "A1000003", "0208", "李四", 3, 9, 41, false},
        {"20260304003", "A1000004", "0312", "John Smith", 4, 18, 22, false},
        {"20260305004", "A1000005", "0105", "王小明", 5, 11, 3, false},
    };
    for (const TRecord& r : records) {
        const TDateTime at = EncodeDate(2026, 3, r.Day) + EncodeTime(r.Hour, r.Minute, 0, 0);
        const TDateTime checkIn = EncodeDate(2026, 3, r.Day) + EncodeTime(14, 0, 0, 0);
        manager->AddIssueCardRecord(Utf8ToCp936(r.RegisterId), r.CardNo, Utf8ToCp936(r.RoomNo), 1, checkIn, checkIn,
                                    checkIn + 2 - EncodeTime(2, 0, 0, 0), r.IsCopy, Utf8ToCp936(r.GuestName), at);
    }
}

} // namespace
} // namespace doorlock

int main(int argc, char** argv)
{
    using namespace doorlock;
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    ::unsetenv("DOORLOCK_ADMIN_PASSWORD");
    // A message box here means something went wrong: report it instead of waiting for a click.
    SetMessageBoxInterceptor([](const TMessageRecord& message) {
        std::fprintf(stderr, "message box: %s\n", ToQString(message.Text).toLocal8Bit().constData());
        failed = true;
    });

    QTemporaryDir dir;
    LoadSettings(dir, "[SysOption]\nPassword=screenshot\nDoorlockPortNo=0\n");
    {
        TMainForm form;
        form.show();
        Save(form, folder, "main-window.png");

        form.ToolMenu->popup(form.mapToGlobal(QPoint(40, form.MainMenu->height())));
        Save(*form.ToolMenu, folder, "tools-menu.png");
        form.ToolMenu->hide();

        TAboutForm about;
        about.show();
        Save(about, folder, "about.png");
        about.hide();

        TCheckPasswordForm prompt(&form);
        prompt.show();
        prompt.edtPswd->setText("secret");
        Save(prompt, folder, "password-prompt.png");
        prompt.hide();

        TChangePasswordForm change(&form);
        change.show();
        change.edtPswd->setText("new");
        change.edtConfirmPswd->setText("new");
        Save(change, folder, "change-password.png");
        change.hide();

        LoadSettings(dir, "[SysOption]\nDoorlockPortNo=0\n");
        TCheckPasswordForm setUp(&form, true);
        setUp.show();
        Save(setUp, folder, "password-set-up.png");
        setUp.hide();

        Option = std::make_unique<TOption>(dir.filePath("Option.ini").toStdString());
        Option->Load();
        TOptionForm options;
        options.show();
        Save(options, folder, "lock-options.png");
        options.hide();

        TDoorlockTestForm test;
        test.show();
        Save(test, folder, "doorlock-test.png");
        test.hide();
        Option.reset();

        std::unique_ptr<TDoorlockRecordManager> manager;
        MakeRecords(dir, manager);
        std::mutex lock;
        auto* records = new TRecordsForm(manager.get(), &lock); // deletes itself when closed
        records->resize(980, 420);                              // wide enough for every column
        records->show();
        records->btnQuery->click();
        for (int i = 0; i < 500 && records->Busy(); ++i)
            Settle();
        if (records->grdRecords->rowCount() == 0) {
            std::fprintf(stderr, "the records window lists no records\n");
            failed = true;
        }
        Save(*records, folder, "records.png");
        const QPointer<TRecordsForm> open(records);
        records->close();
        Settle();
        delete open.data(); // unless its deferred deletion already ran: it must go before the manager

        form.CloseWithoutQuery();
    }
    SetMessageBoxInterceptor(nullptr);
    SysOption.reset();
    return failed ? 1 : 0;
}

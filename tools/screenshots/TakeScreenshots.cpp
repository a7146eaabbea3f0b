// Opens the main window, the About dialog, the password dialogs, the lock dialogs and the card
// records window with settings of its own (a temporary Option.ini, the listener on a free port,
// a temporary Client.db made from the shipped schema) and saves a picture of each into the
// folder named on the command line.
#include "ui/AboutFormUnit.h"
#include "ui/ChangePasswordFormUnit.h"
#include "platform/CodePageUnit.h"
#include "ui/CheckPasswordFormUnit.h"
#include "platform/DateTimeUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/postgres/RecordStoreFactoryUnit.h"
#include "ui/DoorlockTestFormUnit.h"
#include "ui/OptionFormUnit.h"
#include "config/OptionUnit.h"
#include "ui/MainFormUnit.h"
#include "server/DoorlockServerUnit.h"
#include "server/ServerRunUnit.h"
#include "ui/RecordsFormUnit.h"
#include "config/SysOptionUnit.h"
#include "ui/TranslationUnit.h"
#include "ui/UiSupportUnit.h"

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
#include <QTranslator>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace doorlock {
namespace {

void Settle()
{
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QThread::msleep(20);
    }
}

// False when the picture could not be written.
bool Save(QWidget& widget, const QString& folder, const QString& name)
{
    Settle();
    const QString path = QDir(folder).filePath(name);
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

void WriteSettings(const QTemporaryDir& dir, const char* contents)
{
    const QString path = dir.filePath("Option.ini");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) < 0)
        throw std::runtime_error("cannot write the settings file");
    file.close();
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

// Every window in the language installed now; suffix ends each picture's name.
// False when a picture is missing or a window came up wrong.
bool TakeEveryWindow(const QString& folder, const QString& suffix)
{
    bool ok = true;
    const auto Name = [&suffix](const char* base) { return QString(base) + suffix + ".png"; };
    QTemporaryDir dir;
    WriteSettings(dir, "[SysOption]\nPassword=screenshot\nDoorlockPortNo=0\n");
    TServerOptions serverOptions;
    serverOptions.DataDirectory = dir.path().toStdString() + "/";
    // No encoder: the pictures show the windows, not cards.
    serverOptions.CreateDriver = [](TOption&, TLogFile&, std::mutex&, const TClock&) {
        return std::unique_ptr<TBaseDoorlock>();
    };
    TDoorlockServer server(serverOptions);
    {
        TMainForm form(server);
        // The server started under the window as the program starts it.
        TServerRun run(server, form.RunHooks({}));
        form.WatchRun(&run);
        run.Start();
        form.show();
        ok = Save(form, folder, Name("main-window")) && ok;

        // The status line with more to show: a FIAS link that is up, the local encoder's last
        // card and another station that could not be reached.
        const TDateTime at = EncodeDate(2026, 3, 5) + EncodeTime(11, 3, 12, 0);
        server.Status().SetFiasState("up", "");
        server.Status().SetEncoders(
            {{"1", "local", TEncoderActivity::Idle, TEncoderResult::Ok, at},
             {"2", "10.0.0.2:8886", TEncoderActivity::Unreachable, TEncoderResult::Failed, at}});
        ok = Save(form, folder, Name("main-window-status")) && ok;

        form.ToolMenu->popup(form.mapToGlobal(QPoint(40, form.MainMenu->height())));
        ok = Save(*form.ToolMenu, folder, Name("tools-menu")) && ok;
        form.ToolMenu->hide();

        TAboutForm about;
        about.show();
        ok = Save(about, folder, Name("about")) && ok;
        about.hide();

        TCheckPasswordForm prompt(*server.SysOption, &form);
        prompt.show();
        prompt.edtPswd->setText("secret");
        ok = Save(prompt, folder, Name("password-prompt")) && ok;
        prompt.hide();

        TChangePasswordForm change(*server.SysOption, &form);
        change.show();
        change.edtPswd->setText("new");
        change.edtConfirmPswd->setText("new");
        ok = Save(change, folder, Name("change-password")) && ok;
        change.hide();

        WriteSettings(dir, "[SysOption]\nDoorlockPortNo=0\n");
        TSysOption withoutPassword(dir.filePath("Option.ini").toStdString());
        withoutPassword.Load();
        TCheckPasswordForm setUp(withoutPassword, &form, true);
        setUp.show();
        ok = Save(setUp, folder, Name("password-set-up")) && ok;
        setUp.hide();

        TOptionForm options(server.Option.get(), server.RequestLock);
        options.show();
        ok = Save(options, folder, Name("lock-options")) && ok;
        options.hide();

        TDoorlockTestForm test(TestDeskOf(server));
        test.show();
        ok = Save(test, folder, Name("doorlock-test")) && ok;
        test.hide();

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
            ok = false;
        }
        ok = Save(*records, folder, Name("records")) && ok;
        const QPointer<TRecordsForm> open(records);
        records->close();
        Settle();
        delete open.data(); // unless its deferred deletion already ran: it must go before the manager

        form.CloseWithoutQuery();
        // The run stops while the window still watches it.
        form.FormDestroy();
    }
    return ok;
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
    bool failed = false;
    const TMessageBoxCatcher catcher([&failed](const TMessageRecord& message) {
        std::fprintf(stderr, "message box: %s\n", ToQString(message.Text).toLocal8Bit().constData());
        failed = true;
    });

    // Chinese, the source texts, without a suffix; then English, the pictures ending "-en".
    const auto log = [&failed](const std::string& line) {
        std::fprintf(stderr, "%s\n", Cp936ToUtf8(line).c_str());
        failed = true;
    };
    InstallUiTranslations(application, "zh", QLocale::system(), log);
    if (!TakeEveryWindow(folder, ""))
        failed = true;
    qDeleteAll(application.findChildren<QTranslator*>(Qt::FindDirectChildrenOnly));
    if (InstallUiTranslations(application, "en", QLocale::system(), log) != TUiLanguage::English)
        failed = true;
    if (!TakeEveryWindow(folder, "-en"))
        failed = true;
    return failed ? 1 : 0;
}

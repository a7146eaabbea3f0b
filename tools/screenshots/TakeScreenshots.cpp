// Opens the main window, the About dialog, the password dialogs and the lock dialogs with settings of its own
// (a temporary Option.ini, the listener on a free port) and saves a picture of each into the
// folder named on the command line.
#include "AboutFormUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DoorlockTestFormUnit.h"
#include "OptionFormUnit.h"
#include "OptionUnit.h"
#include "MainFormUnit.h"
#include "SysOptionUnit.h"
#include "UiSupportUnit.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>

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

        form.CloseWithoutQuery();
    }
    SetMessageBoxInterceptor(nullptr);
    SysOption.reset();
    return failed ? 1 : 0;
}

#include "ui/ProgramUnit.h"

#include "ui/OptionFormUnit.h"
#include "ui/TranslationUnit.h"
#include "ui/UiSupportUnit.h"
#include "encoder/VardaneKX3DoorlockUnit.h"
#include "ui/MainFormUnit.h"
#include "server/DataDirectoryLockUnit.h"
#include "server/DoorlockServerUnit.h"
#include "server/HeadlessRunUnit.h"
#include "server/ServerRunUnit.h"
#include "server/SignalUnit.h"
#include "config/SysOptionUnit.h"

#include <QApplication>
#include <QDialog>
#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <optional>

namespace doorlock {

namespace {

// Closes every open dialog above the main window; the main window is then closed without
// the administrator password prompt, which guards the window against the front desk, not the
// system against its administrator.
void CloseOpenDialogs(QDialog* mainWindow)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog != mainWindow && dialog->isVisible())
            dialog->reject();
    }
}

} // namespace

int RunInterfaceHost(TDoorlockServer& server, const THostOptions& host)
{
    // The signal watcher comes first: the listener's start can already wait on a message box
    // (a port in use), and a termination signal must be able to end that wait.
    std::unique_ptr<TMainForm> form;
    bool terminationRequested = false;
    std::unique_ptr<QSocketNotifier> signalWatcher;
    if (TerminationSignalDescriptor() >= 0) {
        signalWatcher = std::make_unique<QSocketNotifier>(TerminationSignalDescriptor(), QSocketNotifier::Read);
        QObject::connect(signalWatcher.get(), &QSocketNotifier::activated, [&form, &terminationRequested] {
            DrainTerminationSignals();
            terminationRequested = true;
            CloseOpenDialogs(form.get());
            if (form)
                form->CloseWithoutQuery();
        });
    }
    form = std::make_unique<TMainForm>(server);

    TServerRunHooks hooks = form->RunHooks(ServiceManagerHooks(host.Notifier));
    // The window's modal loop is the wait; the run's turns (the status every second, the
    // watchdog) come from this thread's event loop, so a stuck loop stops the pings too.
    hooks.Wait = [&](TServerRun& run) {
        QTimer turn;
        turn.setSingleShot(true);
        QObject::connect(&turn, &QTimer::timeout, [&turn, &run] { turn.start(run.Turn()); });
        const std::chrono::milliseconds ping = hooks.WatchdogInterval;
        turn.start(ping.count() > 0 ? std::min(ping, std::chrono::milliseconds(1000))
                                    : std::chrono::milliseconds(1000));
        form->WatchRun(&run);
        if (host.WhenShown)
            QTimer::singleShot(0, form.get(), [&server, &form, &host] { host.WhenShown(server, *form); });
        if (!terminationRequested)
            form->exec();
        turn.stop();
        form->WatchRun(nullptr);
        signalWatcher.reset();
    };
    // The listener stops first (the window shows its stop line), then the key link; card work
    // not yet begun is refused from the listener's stop on.
    return RunServer(server, hooks);
}

int RunMainRoutine(int& argc, char** argv, const TMainRoutineOptions& options)
{
    TServerOptions serverOptions;
    serverOptions.DataDirectory = options.DataDirectory;
    serverOptions.DailyLog = options.Service;
    serverOptions.Version = DOORLOCK_VERSION;
    // The initial administrator password leaves the environment before any thread starts.
    serverOptions.InitialPassword = TakeEnvironmentPassword();
    serverOptions.CreateDriver = options.CreateDriver;
    if (!serverOptions.CreateDriver) {
        serverOptions.CreateDriver = [](TOption& option, TLogFile& log, std::mutex& requestLock, const TClock& clock) {
            auto driver = std::make_unique<TVardaneKX3Doorlock>(&option, &log, clock);
            driver->ShowLockOptionsDialog = [&option, &requestLock] { ShowOptionForm(option, requestLock); };
            return driver;
        };
    }
    // A service has no window: the same headless run as the daemon's.
    if (options.Service)
        return RunHeadlessServer(serverOptions, options.Notifier);

    // Another server on the folder: one line on standard error, before anything is written.
    std::optional<TDataDirectoryLock> lock;
    if (options.LockDataDirectory) {
        lock.emplace(options.DataDirectory);
        if (!lock->Held()) {
            std::fprintf(stderr, "%s\n", lock->Error().c_str());
            return 1;
        }
    }
    // 1. to 5. and 7.: the log, the settings, the card data and the driver.
    TDoorlockServer server(serverOptions);
    // 6. The application object.
    QApplication application(argc, argv);
    // Qt adopts the user's locale; system error texts stay in English so that they never reach
    // a CP936 message box in another encoding.
    std::setlocale(LC_MESSAGES, "C");
    InstallUiTranslations(application, server.SysOption->Language, QLocale::system(),
                          [&server](const std::string& line) { WriteLog(server.LogFile.get(), line); });
    // 8. The host: the main window shown modally until it is closed, over the server's run.
    try {
        RunInterfaceHost(server, THostOptions{options.Notifier, options.WhenShown});
    } catch (...) {
        // A window that failed ends the run as a close would: the server goes down below.
    }
    // 9. and 10.: the server closes the port and takes everything down in the reverse order.
    return 0;
}

} // namespace doorlock

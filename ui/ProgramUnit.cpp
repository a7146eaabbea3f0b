#include "ui/ProgramUnit.h"

#include "ui/OptionFormUnit.h"
#include "ui/TranslationUnit.h"
#include "ui/UiSupportUnit.h"
#include "encoder/VardaneKX3DoorlockUnit.h"
#include "ui/MainFormUnit.h"
#include "server/DataDirectoryLockUnit.h"
#include "server/DoorlockServerUnit.h"
#include "server/HeadlessRunUnit.h"
#include "server/ServiceNotifyUnit.h"
#include "server/SignalUnit.h"
#include "config/SysOptionUnit.h"

#include <QApplication>
#include <QDialog>
#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <optional>
#include <unistd.h>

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

THostResult RunInterfaceHost(TDoorlockServer& server, const THostOptions& host)
{
    // The signal watcher comes first: the window's creation can already wait on a message box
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

    THostResult result;
    // The window's creation has bound and listened, so the port accepts from here on.
    const int port = form->ListenerPort();
    if (host.Notifier && port > 0)
        host.Notifier->Ready(port);
    // The watchdog is pinged from this thread's event loop, and only while no card operation
    // has run past the ping interval: a stuck loop or a hung encoder call stops the pings.
    QTimer watchdog;
    if (host.Notifier && host.Notifier->WatchdogPingInterval().count() > 0) {
        const TServiceNotifier* notifier = host.Notifier;
        TCardDesk& desk = server.Desk();
        QObject::connect(&watchdog, &QTimer::timeout, [notifier, &desk] {
            if (desk.BusyFor() <= notifier->WatchdogPingInterval())
                notifier->Watchdog();
        });
        watchdog.start(host.Notifier->WatchdogPingInterval());
    }
    server.SetStatusNotifier(host.Notifier);
    QTimer status;
    if (host.Notifier) {
        QObject::connect(&status, &QTimer::timeout, [&server] { server.UpdateStatus(); });
        status.start(1000);
    }
    if (!terminationRequested && port > 0)
        server.StartFias();
    if (host.WhenShown)
        QTimer::singleShot(0, form.get(), [&server, &form, &host] { host.WhenShown(server, *form); });
    if (!terminationRequested)
        form->exec();
    watchdog.stop();
    status.stop();
    if (host.Notifier)
        host.Notifier->Stopping();
    signalWatcher.reset();
    // The listener stops first (the window shows its stop line), then the key link; card work
    // not yet begun is refused from the listener's stop on.
    form->FormDestroy();
    server.StopFias();
    if (form->StopTimedOut())
        result.ThreadsEnded = server.WaitForWork();
    form.reset();
    return result;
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
    // 8. The host: the main window shown modally until it is closed.
    bool hostFailed = false;
    THostResult host;
    try {
        host = RunInterfaceHost(server, THostOptions{options.Notifier, options.WhenShown});
    } catch (...) {
        hostFailed = true;
    }
    if (!host.ThreadsEnded) {
        // A request is still inside the encoder library after the stop wait and the grace
        // period: the objects it uses cannot be destroyed under it, so the process ends here.
        if (!hostFailed && server.Doorlock)
            server.Doorlock->ClosePort();
        ::_exit(0);
    }
    // 9. and 10.: the server closes the port and takes everything down in the reverse order.
    return 0;
}

} // namespace doorlock

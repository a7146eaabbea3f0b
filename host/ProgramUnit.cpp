#include "host/ProgramUnit.h"

#include "platform/CodePageUnit.h"
#include "storage/DoorlockRecordManagerUnit.h"
#include "storage/RecordStoreFactoryUnit.h"
#include "fias/FiasLinkUnit.h"
#include "fias/FiasSettingsUnit.h"
#include "storage/LogFileUnit.h"
#include "host/MainFormUnit.h"
#include "storage/OptionUnit.h"
#include "dialogs/ProcessContextUnit.h"
#include "storage/RecordRetentionUnit.h"
#include "host/ServiceNotifyUnit.h"
#include "storage/SysOptionUnit.h"
#include "dialogs/UiSupportUnit.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace doorlock {

int InterfaceKind = 0;

namespace {

// How long a timed-out stop waits further for the requests still being handled, so that a
// card written by the encoder still gets its record before the process ends.
constexpr int ConnectionGraceMs = 30000;

int signalPipe[2] = {-1, -1};
std::atomic<int> signalsReceived{0};

extern "C" void OnTerminationSignal(int signalNumber)
{
    // The first signal asks the window thread to close; a second one while that stop is
    // stuck ends the process at once.
    if (signalsReceived.fetch_add(1) > 0)
        ::_exit(128 + signalNumber);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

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

// The FIAS key link when the settings configure one: started once the listener accepts, so
// that the management system's key requests and the hotel system's XML requests are served
// from the same moment. Problems with the settings are logged; an unusable link is logged and
// the program runs on without it.
std::unique_ptr<TFiasLink> StartFiasLink(const THostOptions& host, int port)
{
    if (host.SettingsFile.empty())
        return nullptr;
    const TDoorlockContext context = ProcessContext();
    const TFiasSettingsRead read = ReadFiasSettings(host.SettingsFile);
    for (const std::string& problem : read.Problems)
        WriteLog(context.Log, "FIAS " + problem);
    if (!read.Settings)
        return nullptr;
    TFiasSettings settings = *read.Settings;
    settings.Version = DOORLOCK_VERSION;
    TFiasLinkEvents events;
    if (const TServiceNotifier* notifier = host.Notifier) {
        // Called on the link's thread; sd_notify is a single datagram and safe there.
        events.OnState = [notifier, port](TFiasLinkState state, const std::string& reason) {
            notifier->Status("listening on port " + std::to_string(port) + ", FIAS link " + FiasLinkStateText(state) +
                             (reason.empty() ? "" : ": " + reason));
        };
    }
    try {
        auto link = std::make_unique<TFiasLink>(settings, context, std::move(events));
        link->Start();
        return link;
    } catch (const std::exception& e) {
        WriteLog(context.Log, std::string("FIAS ") + e.what());
        return nullptr;
    }
}

} // namespace

void InstallTerminationSignals()
{
    if (signalPipe[0] >= 0)
        return;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

THostResult RunInterfaceHost(QApplication& application, TBaseDoorlock* driver, const THostOptions& host)
{
    (void)application; // the process's application object already is this one
    InterfaceKind = 1;
    if (driver)
        Doorlock = driver;

    // The signal watcher comes first: the window's creation can already wait on a message box
    // (a port in use), and a termination signal must be able to end that wait.
    std::unique_ptr<TMainForm> form;
    bool terminationRequested = false;
    std::unique_ptr<QSocketNotifier> notifier;
    if (signalPipe[0] >= 0) {
        notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&form, &terminationRequested] {
            char buffer[16];
            while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            terminationRequested = true;
            CloseOpenDialogs(form.get());
            if (form)
                form->CloseWithoutQuery();
        });
    }
    form = std::make_unique<TMainForm>();
    MainForm = form.get();
    struct ClearMainForm {
        ~ClearMainForm() { MainForm = nullptr; }
    } clearMainForm;

    THostResult result;
    // The window's creation has bound and listened, so the port accepts from here on.
    const int port = form->ListenerPort();
    if (host.Service && port == 0)
        result.ListenerFailed = true;
    else if (host.Notifier && port > 0)
        host.Notifier->Ready(port);
    // The watchdog is pinged from this thread's event loop: a stuck loop stops the pings.
    QTimer watchdog;
    if (host.Notifier && host.Notifier->WatchdogPingInterval().count() > 0) {
        const TServiceNotifier* serviceNotifier = host.Notifier;
        QObject::connect(&watchdog, &QTimer::timeout, [serviceNotifier] { serviceNotifier->Watchdog(); });
        watchdog.start(host.Notifier->WatchdogPingInterval());
    }
    std::unique_ptr<TFiasLink> fiasLink;
    if (!terminationRequested && port > 0)
        fiasLink = StartFiasLink(host, port);
    if (!terminationRequested && !result.ListenerFailed) {
        if (host.Service) {
            // Nobody looks at a service's window: the loop runs without it, until the window
            // is closed (termination signals).
            QEventLoop loop;
            QObject::connect(form.get(), &QDialog::finished, &loop, &QEventLoop::quit);
            loop.exec();
        } else {
            form->exec();
        }
    }
    watchdog.stop();
    if (host.Notifier && !result.ListenerFailed)
        host.Notifier->Stopping();
    notifier.reset();
    // The key link stops before the listener, in the reverse order of their start.
    if (fiasLink)
        fiasLink->Stop();
    fiasLink.reset();
    // Stop the listener while the window object still exists, so a timed-out stop can be
    // followed by a grace period for the requests still inside the encoder.
    form->FormDestroy();
    if (form->StopTimedOut()) {
        result.ThreadsEnded = false;
        for (int waited = 0; waited < ConnectionGraceMs; waited += 250) {
            if (form->RunningConnections() == 0) {
                result.ThreadsEnded = true;
                break;
            }
            ::usleep(250 * 1000);
        }
    }
    form.reset();
    return result;
}

int RunMainRoutine(int& argc, char** argv, const TMainRoutineOptions& options)
{
    const std::string& dir = options.DataDirectory;
    // A service whose folder cannot be written would run without its log and lose every
    // change of its settings: it says so on standard error (the journal) and ends instead.
    if (options.Service && ::access(dir.c_str(), W_OK | X_OK) != 0) {
        const int error = errno;
        std::fprintf(stderr, "cannot write to the data directory %s: %s\n", dir.c_str(), std::strerror(error));
        std::fflush(stderr);
        return 1;
    }
    // The initial administrator password leaves the environment before any thread starts.
    const std::string initialPassword = TakeEnvironmentPassword();
    // 1. The log first, so every later step can write to it. A service runs for months: its
    // log follows the calendar instead of staying in the file of the day it started.
    if (options.Service)
        LogFile = std::make_unique<TLogFile>(TLogFile::TDaily{dir});
    else
        LogFile = std::make_unique<TLogFile>(LogFileNameFor(dir, Now()));
    // 2. to 4. Settings and the card data.
    Option = std::make_unique<TOption>(dir + "Option.ini");
    Option->Load();
    SysOption = std::make_unique<TSysOption>(dir + "Option.ini");
    SysOption->InitialPassword = initialPassword;
    SysOption->Load();
    // 5. The local card database; a failure costs one log line and the program runs on.
    if (options.Service && ::access((dir + "Client.db").c_str(), F_OK) != 0) {
        std::fprintf(stderr, "%sClient.db not found: no card records are kept\n", dir.c_str());
        std::fflush(stderr);
    }
    DoorlockRecordManager = std::make_unique<TDoorlockRecordManager>(
        MakeRecordStore(dir + "Client.db", Option->DatabaseUrl, dir + "Spool.db", LogFile.get()), LogFile.get());
    DoorlockRecordManager->Open();
    // Card records past RecordKeepDays go now and once a day, beside the requests.
    auto retention =
        std::make_unique<TRecordRetention>(*DoorlockRecordManager, RequestLock, Option->RecordKeepDays, LogFile.get());
    // 6. The application object.
    QApplication application(argc, argv);
    // Qt adopts the user's locale; system error texts stay in English so that they never reach
    // a CP936 message box in another encoding.
    std::setlocale(LC_MESSAGES, "C");
    // Nobody answers a service's message box: each one is a line on standard error (the
    // journal) and in the log, and the last one tells the service manager why the run ended.
    std::string lastMessage;
    if (options.Service) {
        TLogFile* log = LogFile.get();
        SetMessageBoxInterceptor([log, &lastMessage](const TMessageRecord& message) {
            lastMessage = message.Text;
            std::fprintf(stderr, "%s\n", Cp936ToUtf8(message.Text).c_str());
            std::fflush(stderr);
            log->WriteLog(message.Text);
        });
    }
    struct ClearInterceptor {
        bool set;
        ~ClearInterceptor()
        {
            if (set)
                SetMessageBoxInterceptor({});
        }
    } clearInterceptor{options.Service};
    // 7. The encoder driver; the result of OpenPort is not looked at.
    std::unique_ptr<TBaseDoorlock> driver = options.CreateDriver(*Option, *LogFile);
    driver->OpenPort();
    // 8. The host: the main window shown modally until it is closed.
    bool hostFailed = false;
    THostResult host;
    if (options.WhenShown)
        QTimer::singleShot(0, options.WhenShown);
    try {
        host = RunInterfaceHost(application, driver.get(),
                                THostOptions{options.Service, options.Notifier, dir + "Option.ini"});
    } catch (...) {
        hostFailed = true;
    }
    if (!host.ThreadsEnded) {
        // A request is still inside the encoder library after the stop wait and the grace
        // period: the objects it uses cannot be destroyed under it, so the process ends here.
        if (!hostFailed)
            driver->ClosePort();
        ::_exit(0);
    }
    if (host.ListenerFailed && options.Notifier)
        options.Notifier->Status("the listener did not start: " + Cp936ToUtf8(lastMessage));
    // 9. The port closed (not after a failed host) and the driver destroyed.
    if (!hostFailed)
        driver->ClosePort();
    Doorlock = nullptr;
    InterfaceKind = 0;
    driver.reset();
    // 10. Finalisation in the reverse order of steps 5 to 1: every process-wide object is
    // cleared, so none is left pointing at a destroyed one.
    retention.reset();
    DoorlockRecordManager.reset();
    SysOption.reset();
    Option.reset();
    LogFile.reset();
    // A service without its listener ends with a failure, so that the service manager
    // restarts it.
    return host.ListenerFailed ? 1 : 0;
}

} // namespace doorlock

#include "ProgramUnit.h"

#include "DoorlockRecordManagerUnit.h"
#include "LogFileUnit.h"
#include "MainFormUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <clocale>
#include <csignal>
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

bool RunInterfaceHost(QApplication& application, TBaseDoorlock* driver)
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
    if (!terminationRequested)
        form->exec();
    notifier.reset();
    // Stop the listener while the window object still exists, so a timed-out stop can be
    // followed by a grace period for the requests still inside the encoder.
    form->FormDestroy();
    bool threadsEnded = true;
    if (form->StopTimedOut()) {
        threadsEnded = false;
        for (int waited = 0; waited < ConnectionGraceMs; waited += 250) {
            if (form->RunningConnections() == 0) {
                threadsEnded = true;
                break;
            }
            ::usleep(250 * 1000);
        }
    }
    form.reset();
    return threadsEnded;
}

int RunMainRoutine(int& argc, char** argv, const TMainRoutineOptions& options)
{
    const std::string& dir = options.ProgramDirectory;
    // The initial administrator password leaves the environment before any thread starts.
    const std::string initialPassword = TakeEnvironmentPassword();
    // 1. The log first, so every later step can write to it.
    LogFile = std::make_unique<TLogFile>(LogFileNameFor(dir, Now()));
    // 2. to 4. Settings and the card data.
    Option = std::make_unique<TOption>(dir + "Option.ini");
    Option->Load();
    SysOption = std::make_unique<TSysOption>(dir + "Option.ini");
    SysOption->InitialPassword = initialPassword;
    SysOption->Load();
    // 5. The local card database; a failure costs one log line and the program runs on.
    DoorlockRecordManager = std::make_unique<TDoorlockRecordManager>(dir + "Client.db", LogFile.get());
    DoorlockRecordManager->Open();
    // 6. The application object.
    QApplication application(argc, argv);
    // Qt adopts the user's locale; system error texts stay in English so that they never reach
    // a CP936 message box in another encoding.
    std::setlocale(LC_MESSAGES, "C");
    // 7. The encoder driver; the result of OpenPort is not looked at.
    std::unique_ptr<TBaseDoorlock> driver = options.CreateDriver(*Option, *LogFile);
    driver->OpenPort();
    // 8. The host: the main window shown modally until it is closed.
    bool hostFailed = false;
    bool threadsEnded = true;
    if (options.WhenShown)
        QTimer::singleShot(0, options.WhenShown);
    try {
        threadsEnded = RunInterfaceHost(application, driver.get());
    } catch (...) {
        hostFailed = true;
    }
    if (!threadsEnded) {
        // A request is still inside the encoder library after the stop wait and the grace
        // period: the objects it uses cannot be destroyed under it, so the process ends here.
        if (!hostFailed)
            driver->ClosePort();
        ::_exit(0);
    }
    // 9. The port closed (not after a failed host) and the driver destroyed.
    if (!hostFailed)
        driver->ClosePort();
    Doorlock = nullptr;
    InterfaceKind = 0;
    driver.reset();
    // 10. Finalisation in the reverse order of steps 5 to 1: every process-wide object is
    // cleared, so none is left pointing at a destroyed one.
    DoorlockRecordManager.reset();
    SysOption.reset();
    Option.reset();
    LogFile.reset();
    return 0;
}

} // namespace doorlock

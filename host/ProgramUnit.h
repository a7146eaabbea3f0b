#pragma once
// The program's frame: the process-wide objects created in their order, the main window run
// modally as the program's one loop, and everything taken down again in the reverse order.
#include "driver/BaseDoorlockUnit.h"

#include <functional>
#include <memory>
#include <string>

class QApplication;

namespace doorlock {

class TLogFile;
class TOption;
class TServiceNotifier;

// 0 at load; 1 (door lock) once RunInterfaceHost has run.
extern int InterfaceKind;

struct THostOptions {
    // The window is never shown (the event loop runs without it), and a listener that cannot
    // start ends the run at once.
    bool Service = false;
    // Told when the listener accepts, when the stop begins, and pinged by the watchdog timer;
    // null: nobody is told.
    const TServiceNotifier* Notifier = nullptr;
    // The settings file whose [FiasOption] section configures the FIAS key link; empty: no link.
    std::string SettingsFile;
};

struct THostResult {
    // False when the window's stop of the listener timed out (connection threads running).
    bool ThreadsEnded = true;
    // Service mode only: the listener did not start, so the run ended without serving.
    bool ListenerFailed = false;
};

// Sets InterfaceKind to 1, stores the driver in Doorlock when it is not null, creates the main
// window, shows it modally (in service mode: runs the event loop without showing it) and
// destroys it when that ends.
THostResult RunInterfaceHost(QApplication& application, TBaseDoorlock* driver, const THostOptions& host = {});

struct TMainRoutineOptions {
    // The folder of Option.ini, the log and Client.db, ending with "/".
    std::string DataDirectory;
    bool Service = false;
    const TServiceNotifier* Notifier = nullptr;
    // Creates the encoder driver from the loaded settings and the log, which outlive it.
    std::function<std::unique_ptr<TBaseDoorlock>(const TOption& option, TLogFile& log)> CreateDriver;
    // Called once the main window is shown modally (tests close it from here).
    std::function<void()> WhenShown;
};

// Start-up steps 1 to 10; returns the process's exit code: 0, or 1 in service mode when the
// data directory cannot be written or the listener cannot start.
int RunMainRoutine(int& argc, char** argv, const TMainRoutineOptions& options);

// SIGTERM and SIGINT close the main window in the normal shut-down order, without the
// password prompt; a second signal while that stop is stuck ends the process at once.
void InstallTerminationSignals();

} // namespace doorlock

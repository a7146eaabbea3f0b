#pragma once
// The window program's frame: the server built, the main window run modally over it as the
// program's one loop, and everything taken down again in the reverse order. With --service the
// program runs the headless server instead, as the daemon does.
#include "encoder/BaseDoorlockUnit.h"
#include "platform/DateTimeUnit.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace doorlock {

class TDoorlockServer;
class TLogFile;
class TMainForm;
class TOption;
class TServiceNotifier;

struct THostOptions {
    // Told when the listener accepts, when the stop begins, and pinged by the watchdog timer;
    // null: nobody is told.
    const TServiceNotifier* Notifier = nullptr;
    // Called once the main window is shown modally (tests close it from here).
    std::function<void(TDoorlockServer& server, TMainForm& form)> WhenShown;
};

// Creates the main window over the server and runs the server (server/ServerRunUnit) with the
// window's hooks, the window shown modally as the run's wait; returns the run's exit code. When
// card work is still inside the encoder after the stop, the process ends in the run.
int RunInterfaceHost(TDoorlockServer& server, const THostOptions& host = {});

struct TMainRoutineOptions {
    // The folder of Option.ini, the log and Client.db, ending with "/".
    std::string DataDirectory;
    bool Service = false;
    // The window takes the data directory's lock as a service does, so that it never runs beside
    // another server on the same folder. Set when the folder was chosen (--data-dir or the
    // environment); the program in its own folder runs as it always has. A service always locks.
    bool LockDataDirectory = false;
    const TServiceNotifier* Notifier = nullptr;
    // Creates the encoder driver from the loaded settings, the log and the clock, which outlive
    // it; empty: the encoder library's driver, its lock options dialog the window's.
    std::function<std::unique_ptr<TBaseDoorlock>(TOption& option, TLogFile& log, std::mutex& requestLock,
                                                 const TClock& clock)>
        CreateDriver;
    // Called once the main window is shown modally (tests close it from here).
    std::function<void(TDoorlockServer& server, TMainForm& form)> WhenShown;
};

// Start-up steps 1 to 10; returns the process's exit code: 0, or 1 when another server holds
// the data directory, or in service mode when it cannot be written or the listener cannot
// start.
int RunMainRoutine(int& argc, char** argv, const TMainRoutineOptions& options);

} // namespace doorlock

#pragma once
// The program's frame: the process-wide objects created in their order, the main window run
// modally as the program's one loop, and everything taken down again in the reverse order.
#include "BaseDoorlockUnit.h"

#include <functional>
#include <memory>
#include <string>

class QApplication;

namespace doorlock {

class TLogFile;
class TOption;

// 0 at load; 1 (door lock) once RunInterfaceHost has run.
extern int InterfaceKind;

// Sets InterfaceKind to 1, stores the driver in Doorlock when it is not null, creates the main
// window, shows it modally and destroys it when the modal showing ends. Returns false when
// the window's stop of the listener timed out (connection threads still running).
bool RunInterfaceHost(QApplication& application, TBaseDoorlock* driver);

struct TMainRoutineOptions {
    std::string ProgramDirectory;                          // ends with "/"
    // Creates the encoder driver from the loaded settings and the log, which outlive it.
    std::function<std::unique_ptr<TBaseDoorlock>(const TOption& option, TLogFile& log)> CreateDriver;
    // Called once the main window is shown modally (tests close it from here).
    std::function<void()> WhenShown;
};

// Start-up steps 1 to 10; returns the process's exit code.
int RunMainRoutine(int& argc, char** argv, const TMainRoutineOptions& options);

// SIGTERM and SIGINT close the main window in the normal shut-down order, without the
// password prompt; a second signal while that stop is stuck ends the process at once.
void InstallTerminationSignals();

} // namespace doorlock

#include "host/CommandLineUnit.h"
#include "dialogs/DoorlockTestFormUnit.h"
#include "host/MainFormUnit.h"
#include "dialogs/OptionFormUnit.h"
#include "platform/ProgramDirUnit.h"
#include "host/ProgramUnit.h"
#include "host/ServiceNotifyUnit.h"
#include "driver/VardaneKX3DoorlockUnit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    using namespace doorlock;
    // The command line is read before anything is written, so a wrong one leaves no trace.
    const TCommandLine commandLine = ParseCommandLine(argc, argv, std::getenv("DOORLOCK_DATA_DIR"));
    switch (commandLine.Action) {
    case TCommandLine::TAction::Help:
    case TCommandLine::TAction::Version: std::fputs(commandLine.Text.c_str(), stdout); return 0;
    case TCommandLine::TAction::Error: std::fprintf(stderr, "%s\n", commandLine.Text.c_str()); return 2;
    case TCommandLine::TAction::Run: break;
    }
    // A service has no display; a platform chosen by whoever started it is kept.
    if (commandLine.Service && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    std::signal(SIGPIPE, SIG_IGN);
    InstallTerminationSignals();
    ShowDoorlockTestDialogHook = &ShowDoorlockTestDialog;

    const TServiceNotifier notifier;
    TMainRoutineOptions options;
    options.DataDirectory = DataDirectory(commandLine.DataDirectory);
    options.Service = commandLine.Service;
    options.Notifier = &notifier;
    options.CreateDriver = [](const TOption& option, TLogFile& log) {
        auto driver = std::make_unique<TVardaneKX3Doorlock>(&option, &log);
        driver->ShowLockOptionsDialog = &ShowOptionForm;
        return driver;
    };
    return RunMainRoutine(argc, argv, options);
}

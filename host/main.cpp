#include "DoorlockTestFormUnit.h"
#include "MainFormUnit.h"
#include "OptionFormUnit.h"
#include "ProgramDirUnit.h"
#include "ProgramUnit.h"
#include "VardaneKX3DoorlockUnit.h"

#include <csignal>

int main(int argc, char** argv)
{
    using namespace doorlock;
    std::signal(SIGPIPE, SIG_IGN);
    InstallTerminationSignals();
    ShowDoorlockTestDialogHook = &ShowDoorlockTestDialog;

    TMainRoutineOptions options;
    options.ProgramDirectory = ProgramDirectory();
    options.CreateDriver = [](const TOption& option, TLogFile& log) {
        auto driver = std::make_unique<TVardaneKX3Doorlock>(&option, &log);
        driver->ShowLockOptionsDialog = &ShowOptionForm;
        return driver;
    };
    return RunMainRoutine(argc, argv, options);
}

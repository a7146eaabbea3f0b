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
    ShowLockOptionsDialog = &ShowOptionForm;
    ShowDoorlockTestDialogHook = &ShowDoorlockTestDialog;

    TMainRoutineOptions options;
    options.ProgramDirectory = ProgramDirectory();
    options.CreateDriver = [] { return std::make_unique<TVardaneKX3Doorlock>(); };
    return RunMainRoutine(argc, argv, options);
}

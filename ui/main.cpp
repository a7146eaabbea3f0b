#include "ui/ProgramUnit.h"
#include "platform/ProgramDirUnit.h"
#include "server/CommandLineUnit.h"
#include "server/ServiceNotifyUnit.h"
#include "server/SignalUnit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    using namespace doorlock;
    // The command line is read before anything is written, so a wrong one leaves no trace.
    const TCommandLine commandLine = ParseCommandLine(argc, argv, std::getenv("DOORLOCK_DATA_DIR"));
    if (const std::optional<int> exitCode = AnswerCommandLine(commandLine))
        return *exitCode;
    std::signal(SIGPIPE, SIG_IGN);
    InstallTerminationSignals();
    // A service reads its certificate again on SIGHUP; the window ends with its terminal.
    if (commandLine.Service)
        InstallReloadSignal();

    const TServiceNotifier notifier;
    TMainRoutineOptions options;
    options.DataDirectory = DataDirectory(commandLine.DataDirectory);
    options.Service = commandLine.Service;
    options.LockDataDirectory = !commandLine.DataDirectory.empty();
    options.Notifier = &notifier;
    return RunMainRoutine(argc, argv, options);
}

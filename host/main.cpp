#include "host/ProgramUnit.h"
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
    switch (commandLine.Action) {
    case TCommandLine::TAction::Help:
    case TCommandLine::TAction::Version: std::fputs(commandLine.Text.c_str(), stdout); return 0;
    case TCommandLine::TAction::Error: std::fprintf(stderr, "%s\n", commandLine.Text.c_str()); return 2;
    case TCommandLine::TAction::Run: break;
    }
    std::signal(SIGPIPE, SIG_IGN);
    InstallTerminationSignals();

    const TServiceNotifier notifier;
    TMainRoutineOptions options;
    options.DataDirectory = DataDirectory(commandLine.DataDirectory);
    options.Service = commandLine.Service;
    options.Notifier = &notifier;
    return RunMainRoutine(argc, argv, options);
}

// vardane-kx3-doorlockd: the door-lock server for the service manager, with no window and no Qt.
#include "platform/ProgramDirUnit.h"
#include "server/CommandLineUnit.h"
#include "server/HeadlessRunUnit.h"
#include "server/ServiceNotifyUnit.h"
#include "server/SignalUnit.h"
#include "storage/SysOptionUnit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    using namespace doorlock;
    // The command line is read before anything is written, so a wrong one leaves no trace.
    const TCommandLine commandLine =
        ParseCommandLine(argc, argv, std::getenv("DOORLOCK_DATA_DIR"), TProgramKind::Daemon);
    switch (commandLine.Action) {
    case TCommandLine::TAction::Help:
    case TCommandLine::TAction::Version: std::fputs(commandLine.Text.c_str(), stdout); return 0;
    case TCommandLine::TAction::Error: std::fprintf(stderr, "%s\n", commandLine.Text.c_str()); return 2;
    case TCommandLine::TAction::Run: break;
    }
    std::signal(SIGPIPE, SIG_IGN);
    InstallTerminationSignals();

    TServerOptions options;
    options.DataDirectory = DataDirectory(commandLine.DataDirectory);
    options.DailyLog = true;
    options.Version = DOORLOCK_VERSION;
    // The initial administrator password leaves the environment before any thread starts.
    options.InitialPassword = TakeEnvironmentPassword();
    const TServiceNotifier notifier;
    return RunHeadlessServer(options, &notifier);
}

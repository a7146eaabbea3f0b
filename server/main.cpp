// vardane-kx3-doorlockd: the door-lock server for the service manager, with no window and no Qt.
#include "platform/ProgramDirUnit.h"
#include "server/CommandLineUnit.h"
#include "server/HeadlessRunUnit.h"
#include "server/ServiceNotifyUnit.h"
#include "server/SignalUnit.h"
#include "config/SysOptionUnit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    using namespace doorlock;
    // The command line is read before anything is written, so a wrong one leaves no trace.
    const TCommandLine commandLine =
        ParseCommandLine(argc, argv, std::getenv("DOORLOCK_DATA_DIR"), TProgramKind::Daemon);
    if (const std::optional<int> exitCode = AnswerCommandLine(commandLine))
        return *exitCode;
    std::signal(SIGPIPE, SIG_IGN);
    InstallTerminationSignals();
    InstallReloadSignal();

    TServerOptions options;
    options.DataDirectory = DataDirectory(commandLine.DataDirectory);
    options.DailyLog = true;
    options.Version = DOORLOCK_VERSION;
    // The initial administrator password leaves the environment before any thread starts.
    options.InitialPassword = TakeEnvironmentPassword();
    const TServiceNotifier notifier;
    return RunHeadlessServer(options, &notifier);
}

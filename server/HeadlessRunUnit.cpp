#include "server/HeadlessRunUnit.h"
#include "platform/PosixUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"
#include "server/DataDirectoryLockUnit.h"
#include "server/ServerRunUnit.h"
#include "server/ServiceNotifyUnit.h"
#include "server/SignalUnit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace doorlock {

namespace {

// One line on standard error, which the service manager keeps in its journal.
void Journal(const std::string& utf8)
{
    std::fprintf(stderr, "%s\n", utf8.c_str());
    std::fflush(stderr);
}

// Waits for a termination signal, turning the run when its turn is due.
void WaitForSignal(TServerRun& run)
{
    const int signals = TerminationSignalDescriptor();
    for (;;) {
        const int timeout = static_cast<int>(run.Turn().count());
        if (signals < 0) {
            // No signal pipe: nothing can stop the loop but the process's end.
            ::poll(nullptr, 0, timeout);
            continue;
        }
        pollfd watched{signals, POLLIN, 0};
        const int ready = PollRetrying(&watched, 1, timeout);
        if (ready > 0) {
            DrainTerminationSignals();
            return;
        }
        if (ready < 0)
            return;
    }
}

} // namespace

TServerRunHooks HeadlessRunHooks(TDoorlockServer& server, const TServiceNotifier* notifier)
{
    TServerRunHooks hooks = ServiceManagerHooks(notifier);
    hooks.ListenerFailed = [&server, notifier](const std::string& error) {
        // Nobody reads a service's message box: the text goes to the journal and the log, and
        // the service manager is told why the run ended.
        const std::string text = ErrorBoxText(error);
        Journal(Cp936ToUtf8(text));
        WriteLog(server.LogFile.get(), text);
        if (notifier)
            notifier->Status("the listener did not start: " + Cp936ToUtf8(text));
        return false;
    };
    hooks.Stopped = [&server](const std::string& error) {
        if (error.empty())
            return;
        const std::string text = ErrorBoxText(error);
        Journal(Cp936ToUtf8(text));
        WriteLog(server.LogFile.get(), text);
    };
    hooks.Wait = WaitForSignal;
    return hooks;
}

int RunHeadlessServer(const TServerOptions& options, const TServiceNotifier* notifier)
{
    const std::string& dir = options.DataDirectory;
    // A service whose folder cannot be written would run without its log and lose every
    // change of its settings: it says so on standard error (the journal) and ends instead.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        const int error = errno;
        Journal("cannot write to the data directory " + dir + ": " + std::strerror(error));
        return 1;
    }
    // A second server on the folder ends here, before it writes a log line, opens the spool
    // or binds the port; the first one runs on untouched.
    const TDataDirectoryLock lock(dir);
    if (!lock.Held()) {
        Journal(lock.Error());
        return 1;
    }
    if (::access((dir + "Client.db").c_str(), F_OK) != 0)
        Journal(dir + "Client.db not found: no card records are kept");

    TDoorlockServer server(options);
    return RunServer(server, HeadlessRunHooks(server, notifier));
}

} // namespace doorlock

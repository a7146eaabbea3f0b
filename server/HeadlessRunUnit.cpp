#include "server/HeadlessRunUnit.h"
#include "platform/PosixUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"
#include "server/DataDirectoryLockUnit.h"
#include "server/ServiceNotifyUnit.h"
#include "server/SignalUnit.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace doorlock {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One line on standard error, which the service manager keeps in its journal.
void Journal(const std::string& utf8)
{
    std::fprintf(stderr, "%s\n", utf8.c_str());
    std::fflush(stderr);
}

// Waits for a termination signal; meanwhile pings the watchdog at its interval, but only while
// no card operation has been running longer than that (half the manager's interval): an
// encoder call that hangs stops the pings, and the service manager restarts the service.
void ServeUntilSignalled(TDoorlockServer& server, const TServiceNotifier* notifier)
{
    TCardDesk& desk = server.Desk();
    const std::chrono::milliseconds ping = notifier ? notifier->WatchdogPingInterval() : std::chrono::milliseconds(0);
    const int signals = TerminationSignalDescriptor();
    auto nextPing = SteadyClock::now();
    for (;;) {
        // The status is looked at every second (the spool's state changes with no event here).
        server.UpdateStatus();
        int timeout = 1000;
        if (ping.count() > 0) {
            const auto now = SteadyClock::now();
            if (now >= nextPing) {
                if (desk.BusyFor() <= ping)
                    notifier->Watchdog();
                nextPing = now + ping;
            }
            timeout =
                std::min<int>(timeout,
                              static_cast<int>(
                                  std::chrono::ceil<std::chrono::milliseconds>(nextPing - SteadyClock::now()).count()));
            if (timeout < 0)
                timeout = 0;
        }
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
    try {
        server.StartListener();
    } catch (const std::exception& error) {
        // Nobody reads a service's message box: the text goes to the journal and the log, and
        // the service manager is told why the run ended.
        const std::string text = ErrorBoxText(error.what());
        Journal(Cp936ToUtf8(text));
        WriteLog(server.LogFile.get(), text);
        if (notifier)
            notifier->Status("the listener did not start: " + Cp936ToUtf8(text));
        return 1;
    }
    const int port = server.ListenerPort();
    if (notifier)
        notifier->Ready(port);
    server.SetStatusNotifier(notifier);
    server.StartFias();

    ServeUntilSignalled(server, notifier);

    if (notifier)
        notifier->Stopping();
    bool timedOut = false;
    try {
        server.Stop();
    } catch (const std::exception& error) {
        // The listener gave up waiting for its connection threads; the grace period follows.
        const std::string text = ErrorBoxText(error.what());
        Journal(Cp936ToUtf8(text));
        WriteLog(server.LogFile.get(), text);
        timedOut = true;
    }
    if (timedOut && !server.WaitForWork()) {
        // A request is still inside the encoder library after the stop wait and the grace
        // period: the objects it uses cannot be destroyed under it, so the process ends here.
        if (server.Doorlock)
            server.Doorlock->ClosePort();
        ::_exit(0);
    }
    return 0;
}

} // namespace doorlock

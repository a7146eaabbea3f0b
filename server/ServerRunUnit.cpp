#include "server/ServerRunUnit.h"

#include "server/SignalUnit.h"

#include "server/ServiceNotifyUnit.h"

#include <algorithm>
#include <unistd.h>

namespace doorlock {

using SteadyClock = std::chrono::steady_clock;

TServerRunHooks ServiceManagerHooks(const TServiceNotifier* notifier)
{
    TServerRunHooks hooks;
    if (!notifier)
        return hooks;
    hooks.Ready = [notifier](int port) { notifier->Ready(port); };
    hooks.WatchdogInterval = notifier->WatchdogPingInterval();
    hooks.Watchdog = [notifier] { notifier->Watchdog(); };
    hooks.Status = [notifier](const std::string& text) { notifier->Status(text); };
    hooks.Stopping = [notifier] { notifier->Stopping(); };
    return hooks;
}

TServerRun::TServerRun(TDoorlockServer& server, TServerRunHooks hooks)
    : Server(server), Hooks(std::move(hooks)), nextPing(SteadyClock::now())
{
}

bool TServerRun::Start()
{
    try {
        Server.StartListener();
    } catch (const std::exception& error) {
        Server.UpdateStatus();
        return Hooks.ListenerFailed && Hooks.ListenerFailed(error.what());
    }
    // The model gets the port; the status line itself goes out from the first turn on.
    Server.UpdateStatus();
    const int port = Server.ListenerPort();
    if (port > 0 && Hooks.Ready)
        Hooks.Ready(port);
    Server.SetStatusHook(Hooks.Status);
    if (port > 0) {
        Server.StartFias();
        Server.StartKeyApi();
    }
    return true;
}

std::chrono::milliseconds TServerRun::Turn()
{
    // The status is looked at every second (the spool's state changes with no event).
    Server.UpdateStatus();
    // SIGHUP (systemctl reload) is taken here, on the run's own thread.
    if (TakeReloadRequest())
        Server.Reload();
    std::chrono::milliseconds next(1000);
    const std::chrono::milliseconds ping = Hooks.WatchdogInterval;
    if (ping.count() > 0) {
        auto now = SteadyClock::now();
        if (now >= nextPing) {
            if (Server.Desk().BusyFor() <= ping && Hooks.Watchdog)
                Hooks.Watchdog();
            nextPing = now + ping;
        }
        next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(nextPing - SteadyClock::now()));
        next = std::max(next, std::chrono::milliseconds(0));
    }
    return next;
}

bool TServerRun::Stop()
{
    if (stopped)
        return workEnded;
    stopped = true;
    if (Hooks.Stopping)
        Hooks.Stopping();
    std::string error;
    try {
        Server.Stop();
    } catch (const std::exception& e) {
        // The listener gave up waiting for its connection threads; the grace period follows.
        error = e.what();
    }
    Server.UpdateStatus();
    if (Hooks.Stopped)
        Hooks.Stopped(error);
    if (!error.empty())
        workEnded = Server.WaitForWork();
    return workEnded;
}

int RunServer(TDoorlockServer& server, const TServerRunHooks& hooks)
{
    TServerRun run(server, hooks);
    if (!run.Start())
        return 1;
    if (hooks.Wait)
        hooks.Wait(run);
    if (!run.Stop()) {
        // A request is still inside the encoder library after the stop wait and the grace
        // period: the objects it uses cannot be destroyed under it, so the process ends here.
        if (server.Doorlock)
            server.Doorlock->ClosePort();
        ::_exit(0);
    }
    return 0;
}

} // namespace doorlock

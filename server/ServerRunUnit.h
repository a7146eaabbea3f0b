#pragma once
// The one run of the server, for every front end: the listener started (ready, or the error
// of a listener that could not start), the FIAS link, the status line and the watchdog while
// the front end waits, and the orderly stop with its grace period. The daemon waits on the
// termination signals, the window on its modal loop; each says so through the hooks.
#include "server/DoorlockServerUnit.h"

#include <chrono>
#include <functional>
#include <string>

namespace doorlock {

class TServerRun;
class TServiceNotifier;

// Every hook may be empty.
struct TServerRunHooks {
    // The listener accepts on the port.
    std::function<void(int port)> Ready;
    // The listener could not start (the error's text); true: the run goes on without it, false:
    // the run ends with exit code 1.
    std::function<bool(const std::string& error)> ListenerFailed;
    // How often the watchdog wants its ping; 0: no watchdog.
    std::chrono::milliseconds WatchdogInterval{0};
    // A ping, sent only while no card operation has run longer than the interval, so that an
    // encoder call that hangs stops the pings.
    std::function<void()> Watchdog;
    // The status line changed (called from any thread).
    std::function<void(const std::string& text)> Status;
    // The stop begins.
    std::function<void()> Stopping;
    // The orderly stop has run; error is empty, or says why it timed out.
    std::function<void(const std::string& error)> Stopped;
    // The front end's wait until the server is to stop; it calls the run's Turn when it is due.
    std::function<void(TServerRun& run)> Wait;
};

// The service manager's hooks (null: none): READY=1, the watchdog at its interval, STATUS=,
// STOPPING=1. The front end adds its own.
TServerRunHooks ServiceManagerHooks(const TServiceNotifier* notifier);

class TServerRun {
public:
    TServerRun(TDoorlockServer& server, TServerRunHooks hooks);
    TServerRun(const TServerRun&) = delete;
    TServerRun& operator=(const TServerRun&) = delete;

    // Starts the listener and, once it accepts, the FIAS link and the key API. False when the listener could
    // not start and ListenerFailed ended the run.
    bool Start();
    // The periodic turn: the status looked at, the watchdog pinged when due. Returns how long
    // until the next turn is due.
    std::chrono::milliseconds Turn();
    // The orderly stop, once (later calls return the first one's result): Stopping, the
    // server's stop, Stopped. False when card work is still running after the stop's wait and
    // the grace period.
    bool Stop();
    bool Stopped() const { return stopped; }

private:
    TDoorlockServer& Server;
    const TServerRunHooks Hooks;
    std::chrono::steady_clock::time_point nextPing;
    bool stopped = false;
    bool workEnded = true;
};

// The whole run: Start, the front end's Wait, Stop. Returns the exit code: 0, or 1 when the
// listener could not start and the front end ends then. When card work is still inside the
// encoder after the stop, the objects it uses cannot be destroyed under it: the port is closed
// and the process ends here with exit code 0.
int RunServer(TDoorlockServer& server, const TServerRunHooks& hooks);

} // namespace doorlock

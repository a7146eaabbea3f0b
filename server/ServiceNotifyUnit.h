#pragma once
// What the program tells the service manager (systemd's notify protocol, through libsystemd):
// ready once the listener accepts, the stop beginning, and the watchdog's pings. Without
// NOTIFY_SOCKET in the environment every message is dropped.
#include <chrono>
#include <string>

namespace doorlock {

class TServiceNotifier {
public:
    // Reads the watchdog interval once: only a watchdog meant for this process counts.
    TServiceNotifier();

    // READY=1 with STATUS=listening on port N.
    void Ready(int port) const;
    // STOPPING=1 with a status saying so.
    void Stopping() const;
    // A one-line state without a change of the service's state.
    void Status(const std::string& text) const;
    // WATCHDOG=1.
    void Watchdog() const;

    // How often to ping: half the interval the service manager asked for, 0 without a watchdog.
    std::chrono::milliseconds WatchdogPingInterval() const { return pingInterval; }

private:
    std::chrono::milliseconds pingInterval{0};
};

} // namespace doorlock

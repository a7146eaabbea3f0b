#include "server/ServiceNotifyUnit.h"

#include <systemd/sd-daemon.h>

namespace doorlock {

namespace {

// The status is one line: a line break would start an assignment of its own.
std::string OneLine(const std::string& text)
{
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    return line;
}

} // namespace

TServiceNotifier::TServiceNotifier()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // At least a millisecond, so that a tiny interval never makes a busy timer.
        const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2));
        pingInterval = half.count() > 0 ? half : std::chrono::milliseconds(1);
    }
}

void TServiceNotifier::Ready(int port) const
{
    sd_notify(0, ("READY=1\nSTATUS=listening on port " + std::to_string(port)).c_str());
}

void TServiceNotifier::Stopping() const
{
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

void TServiceNotifier::Status(const std::string& text) const
{
    sd_notify(0, ("STATUS=" + OneLine(text)).c_str());
}

void TServiceNotifier::Watchdog() const
{
    sd_notify(0, "WATCHDOG=1");
}

} // namespace doorlock

/*
 * Turns signals into state the run picks up later on its own thread: SIGTERM and SIGINT into a
 * byte in a pipe, SIGHUP into an atomic flag.
 */
#include "server/SignalUnit.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace doorlock {

namespace {

// The one process-wide state of the program: a signal handler can reach nothing else.
int signalPipe[2] = {-1, -1};
std::atomic<int> signalsReceived{0};
// Raised by SIGHUP, taken by the run.
std::atomic<bool> reloadRequested{false};

extern "C" void OnTerminationSignal(int signalNumber)
{
    // The first signal finds 0 and goes on; the next exits, with 143 (128 + 15) for SIGTERM.
    if (signalsReceived.fetch_add(1) > 0)
        ::_exit(128 + signalNumber);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

extern "C" void OnReloadSignal(int)
{
    reloadRequested.store(true);
}

} // namespace

void InstallTerminationSignals()
{
    if (signalPipe[0] >= 0)
        return;
    // Non-blocking, so the handler cannot hang on a full pipe and the drain loop ends when it is
    // empty.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

int TerminationSignalDescriptor()
{
    return signalPipe[0];
}

void DrainTerminationSignals()
{
    char buffer[16];
    while (signalPipe[0] >= 0 && ::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
}

void InstallReloadSignal()
{
    struct sigaction action {};
    action.sa_handler = OnReloadSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &action, nullptr);
}

bool TakeReloadRequest()
{
    // Read and cleared in one step, so a SIGHUP arriving meanwhile is not lost.
    return reloadRequested.exchange(false);
}

} // namespace doorlock

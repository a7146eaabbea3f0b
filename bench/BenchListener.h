#pragma once
// What the bench servers built on the program's listener share: start it on the asked port,
// say which port it took, and serve until SIGTERM or SIGINT.
#include "bench/BenchNet.h"
#include "listener/ListenerUnit.h"

#include <csignal>
#include <pthread.h>

namespace doorlock {

namespace bench {

// Blocks SIGTERM and SIGINT for every thread started afterwards, so that only the sigwait in
// ServeUntilStopped receives them. Call it first in main, before any thread starts.
inline sigset_t BlockStopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

// Activates the listener on the port (0: a free one), prints "port <n>" and serves until one
// of the blocked signals arrives; returns the exit status.
inline int ServeUntilStopped(const char* name, const sigset_t& stop, TTcpListener& listener, int port)
{
    listener.SetPort(port);
    try {
        listener.Activate();
    } catch (const std::exception& e) {
        std::cerr << name << ": " << e.what() << '\n';
        return 1;
    }
    std::cout << "port " << listener.Port() << std::endl;
    int received = 0;
    sigwait(&stop, &received);
    try {
        listener.Deactivate();
    } catch (const std::exception& e) {
        std::cerr << name << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace bench

} // namespace doorlock

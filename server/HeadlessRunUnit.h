#pragma once
// The server run for a service manager, without a window: the daemon's whole life, and the
// window program's when it is started with --service.
#include "server/DoorlockServerUnit.h"

namespace doorlock {

class TServiceNotifier;

// Checks that the data directory can be written, takes its lock (server/DataDirectoryLockUnit),
// builds the server, starts the listener (READY=1 once it accepts) and the FIAS link, pings the
// watchdog while no card operation has run past half its interval, and on SIGTERM or SIGINT
// stops in order. Returns the exit code: 0 after an orderly stop, 1 when the data directory
// cannot be written, another server holds it or the listener cannot start. Termination
// signals must be installed (server/SignalUnit). The notifier may be null.
int RunHeadlessServer(const TServerOptions& options, const TServiceNotifier* notifier);

} // namespace doorlock

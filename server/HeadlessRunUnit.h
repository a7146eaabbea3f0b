#pragma once
// The server run for a service manager, without a window: the daemon's whole life, and the
// window program's when it is started with --service.
#include "server/DoorlockServerUnit.h"
#include "server/ServerRunUnit.h"

namespace doorlock {

class TServiceNotifier;

// The run's hooks of a service without a window: the service manager told (the notifier may be
// null), the errors on standard error (the journal) and in the log, a listener that cannot
// start ending the run, and the wait on the termination signals.
TServerRunHooks HeadlessRunHooks(TDoorlockServer& server, const TServiceNotifier* notifier);

// Checks that the data directory can be written, takes its lock (server/DataDirectoryLockUnit),
// builds the server and runs it with those hooks. Returns the exit code: 0 after an orderly
// stop, 1 when the data directory cannot be written, another server holds it or the listener cannot start. Termination
// signals must be installed (server/SignalUnit). The notifier may be null.
int RunHeadlessServer(const TServerOptions& options, const TServiceNotifier* notifier);

} // namespace doorlock

#pragma once
// SIGTERM and SIGINT ask for the orderly stop: the handler writes one byte to a pipe that the
// program's loop watches (the daemon's poll, the window's socket notifier). A second signal
// while that stop is stuck ends the process at once.
namespace doorlock {

// Installs the handlers once; later calls do nothing.
void InstallTerminationSignals();
// The pipe's read end, readable once a signal came; -1 before InstallTerminationSignals.
int TerminationSignalDescriptor();
// Empties the pipe.
void DrainTerminationSignals();

// SIGHUP asks a service to read its certificate again (systemctl reload): the handler only
// raises a flag, which the run takes at its next turn. Installed by the service programs only,
// so that a window program still ends with the terminal it was started from.
void InstallReloadSignal();
// True once for every SIGHUP since the last call.
bool TakeReloadRequest();

} // namespace doorlock

#pragma once
// One server per data directory: two servers on the same folder would append to the same log,
// share Spool.db and fight over the port. Every server (the daemon, the window program as a
// service or on a data directory of its own) holds an exclusive flock on server.lock in the
// folder for its whole life; the tools that only read the card records take none.
#include "platform/PosixUnit.h"

#include <string>

namespace doorlock {

// The name of the lock file in the data directory.
inline constexpr const char* DataDirectoryLockName = "server.lock";

class TDataDirectoryLock {
public:
    // Opens (creating it 0640 when missing) the lock file in dir, a folder name ending with "/",
    // and takes the lock without waiting. A symbolic link in its place is never followed, and
    // the descriptor is not passed to child processes. The lock is held until destruction.
    explicit TDataDirectoryLock(const std::string& dir);

    bool Held() const { return static_cast<bool>(fd); }
    // Why the lock is not held, as one line for standard error; empty when it is.
    const std::string& Error() const { return error; }

private:
    TOwnedFd fd;
    std::string error;
};

} // namespace doorlock

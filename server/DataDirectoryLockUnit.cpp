/*
 * Takes the lock in the constructor and ends with either a held descriptor or an error text, never
 * both. The flock belongs to the open descriptor, so it lasts until fd closes it.
 */
#include "server/DataDirectoryLockUnit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

namespace doorlock {

namespace {

// The folder as the user named it, without the "/" added to it.
std::string FolderName(const std::string& dir)
{
    return dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
}

} // namespace

TDataDirectoryLock::TDataDirectoryLock(const std::string& dir)
{
    const std::string file = dir + DataDirectoryLockName;
    TOwnedFd opened(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0640));
    if (!opened) {
        // Copied first, since building the message may change errno.
        const int errorNumber = errno;
        error = "cannot open the lock file " + file + ": " +
                (errorNumber == ELOOP ? std::string("it is a symbolic link") : std::strerror(errorNumber));
        return;
    }
    int result;
    do
        result = ::flock(opened.get(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int errorNumber = errno;
        if (errorNumber == EWOULDBLOCK)
            error = "another server is running on the data directory " + FolderName(dir);
        else
            error = "cannot lock " + file + ": " + std::strerror(errorNumber);
        return;
    }
    // Handed over only once locked, so Held() cannot be true without the lock; the early returns
    // let opened close the file.
    fd = std::move(opened);
}

} // namespace doorlock

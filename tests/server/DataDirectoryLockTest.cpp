// The data directory's lock: one holder at a time, free again once the holder is gone, never
// taken through a symbolic link, and not handed to the programs a server starts.
#include "server/DataDirectoryLockUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace doorlock {

namespace {

// The folder's name as a user gives it, without the trailing "/".
std::string Named(const TempDir& dir)
{
    const std::string name = dir.Dir();
    return name.substr(0, name.size() - 1);
}

TEST(DataDirectoryLock, OneHolderPerFolderUntilItIsGone)
{
    TempDir dir, other;
    std::optional<TDataDirectoryLock> first(std::in_place, dir.Dir());
    ASSERT_TRUE(first->Held()) << first->Error();
    EXPECT_EQ(first->Error(), "");

    const TDataDirectoryLock second(dir.Dir());
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(second.Error(), "another server is running on the data directory " + Named(dir));

    const TDataDirectoryLock elsewhere(other.Dir());
    EXPECT_TRUE(elsewhere.Held()) << elsewhere.Error();

    first.reset();
    const TDataDirectoryLock after(dir.Dir());
    EXPECT_TRUE(after.Held()) << after.Error();
}

// The lock file is the server's own: 0640 at most, not passed on to child processes, and a
// link planted in its place is neither followed nor replaced.
TEST(DataDirectoryLock, FileIsPrivateAndNeverALink)
{
    TempDir dir;
    {
        const mode_t old = ::umask(0);
        const TDataDirectoryLock lock(dir.Dir());
        ::umask(old);
        ASSERT_TRUE(lock.Held()) << lock.Error();
        struct stat st {};
        ASSERT_EQ(::lstat(dir.File(DataDirectoryLockName).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // The descriptor is the newest one open; it must carry close-on-exec.
        bool closeOnExec = false;
        for (int fd = 3; fd < 1024; ++fd) {
            struct stat open {};
            if (::fstat(fd, &open) == 0 && open.st_ino == st.st_ino && open.st_dev == st.st_dev)
                closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        }
        EXPECT_TRUE(closeOnExec);
    }

    TempDir linked;
    const std::string target = linked.File("target");
    WriteFileBytes(target, "someone else's file");
    std::filesystem::create_symlink(target, linked.File(DataDirectoryLockName));
    const TDataDirectoryLock throughLink(linked.Dir());
    EXPECT_FALSE(throughLink.Held());
    EXPECT_EQ(throughLink.Error(),
              "cannot open the lock file " + linked.File(DataDirectoryLockName) + ": it is a symbolic link");
    EXPECT_EQ(ReadFileBytes(target), "someone else's file");
    EXPECT_TRUE(std::filesystem::is_symlink(linked.File(DataDirectoryLockName)));

    // A dangling link is not followed either: nothing is created at its target.
    TempDir dangling;
    std::filesystem::create_symlink(dangling.File("nowhere"), dangling.File(DataDirectoryLockName));
    EXPECT_FALSE(TDataDirectoryLock(dangling.Dir()).Held());
    EXPECT_FALSE(std::filesystem::exists(dangling.File("nowhere")));
}

} // namespace

} // namespace doorlock

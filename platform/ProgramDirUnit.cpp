/*
 * Finds the running executable's folder through /proc/self/exe, and uses it as the data folder
 * when none was chosen; both results end with "/".
 */
#include "platform/ProgramDirUnit.h"

#include <climits>
#include <unistd.h>

namespace doorlock {

std::string ProgramDirectory()
{
    char path[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0)
        return "./";
    // readlink adds no terminating zero, so the length must come from n.
    std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "./" : exe.substr(0, slash + 1);
}

std::string DataDirectory(const std::string& chosen)
{
    if (chosen.empty())
        return ProgramDirectory();
    return chosen.back() == '/' ? chosen : chosen + "/";
}

} // namespace doorlock

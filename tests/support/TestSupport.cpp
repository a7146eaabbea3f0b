#include "tests/support/TestSupport.h"

#include "platform/CodePageUnit.h"

#include <cstdio>
#include <sys/wait.h>

namespace doorlock {

std::string Gbk(const std::string& utf8)
{
    return Utf8ToCp936(utf8);
}

std::string TestBinaryDirectory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

TCommandRun RunCommand(const std::string& command)
{
    TCommandRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace doorlock

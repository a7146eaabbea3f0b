#include "tests/support/TestSupport.h"

#include "platform/CodePageUnit.h"

namespace doorlock {

std::string Gbk(const std::string& utf8)
{
    return Utf8ToCp936(utf8);
}

std::string TestBinaryDirectory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

} // namespace doorlock

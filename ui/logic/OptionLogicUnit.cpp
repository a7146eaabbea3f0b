#include "ui/logic/OptionLogicUnit.h"

#include "config/OptionUnit.h"

#include <mutex>

namespace doorlock {

namespace {
char AsciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The entries are plain ASCII, so a byte-wise comparison is enough: the bytes of a CP936
// character never all fall into the ASCII range and cannot match.
bool SameTextIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}
} // namespace

const std::vector<std::string>& OptionPortNames()
{
    static const std::vector<std::string> names(ComPortNames.begin(), ComPortNames.end());
    return names;
}

int PortIndexFor(const std::string& portName)
{
    const auto& names = OptionPortNames();
    for (size_t i = 0; i < names.size(); ++i)
        if (SameTextIgnoringCase(names[i], portName))
            return static_cast<int>(i);
    return -1;
}

std::string PortNameAt(int index)
{
    const auto& names = OptionPortNames();
    if (index < 0 || index >= static_cast<int>(names.size()))
        return {};
    return names[static_cast<size_t>(index)];
}

void ApplyOptions(TOption& option, const std::string& port, const std::string& path, std::mutex& requestLock)
{
    {
        std::lock_guard<std::mutex> lock(requestLock);
        option.PortName = port;
        option.DataBasePath = path;
    }
    option.Save();
}

} // namespace doorlock

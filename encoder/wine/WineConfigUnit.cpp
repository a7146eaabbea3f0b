/*
 * Finds, reads and parses the settings in separate steps. WineConfigPath picks the path,
 * ReadWineConfigText returns the raw text or nothing, and ParseWineConfig works on text alone
 * without touching the disk.
 */
#include "encoder/wine/WineConfigUnit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace doorlock {

namespace {

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

std::string WineConfigPath()
{
    const char* path = std::getenv("CARDWR_WINE_CONF");
    return path && *path ? path : "/etc/vardane-kx3-doorlock/wine-encoder.conf";
}

TWineConfig ParseWineConfig(const std::string& text)
{
    TWineConfig config;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = Trimmed(line);
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        const std::string key = Trimmed(line.substr(0, equals));
        const std::string value = Trimmed(line.substr(equals + 1));
        // Keys match case and all; a repeated Library, Prefix or COM key overwrites the earlier
        // value. COM3 goes to index '3' - '1' = 2, while COM7 and COM10 match nothing.
        if (key == "Library")
            config.Library = value;
        else if (key == "Prefix")
            config.Prefix = value;
        else if (key == "Timeout") {
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            // The number must fill the whole value and lie within 1 to 86400: "90" is taken, "90s"
            // stops at the s and leaves the setting as it was.
            if (!value.empty() && *end == 0 && seconds > 0 && seconds <= 86400)
                config.TimeoutSeconds = static_cast<int>(seconds);
        } else if (key.size() == 4 && key.compare(0, 3, "COM") == 0 && key[3] >= '1' && key[3] <= '6')
            config.Com[static_cast<size_t>(key[3] - '1')] = value;
    }
    return config;
}

std::optional<std::string> ReadWineConfigText(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    // An empty file sets failbit on text, not badbit on in, so it yields an empty string rather
    // than nothing.
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return text.str();
}

} // namespace doorlock

#pragma once
// The Wine encoder's configuration file: key=value lines, "#" starting a comment line, blanks
// around keys and values ignored. Shared by libCardWR-wine.so and doorlock-wine-encoder.
#include <array>
#include <optional>
#include <string>

namespace doorlock {

struct TWineConfig {
    std::string Library;              // the DLL's Linux path
    std::string Prefix = "wine";      // the Wine prefix; relative to the current directory
    std::array<std::string, 6> Com{}; // COM1 ... COM6: the device behind each, or empty
    int TimeoutSeconds = 60;          // per call
};

// $CARDWR_WINE_CONF when set, else /etc/vardane-kx3-doorlock/wine-encoder.conf.
std::string WineConfigPath();

// The settings of a configuration text; unknown keys are ignored, a Timeout that is not a
// positive number of seconds keeps the default.
TWineConfig ParseWineConfig(const std::string& text);

// The text of the configuration file; nothing when it is not a file that can be read.
std::optional<std::string> ReadWineConfigText(const std::string& path);

} // namespace doorlock

#pragma once
// Value forms of the settings file: integers in decimal or in hexadecimal after "0x", "0X"
// or "$", with an optional sign, within the signed 32-bit range; Booleans as integers.
#include "config/SettingsKeysUnit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace doorlock {

class TProfileFile;

std::optional<int32_t> ParseSettingsInteger(const std::string& text);

// Reads a key of the settings file in the given form; an absent or unreadable value gives
// the default.
std::string ReadSettingsString(const TProfileFile& file, const std::string& section, const std::string& key,
                               const std::string& defaultValue);
int32_t ReadSettingsInteger(const TProfileFile& file, const std::string& section, const std::string& key,
                            int32_t defaultValue);
bool ReadSettingsBool(const TProfileFile& file, const std::string& section, const std::string& key, bool defaultValue);

// Writes one key; throws EIniFileException "Unable to write to <file>" when it cannot.
void WriteSettingsString(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& value);
void WriteSettingsInteger(const std::string& file, const std::string& section, const std::string& key, int32_t value);
void WriteSettingsBool(const std::string& file, const std::string& section, const std::string& key, bool value);

// A value without the blanks around it (space, tab, CR, VT, FF), as the profile functions read it.
std::string TrimBlanks(const std::string& text);
// Names compared as the profile functions compare them: ASCII letters without regard to case.
bool EqualsNoCase(const std::string& a, const std::string& b);

// The key names of one section, in the file's order and each once (names without regard to
// ASCII case); their values come from TProfileFile.
std::vector<std::string> SettingsSectionKeys(const TProfileFile& file, const std::string& section);

// The same by a key's name (config/SettingsKeysUnit.h).
std::optional<std::string> ReadSettingsValue(const TProfileFile& file, const TSettingsKey& key);
std::string ReadSettingsString(const TProfileFile& file, const TSettingsKey& key, const std::string& defaultValue);
int32_t ReadSettingsInteger(const TProfileFile& file, const TSettingsKey& key, int32_t defaultValue);
bool ReadSettingsBool(const TProfileFile& file, const TSettingsKey& key, bool defaultValue);
void WriteSettingsString(const std::string& file, const TSettingsKey& key, const std::string& value);
void WriteSettingsInteger(const std::string& file, const TSettingsKey& key, int32_t value);
void WriteSettingsBool(const std::string& file, const TSettingsKey& key, bool value);

} // namespace doorlock

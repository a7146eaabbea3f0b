/*
 * Turns the text of the settings file into strings, 32-bit integers and Booleans, and back. Reads
 * take a TProfileFile: a Boolean is read as an integer, and an integer as text passed through
 * ParseSettingsInteger, so a value refused there ends as the caller's default. Writes take the
 * file's name instead and all end in one WriteSettingsString, which turns a failure into an
 * exception. The overloads with a TSettingsKey unpack its section and name and call the same
 * functions.
 */
#include "config/SettingsValueUnit.h"

#include "platform/ExceptionsUnit.h"
#include "platform/ProfileFileUnit.h"

#include <sstream>
#include <strings.h>

namespace doorlock {

std::string TrimBlanks(const std::string& s)
{
    const char* const blanks = " \t\r\v\f";
    const size_t first = s.find_first_not_of(blanks);
    // Text of blanks alone has no first character to keep and gives an empty string. Otherwise the
    // count includes both ends: in " ab " the first and last positions are 1 and 2, so 2
    // characters are taken.
    return first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    // With the sizes compared first, a name cannot equal a longer one that starts with it.
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The key names of one section, in order and each once. The profile functions read a key by
// name only, so the names come from here and their values from TProfileFile, which keeps
// the file's reading rules (first key wins, quotes, blanks) in one place.
std::vector<std::string> SettingsSectionKeys(const TProfileFile& file, const std::string& section)
{
    std::vector<std::string> keys;
    std::istringstream in(file.Contents());
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        const std::string text = TrimBlanks(line);
        if (text.empty() || text[0] == ';')
            continue;
        if (text[0] == '[') {
            const size_t close = text.find(']');
            // A heading without its closing bracket matches no section, so it ends the one before
            // it. A later heading of the same name switches inside on again, and its keys join the
            // same list.
            inside = close != std::string::npos && EqualsNoCase(TrimBlanks(text.substr(1, close - 1)), section);
            continue;
        }
        const size_t eq = text.find('=');
        if (!inside || eq == std::string::npos)
            continue;
        const std::string key = TrimBlanks(text.substr(0, eq));
        // A line such as "=5" has an empty key; it counts as seen and is dropped.
        bool seen = key.empty();
        for (const std::string& known : keys)
            seen = seen || EqualsNoCase(known, key);
        if (!seen)
            keys.push_back(key);
    }
    return keys;
}

std::optional<int32_t> ParseSettingsInteger(const std::string& text)
{
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    int base = 10;
    if (pos < text.size() && text[pos] == '$') {
        base = 16;
        ++pos;
    } else if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    // Nothing is left after the sign or prefix, as in "", "-", "$" or "0x". The sign comes before
    // the prefix, so "-$10" goes on and gives -16.
    if (pos >= text.size())
        return std::nullopt;
    int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        // The limit is 2147483648, one above INT32_MAX, so that -2147483648 can be built before
        // its sign is applied. Stopping here also keeps the next multiplication within 64 bits,
        // however many digits follow.
        if (value > int64_t{INT32_MAX} + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    // Refuses 2147483648 without a minus sign, which the loop let through.
    if (value > INT32_MAX || value < INT32_MIN)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::string ReadSettingsString(const TProfileFile& file, const std::string& section, const std::string& key,
                               const std::string& defaultValue)
{
    return file.Value(section, key).value_or(defaultValue);
}

int32_t ReadSettingsInteger(const TProfileFile& file, const std::string& section, const std::string& key,
                            int32_t defaultValue)
{
    const auto text = file.Value(section, key);
    if (!text)
        return defaultValue;
    return ParseSettingsInteger(*text).value_or(defaultValue);
}

bool ReadSettingsBool(const TProfileFile& file, const std::string& section, const std::string& key, bool defaultValue)
{
    // The default travels as 1 or 0. Any non-zero integer reads as true, -1 included, while a word
    // such as "true" is no integer and gives the default.
    return ReadSettingsInteger(file, section, key, defaultValue ? 1 : 0) != 0;
}

void WriteSettingsString(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& value)
{
    if (!WriteProfileString(file, section, key, value))
        throw EIniFileException("Unable to write to " + file);
}

void WriteSettingsInteger(const std::string& file, const std::string& section, const std::string& key, int32_t value)
{
    // Written in decimal, so a value read as "0x10" goes back as "16".
    WriteSettingsString(file, section, key, std::to_string(value));
}

void WriteSettingsBool(const std::string& file, const std::string& section, const std::string& key, bool value)
{
    WriteSettingsString(file, section, key, value ? "1" : "0");
}

std::optional<std::string> ReadSettingsValue(const TProfileFile& file, const TSettingsKey& key)
{
    // No default is applied, so the caller can act on an absent key itself, as TSysOption::Load
    // does for the password.
    return file.Value(key.Section, key.Name);
}

std::string ReadSettingsString(const TProfileFile& file, const TSettingsKey& key, const std::string& defaultValue)
{
    return ReadSettingsString(file, key.Section, key.Name, defaultValue);
}

int32_t ReadSettingsInteger(const TProfileFile& file, const TSettingsKey& key, int32_t defaultValue)
{
    return ReadSettingsInteger(file, key.Section, key.Name, defaultValue);
}

bool ReadSettingsBool(const TProfileFile& file, const TSettingsKey& key, bool defaultValue)
{
    return ReadSettingsBool(file, key.Section, key.Name, defaultValue);
}

void WriteSettingsString(const std::string& file, const TSettingsKey& key, const std::string& value)
{
    WriteSettingsString(file, key.Section, key.Name, value);
}

void WriteSettingsInteger(const std::string& file, const TSettingsKey& key, int32_t value)
{
    WriteSettingsInteger(file, key.Section, key.Name, value);
}

void WriteSettingsBool(const std::string& file, const TSettingsKey& key, bool value)
{
    WriteSettingsBool(file, key.Section, key.Name, value);
}

} // namespace doorlock

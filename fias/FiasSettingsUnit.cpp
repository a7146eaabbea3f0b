/*
 * Turns the settings file into the link's settings and translates room numbers in both directions.
 * ReadFiasSettings checks host and port first, and without a usable pair it returns no settings at
 * all; later faults cost only the value concerned and add a problem line. Room entries have names
 * that are not known beforehand, so the section is scanned for its keys and each value is then
 * read by name. The resulting list keeps the file's order, which the card lookup relies on.
 */
#include "fias/FiasSettingsUnit.h"

#include "platform/ProfileFileUnit.h"
#include "storage/SettingsValueUnit.h"

#include <fstream>
#include <strings.h>

namespace doorlock {

namespace {

const char* const OptionSection = "FiasOption";
const char* const RoomSection = "FiasRooms";

const char* const Blanks = " \t\r\v\f";

std::string TrimBlanks(const std::string& s)
{
    const size_t first = s.find_first_not_of(Blanks);
    return first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(Blanks) - first + 1);
}

// ASCII letters only, as the profile functions compare names.
bool EqualsNoCase(const std::string& a, const std::string& b)
{
    // The size test comes first, so a name that merely begins with the other one does not match.
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The key names of one section, in order and each once. The profile functions read a key by
// name only, so the names come from here and their values from ReadProfileString, which
// keeps the file's reading rules (first key wins, quotes, blanks) in one place.
std::vector<std::string> SectionKeys(const std::string& fileName, const std::string& section)
{
    std::vector<std::string> keys;
    std::ifstream in(fileName, std::ios::binary);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // The file is opened in binary mode, so a CRLF line still ends in \r here; trimming
        // removes it along with the blanks.
        const std::string text = TrimBlanks(line);
        if (text.empty() || text[0] == ';')
            continue;
        if (text[0] == '[') {
            const size_t close = text.find(']');
            // A header without a closing bracket ends the current section and opens none. A
            // section that appears twice contributes the keys of both parts.
            inside = close != std::string::npos && EqualsNoCase(TrimBlanks(text.substr(1, close - 1)), section);
            continue;
        }
        const size_t eq = text.find('=');
        if (!inside || eq == std::string::npos)
            continue;
        const std::string key = TrimBlanks(text.substr(0, eq));
        // An empty name counts as seen, so a line such as "=A,1,101" adds no key.
        bool seen = key.empty();
        for (const std::string& known : keys)
            seen = seen || EqualsNoCase(known, key);
        if (!seen)
            keys.push_back(key);
    }
    return keys;
}

} // namespace

std::optional<int> ParseFiasClock(const std::string& text)
{
    if (text.size() != 5 || text[2] != ':')
        return std::nullopt;
    for (const size_t i : {0, 1, 3, 4})
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    // "12:30" gives 12 * 60 + 30 = 750; "24:00" is refused, so the result stays within 0 to 1439.
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    return hours * 60 + minutes;
}

TFiasSettingsRead ReadFiasSettings(const std::string& fileName)
{
    TFiasSettingsRead result;
    const std::optional<std::string> host = ReadProfileString(fileName, OptionSection, "FiasHost");
    const std::optional<std::string> portText = ReadProfileString(fileName, OptionSection, "FiasPort");
    // A missing host or port is the normal way to have no link, so it returns without a problem
    // line.
    if (!host || host->empty() || !portText)
        return result;
    const std::optional<int32_t> port = ParseSettingsInteger(*portText);
    if (!port || *port < 1 || *port > 65535) {
        result.Problems.push_back("FiasPort '" + *portText + "' is not a port number; no FIAS link");
        return result;
    }

    TFiasSettings settings;
    settings.Host = *host;
    settings.Port = *port;
    settings.Encoder = ReadSettingsString(fileName, OptionSection, "FiasEncoder", settings.Encoder);
    settings.CodePage = ReadSettingsString(fileName, OptionSection, "FiasCodePage", settings.CodePage);
    settings.EraseOnDelete = ReadSettingsBool(fileName, OptionSection, "FiasEraseOnDelete", false);
    // Without the key, or with a bad value, CheckOutMinutes keeps its default of 720.
    if (const auto checkOut = ReadProfileString(fileName, OptionSection, "FiasCheckOutTime")) {
        if (const auto minutes = ParseFiasClock(*checkOut))
            settings.CheckOutMinutes = *minutes;
        else
            result.Problems.push_back("FiasCheckOutTime '" + *checkOut + "' is not HH:MM; 12:00 is used");
    }

    for (const std::string& rn : SectionKeys(fileName, RoomSection)) {
        const std::string value = ReadProfileString(fileName, RoomSection, rn).value_or(std::string());
        const size_t first = value.find(',');
        // With no first comma the search stops here, as npos + 1 would wrap to 0 and start again
        // at the beginning.
        const size_t second = first == std::string::npos ? first : value.find(',', first + 1);
        // Exactly two commas and a non-empty room are required; building and floor may be empty,
        // so ",,101" is valid.
        const bool valid = second != std::string::npos && value.find(',', second + 1) == std::string::npos &&
                           second + 1 < value.size();
        if (!valid) {
            result.Problems.push_back("[FiasRooms] " + rn + "=" + value + " is not building,floor,room; ignored");
            continue;
        }
        // For "A,2,0101" the commas are at 1 and 3, which gives "A", "2" and "0101".
        settings.Rooms.emplace_back(rn, TFiasRoom{value.substr(0, first), value.substr(first + 1, second - first - 1),
                                                  value.substr(second + 1)});
    }
    result.Settings = std::move(settings);
    return result;
}

TFiasRoom MapFiasRoom(const TFiasSettings& settings, const std::string& rn)
{
    // Keys read by ReadFiasSettings are unique without regard to case, so at most one entry can
    // match.
    for (const auto& [key, room] : settings.Rooms)
        if (EqualsNoCase(key, rn))
            return room;
    return TFiasRoom{{}, {}, rn};
}

std::string FiasRoomOfCard(const TFiasSettings& settings, const std::string& roomNo)
{
    // Two buildings can share a room number; the entry earlier in the file then decides. The room
    // number is compared exactly, case included.
    for (const auto& [key, room] : settings.Rooms)
        if (room.RoomNo == roomNo)
            return key;
    return roomNo;
}

} // namespace doorlock

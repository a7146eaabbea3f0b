#include "config/FiasSettingsUnit.h"

#include "platform/ProfileFileUnit.h"
#include "config/SettingsValueUnit.h"

namespace doorlock {

std::optional<int> ParseFiasClock(const std::string& text)
{
    // HH:MM, HHMM or HH:MM:SS: the positions of the digits in each form.
    std::vector<size_t> digits;
    if (text.size() == 5 && text[2] == ':')
        digits = {0, 1, 3, 4};
    else if (text.size() == 4)
        digits = {0, 1, 2, 3};
    else if (text.size() == 8 && text[2] == ':' && text[5] == ':')
        digits = {0, 1, 3, 4, 6, 7};
    else
        return std::nullopt;
    std::vector<int> values;
    for (const size_t i : digits) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        values.push_back(text[i] - '0');
    }
    const int hours = values[0] * 10 + values[1];
    const int minutes = values[2] * 10 + values[3];
    const int seconds = values.size() == 6 ? values[4] * 10 + values[5] : 0;
    if (hours > 23 || minutes > 59 || seconds > 59)
        return std::nullopt;
    return hours * 60 + minutes;
}

bool SameFiasEncoder(const std::string& a, const std::string& b)
{
    const auto allDigits = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!allDigits(a) || !allDigits(b))
        return a == b;
    // As numbers, without limit on their length: the digits after the leading zeros.
    const auto significant = [](const std::string& text) {
        const size_t first = text.find_first_not_of('0');
        return first == std::string::npos ? std::string() : text.substr(first);
    };
    return significant(a) == significant(b);
}

std::optional<TFiasEncoder> FindFiasEncoder(const TFiasSettings& settings, const std::string& kc)
{
    for (const TFiasEncoder& encoder : settings.Encoders)
        if (SameFiasEncoder(encoder.Kc, kc))
            return encoder;
    return std::nullopt;
}

namespace {

// "local" or "HOST:PORT" (a port number after the last colon); nothing for any other text.
std::optional<TFiasEncoder> ParseEncoderTarget(const std::string& kc, const std::string& value)
{
    const std::string text = TrimBlanks(value);
    if (EqualsNoCase(text, "local"))
        return TFiasEncoder{kc, true, {}, {}};
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    const std::string port = text.substr(colon + 1);
    const std::optional<int32_t> number = ParseSettingsInteger(port);
    if (port.find_first_not_of("0123456789") != std::string::npos || !number || *number < 1 || *number > 65535)
        return std::nullopt;
    return TFiasEncoder{kc, false, text.substr(0, colon), std::to_string(*number)};
}

// A clock setting: its minutes, or the default with a problem line when it cannot be read.
int ReadClock(const TProfileFile& file, const TSettingsKey& key, int defaultMinutes, const char* defaultText,
              std::vector<std::string>& problems)
{
    const auto text = ReadSettingsValue(file, key);
    if (!text)
        return defaultMinutes;
    if (const auto minutes = ParseFiasClock(*text))
        return *minutes;
    problems.push_back(std::string(key.Name) + " '" + *text + "' is not HH:MM; " + defaultText + " is used");
    return defaultMinutes;
}

} // namespace

TEncoderMapRead ReadEncoderMap(const TProfileFile& file)
{
    TEncoderMapRead result;
    // [Encoders] serves every link; a site set up before it keeps its [FiasEncoders].
    std::vector<std::string> ids = SettingsSectionKeys(file, SettingsKeys::Encoders);
    const bool shared = !ids.empty();
    const std::string section = shared ? SettingsKeys::Encoders : SettingsKeys::FiasEncoders;
    if (!shared)
        ids = SettingsSectionKeys(file, section);
    if (ids.empty()) {
        result.Encoders = {TFiasEncoder{ReadSettingsString(file, SettingsKeys::FiasEncoder, "1"), true, {}, {}}};
        return result;
    }
    const std::string name = shared ? "encoder " : "KC ";
    for (const std::string& id : ids) {
        const std::string value = file.Value(section, id).value_or(std::string());
        if (const std::optional<TFiasEncoder> encoder = ParseEncoderTarget(id, value))
            result.Encoders.push_back(*encoder);
        else
            result.Problems.push_back("[" + section + "] " + id + "=" + value + " is neither local nor HOST:PORT; " +
                                      name + id + " is unknown");
    }
    return result;
}

TFiasSettingsRead ReadFiasSettings(const std::string& fileName)
{
    return ReadFiasSettings(TProfileFile(fileName));
}

TFiasSettingsRead ReadFiasSettings(const TProfileFile& file)
{
    TFiasSettingsRead result;
    TFiasSettings settings;
    const std::string mode = ReadSettingsString(file, SettingsKeys::FiasMode, "connect");
    if (EqualsNoCase(mode, "listen")) {
        settings.Mode = TFiasMode::Listen;
    } else if (!EqualsNoCase(mode, "connect")) {
        result.Problems.push_back("FiasMode '" + mode + "' is neither connect nor listen; no FIAS link");
        return result;
    }
    const std::optional<std::string> host = ReadSettingsValue(file, SettingsKeys::FiasHost);
    const std::optional<std::string> portText = ReadSettingsValue(file, SettingsKeys::FiasPort);
    const bool haveHost = host && !host->empty();
    if ((settings.Mode == TFiasMode::Connect && !haveHost) || !portText)
        return result;
    const std::optional<int32_t> port = ParseSettingsInteger(*portText);
    if (!port || *port < 1 || *port > 65535) {
        result.Problems.push_back("FiasPort '" + *portText + "' is not a port number; no FIAS link");
        return result;
    }

    settings.Host = host.value_or(std::string());
    settings.Port = *port;
    settings.ListenAddress = ReadSettingsString(file, SettingsKeys::FiasListenAddress, settings.ListenAddress);
    settings.CodePage = ReadSettingsString(file, SettingsKeys::FiasCodePage, settings.CodePage);
    settings.EraseOnDelete = ReadSettingsBool(file, SettingsKeys::FiasEraseOnDelete, false);
    settings.CheckOutMinutes =
        ReadClock(file, SettingsKeys::FiasCheckOutTime, settings.CheckOutMinutes, "12:00", result.Problems);
    settings.CheckInMinutes =
        ReadClock(file, SettingsKeys::FiasCheckInTime, settings.CheckInMinutes, "14:00", result.Problems);
    if (const auto busy = ReadSettingsValue(file, SettingsKeys::FiasBusySeconds)) {
        const std::optional<int32_t> seconds = ParseSettingsInteger(*busy);
        if (seconds && *seconds > 0)
            settings.BusyWait = std::chrono::seconds(*seconds);
        else
            result.Problems.push_back("FiasBusySeconds '" + *busy + "' is not a number of seconds; 10 is used");
    }

    if (const auto connect = ReadSettingsValue(file, SettingsKeys::FiasStationConnectSeconds)) {
        const std::optional<int32_t> seconds = ParseSettingsInteger(*connect);
        if (seconds && *seconds > 0)
            settings.Timings.StationConnect = std::chrono::seconds(*seconds);
        else
            result.Problems.push_back("FiasStationConnectSeconds '" + *connect +
                                      "' is not a number of seconds; 5 is used");
    }
    // Left empty, the key is taken as absent: a link nobody may hold is no link.
    if (const auto clients = ReadSettingsValue(file, SettingsKeys::FiasAllowedClients);
        clients && !TrimBlanks(*clients).empty())
        settings.LinkClients = *clients;

    for (const std::string& rn : SettingsSectionKeys(file, SettingsKeys::FiasRooms)) {
        const std::string value = file.Value(SettingsKeys::FiasRooms, rn).value_or(std::string());
        const size_t first = value.find(',');
        const size_t second = first == std::string::npos ? first : value.find(',', first + 1);
        const bool valid = second != std::string::npos && value.find(',', second + 1) == std::string::npos &&
                           second + 1 < value.size();
        if (!valid) {
            result.Problems.push_back("[FiasRooms] " + rn + "=" + value + " is not building,floor,room; ignored");
            continue;
        }
        settings.Rooms.emplace_back(rn, TFiasRoom{value.substr(0, first), value.substr(first + 1, second - first - 1),
                                                  value.substr(second + 1)});
    }

    TEncoderMapRead encoders = ReadEncoderMap(file);
    settings.Encoders = std::move(encoders.Encoders);
    result.Problems.insert(result.Problems.end(), encoders.Problems.begin(), encoders.Problems.end());
    result.Settings = std::move(settings);
    return result;
}

TFiasRoom MapFiasRoom(const TFiasSettings& settings, const std::string& rn)
{
    for (const auto& [key, room] : settings.Rooms)
        if (EqualsNoCase(key, rn))
            return room;
    return TFiasRoom{{}, {}, rn};
}

std::string FiasRoomOfCard(const TFiasSettings& settings, const std::string& roomNo)
{
    for (const auto& [key, room] : settings.Rooms)
        if (room.RoomNo == roomNo)
            return key;
    return roomNo;
}

} // namespace doorlock

#include "config/KeyApiSettingsUnit.h"

#include "config/SettingsKeysUnit.h"
#include "config/SettingsValueUnit.h"
#include "platform/ProfileFileUnit.h"

#include <arpa/inet.h>

#include <algorithm>

namespace doorlock {

namespace {

std::string FromDataDirectory(const std::string& path, const std::string& dataDirectory)
{
    return path.empty() || path[0] == '/' ? path : dataDirectory + path;
}

} // namespace

bool IsKeyApiClientId(const std::string& id)
{
    if (id.empty() || id.size() > 64)
        return false;
    for (const char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '@'))
            return false;
    return true;
}

bool IsLoopbackAddress(const std::string& address)
{
    if (address == "localhost" || address == "::1")
        return true;
    in_addr ip{};
    return ::inet_pton(AF_INET, address.c_str(), &ip) == 1 && (ntohl(ip.s_addr) >> 24) == 127;
}

std::vector<TKeyApiClient> ReadKeyApiClients(const TProfileFile& file)
{
    std::vector<TKeyApiClient> clients;
    for (const std::string& id : SettingsSectionKeys(file, SettingsKeys::KeyApiClients))
        clients.push_back(TKeyApiClient{id, file.Value(SettingsKeys::KeyApiClients, id).value_or(std::string())});
    return clients;
}

TKeyApiSettingsRead ReadKeyApiSettings(const TProfileFile& file, const std::string& dataDirectory)
{
    TKeyApiSettingsRead result;
    const std::optional<std::string> portText = ReadSettingsValue(file, SettingsKeys::KeyApiPort);
    if (!portText)
        return result;
    const std::optional<int32_t> port = ParseSettingsInteger(TrimBlanks(*portText));
    if (!port || *port < 1 || *port > 65535) {
        result.Problems.push_back("[KeyApi] Port '" + *portText + "' is not a port number; no key API");
        return result;
    }
    TKeyApiSettings settings;
    settings.Port = *port;
    settings.ListenAddress =
        TrimBlanks(ReadSettingsString(file, SettingsKeys::KeyApiListenAddress, settings.ListenAddress));
    std::string basePath = TrimBlanks(ReadSettingsString(file, SettingsKeys::KeyApiBasePath, settings.BasePath));
    if (basePath.empty() || basePath[0] != '/')
        basePath = "/" + basePath;
    while (!basePath.empty() && basePath.back() == '/')
        basePath.pop_back();
    settings.BasePath = basePath;
    const std::string hotels = ReadSettingsString(file, SettingsKeys::KeyApiHotelIds, "");
    for (size_t at = 0; at <= hotels.size();) {
        const size_t comma = std::min(hotels.find(',', at), hotels.size());
        if (const std::string id = TrimBlanks(hotels.substr(at, comma - at)); !id.empty())
            settings.HotelIds.push_back(id);
        at = comma + 1;
    }
    if (settings.HotelIds.empty()) {
        result.Problems.push_back("[KeyApi] HotelIds names no hotel; no key API");
        return result;
    }
    settings.CertificateFile =
        FromDataDirectory(TrimBlanks(ReadSettingsString(file, SettingsKeys::KeyApiCertificateFile, "")), dataDirectory);
    settings.PrivateKeyFile =
        FromDataDirectory(TrimBlanks(ReadSettingsString(file, SettingsKeys::KeyApiPrivateKeyFile, "")), dataDirectory);
    if (settings.CertificateFile.empty() != settings.PrivateKeyFile.empty()) {
        result.Problems.push_back("[KeyApi] CertificateFile and PrivateKeyFile go together; no key API");
        return result;
    }
    if (settings.CertificateFile.empty() && !IsLoopbackAddress(settings.ListenAddress)) {
        result.Problems.push_back("[KeyApi] no CertificateFile: plain HTTP is served only on a loopback "
                                  "ListenAddress, not on " +
                                  settings.ListenAddress + "; no key API");
        return result;
    }
    if (const auto busy = ReadSettingsValue(file, SettingsKeys::KeyApiBusySeconds)) {
        const std::optional<int32_t> seconds = ParseSettingsInteger(TrimBlanks(*busy));
        if (seconds && *seconds > 0)
            settings.BusyWait = std::chrono::seconds(*seconds);
        else
            result.Problems.push_back("[KeyApi] KeyApiBusySeconds '" + *busy +
                                      "' is not a number of seconds; 15 is used");
    }
    settings.Clients = ReadKeyApiClients(file);
    result.Settings = std::move(settings);
    return result;
}

} // namespace doorlock

#pragma once
// The settings of OPERA Cloud's door-lock API: [KeyApi] and its clients in [KeyApiClients],
// read at start (the certificate again on SIGHUP) and never written by the server.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace doorlock {

class TProfileFile;

// A client of the API: its id and the stored hash of its secret ("$argon2id$...").
struct TKeyApiClient {
    std::string Id;
    std::string SecretHash;
};

struct TKeyApiSettings {
    int Port = 0;
    std::string ListenAddress = "0.0.0.0";
    // Begins with "/" and ends without one ("/v1"); "" for the root.
    std::string BasePath = "/v1";
    std::vector<std::string> HotelIds;
    // Absolute paths (a relative one in the file is taken from the data directory); both empty:
    // plain HTTP, which only a loopback ListenAddress may serve (behind a reverse proxy).
    std::string CertificateFile;
    std::string PrivateKeyFile;
    // A call that has waited this long for its encoder without starting is answered BY.
    std::chrono::seconds BusyWait{15};
    std::vector<TKeyApiClient> Clients;
};

struct TKeyApiSettingsRead {
    // Nothing: no API (no Port, or settings it cannot start with; then Problems says why).
    std::optional<TKeyApiSettings> Settings;
    std::vector<std::string> Problems;
};

// dataDirectory ends with "/".
TKeyApiSettingsRead ReadKeyApiSettings(const TProfileFile& file, const std::string& dataDirectory);

// [KeyApiClients] in the file's order.
std::vector<TKeyApiClient> ReadKeyApiClients(const TProfileFile& file);

// An id a client can have: 1 to 64 of A-Z, a-z, 0-9, ".", "_", "-" and "@" (no ":", which ends
// the id in an HTTP Basic header, nothing a profile file would read otherwise).
bool IsKeyApiClientId(const std::string& id);

// 127.0.0.0/8, "localhost" or "::1".
bool IsLoopbackAddress(const std::string& address);

} // namespace doorlock

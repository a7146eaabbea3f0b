#pragma once
// The HTTP(S) server of OPERA Cloud's door-lock API: TLS, routes, authorization (HTTP Basic
// against the clients' hashes, or a Bearer token from its own token endpoint) and the limits
// on connections. What a call means is the owner's: its handlers get the hotel, the body and
// the client, and give the answer.
//
// Network I/O is asynchronous on a small pool of threads, so a slow or broken client never
// holds up another; each call's authorization and handler run on a thread of their own (at
// most one per connection), since both may block (Argon2, an encoder's queue).
#include "config/KeyApiSettingsUnit.h"
#include "platform/DateTimeUnit.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace doorlock {

class TLogFile;

// An answer of a handler: the HTTP status and its JSON body (UTF-8).
struct TKeyApiAnswer {
    int Status = 201;
    std::string Body;
};

struct TKeyApiHandlers {
    // POST {BasePath}/hotels/{hotelId}/roomKeysOutbound from an authorized client, for a hotel
    // of the settings. May block for as long as the encoder takes.
    std::function<TKeyApiAnswer(const std::string& hotelId, const std::string& body, const std::string& clientId)>
        RoomKeys;
    // GET {BasePath}/status from an authorized client: the JSON body of the 200 answer.
    std::function<std::string()> Status;
};

// What the contract fixes; a test shortens the deadline.
struct TKeyApiLimits {
    // From a connection (or the previous answer on it) until its next request has arrived
    // whole, TLS handshake included; also the time an answer may take to go out.
    std::chrono::milliseconds RequestDeadline{10000};
    size_t MaxConnections = 64;
    size_t MaxBodyBytes = 64 * 1024;
    // Argon2 verifications at once (each takes tens of MiB).
    int MaxVerifications = 2;
    // How long a secret that verified is taken again without Argon2.
    std::chrono::seconds SecretCacheTime{300};
    std::chrono::seconds TokenLifetime{3600};
};

class TKeyApiServer {
public:
    // The clock gives the moment tokens and the secret cache expire by.
    TKeyApiServer(TKeyApiSettings settings, TLogFile* log, TKeyApiHandlers handlers, TClock clock = Now,
                  TKeyApiLimits limits = {});
    // Stops.
    ~TKeyApiServer();
    TKeyApiServer(const TKeyApiServer&) = delete;
    TKeyApiServer& operator=(const TKeyApiServer&) = delete;

    // Reads the certificate and key (none: plain HTTP), binds and listens. Throws
    // std::runtime_error saying which file or address failed.
    void Start();
    // Reads the certificate and key again: connections from now on use the new pair. A pair
    // that cannot be used leaves the one in use and writes one log line; false then.
    bool ReloadCertificate();
    // Stops accepting, closes the connections that are not in a handler, lets the handlers
    // running finish and their answers go out (within the request deadline), then closes the
    // rest. Idempotent; not from a handler, whose end it waits for.
    void Stop();

    // The port listened on (the settings' one, or the one the system chose for port 0).
    int Port() const;
    // Connections open now, and the most that were ever open at once.
    size_t OpenConnections() const;
    size_t MostConnections() const;

private:
    class TImpl;
    std::unique_ptr<TImpl> impl;
};

} // namespace doorlock

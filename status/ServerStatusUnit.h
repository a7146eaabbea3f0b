#pragma once
// What the server's status is, in one place: the listener's port, the FIAS link's state, each
// encoder's state, the card records waiting for the shared database and whether the encoder is
// the simulator. The parts that know a piece of it (the server, the FIAS link, the card desk)
// feed it from their own threads; the service manager's status line and the window read it.
#include "platform/DateTimeUnit.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace doorlock {

enum class TEncoderActivity {
    Idle,
    Busy,        // a card operation runs on it
    Unreachable, // its station could not be connected to at the last attempt
};

enum class TEncoderResult {
    None, // nothing done on it yet
    Ok,
    Failed,
};

struct TEncoderStatus {
    std::string Id;      // the KC of [FiasEncoders]
    std::string Station; // "local" or "HOST:PORT"
    TEncoderActivity Activity = TEncoderActivity::Idle;
    TEncoderResult LastResult = TEncoderResult::None;
    TDateTime LastResultTime = 0;

    bool operator==(const TEncoderStatus&) const = default;
};

// Card records that wait in the spool for the shared database.
struct TSpoolStatus {
    bool Spooling = false; // the shared database is away
    int64_t Waiting = 0;

    bool operator==(const TSpoolStatus&) const = default;
};

struct TServerStatus {
    int Port = 0; // the listener's bound port; 0 while it does not listen
    // "FIAS link up", "FIAS link down: closed by peer", ...; empty while there is no link.
    std::string FiasState;
    // The link's bare state ("connecting", "up", "down"); empty while there is no link.
    std::string FiasLink;
    std::vector<TEncoderStatus> Encoders;
    TSpoolStatus Spool;
    bool SimulatedEncoder = false;
    // The key API's port while it serves; 0 while it does not.
    int KeyApiPort = 0;

    bool operator==(const TServerStatus&) const = default;
};

// What the status line says while the encoder is the simulator.
inline constexpr const char* SimulatedEncoderState = "simulated encoder, no card is cut";

// What the service manager's status line says: "listening on port N", then "; "-separated the
// simulator's state, the FIAS link's, the key API's port while it serves, and the spool's while
// records wait. The encoders' states
// are not part of it.
std::string ServiceStatusText(const TServerStatus& status);

class TServerStatusModel {
public:
    using TListener = std::function<void()>;

    TServerStatus Snapshot() const;

    void SetPort(int port);
    void SetFiasState(const std::string& link, const std::string& reason);
    void SetSimulatedEncoder(bool simulated);
    void SetSpool(const TSpoolStatus& spool);
    void SetKeyApiPort(int port);
    // The encoders there are, all idle without a result.
    void SetEncoders(std::vector<TEncoderStatus> encoders);

    // A card operation begins on the station's encoders ("local" or "HOST:PORT").
    void EncoderBusy(const std::string& station);
    // It ended: idle again with its result.
    void EncoderDone(const std::string& station, bool ok, TDateTime when);
    // Its station could not be connected to: a failed result, unreachable until the next success.
    void EncoderUnreachable(const std::string& station, TDateTime when);

    // Called after every change, on the thread that made it, with no lock of the model held; it
    // must be quick (a window posts itself a call). Returns the id Unsubscribe takes.
    int Subscribe(TListener listener);
    // Once it returns, the listener is not called any more.
    void Unsubscribe(int id);

private:
    template <class Change>
    void Update(Change&& change);

    mutable std::mutex mutex;
    TServerStatus status;
    std::mutex listenersMutex;
    std::map<int, TListener> listeners;
    int nextId = 1;
};

} // namespace doorlock

#pragma once
// The FIAS link's settings: the deployment keys of [FiasOption] and the room map of
// [FiasRooms] in Option.ini, read at start-up and never written, and the link's waits, which
// tests shorten.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace doorlock {

class TProfileFile;

// Where a FIAS room number points on this lock system.
struct TFiasRoom {
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomNo;
};

// Where the encoder of one KC is: on this station, or behind another station's door-lock
// listener, reached with the XML requests every station already serves.
struct TFiasEncoder {
    std::string Kc;
    bool Local = true;
    std::string Host; // of another station; empty for the local encoder
    std::string Port;
    // "local" or "HOST:PORT": the queue of records this encoder works through.
    std::string Name() const { return Local ? "local" : Host + ":" + Port; }
};

enum class TFiasMode {
    Connect, // the link connects out to the management system's interface (FiasHost)
    Listen,  // the management system or a middleware connects to us (FiasListenAddress)
};

struct TFiasTimings {
    using ms = std::chrono::milliseconds;
    ms LsWait{3000};          // connected without the peer's LS for this long: send LS ourselves
    ms ProbeInterval{300000}; // a link quiet for this long is probed with LS (never more often)
    ms AnswerWait{30000};     // an LS or link description without an answer for this long: drop
    ms ConnectWait{10000};    // a connection attempt that has not completed by then has failed
    ms ReconnectFirst{1000};  // the pause after a drop; it doubles with every failed attempt
    ms ReconnectMax{30000};
    // Another station's reply to one card request, encoder time included: the management
    // system has given up long before, so a station that takes longer holds up only its queue.
    ms StationReply{20000};
    // A connection to another station not made by then: the station cannot be reached (RY).
    ms StationConnect{5000};
    // An orderly stop waits this long for the records under way, so that their answers go out
    // before LE: about as long as the management system waits for an answer.
    ms StopWait{10000};
};

struct TFiasSettings {
    TFiasMode Mode = TFiasMode::Connect;
    std::string Host; // connect mode: the interface's address
    int Port = 0;
    std::string ListenAddress = "0.0.0.0";    // listen mode: the address listened on
    std::string AllowedClients = "127.0.0.1"; // listen mode: SysOption's AllowedClients, set by the server
    // Listen mode: [FiasOption] FiasAllowedClients, the peers that may hold the link; when
    // absent, AllowedClients.
    std::optional<std::string> LinkClients;
    // The encoder map (ReadEncoderMap) in the file's order; without one, FiasEncoder (default 1) as the
    // one local encoder.
    std::vector<TFiasEncoder> Encoders{TFiasEncoder{"1", true, {}, {}}};
    std::string CodePage = "CP936";
    int CheckInMinutes = 14 * 60;  // after midnight: the start of a key made for a later arrival
    int CheckOutMinutes = 12 * 60; // after midnight, when a key request has no DT
    bool EraseOnDelete = false;
    // A key record that has waited this long for its encoder without starting is answered BY.
    std::chrono::milliseconds BusyWait{10000};
    // FIAS room number -> building, floor and room, in the file's order.
    std::vector<std::pair<std::string, TFiasRoom>> Rooms;
    std::string Version = "1.0"; // sent in LD; the program puts its own version here
    TFiasTimings Timings;
};

struct TFiasSettingsRead {
    std::optional<TFiasSettings> Settings; // nothing: no link (FiasHost or FiasPort absent)
    std::vector<std::string> Problems;     // values ignored, one log line each
};

// The encoders of the site, which every link reaches by their ids: [Encoders] (ID=local or
// ID=HOST:PORT), or without it [FiasEncoders] as before, or without either FiasEncoder (default
// 1) as the one local encoder. A line that cannot be read leaves its id unknown, with a problem
// line.
struct TEncoderMapRead {
    std::vector<TFiasEncoder> Encoders;
    std::vector<std::string> Problems;
};
TEncoderMapRead ReadEncoderMap(const TProfileFile& file);

// Reads [FiasOption], [FiasRooms] and the encoder map of the settings file. A FiasPort that is
// not a port number counts as absent; an invalid FiasCheckOutTime, FiasCheckInTime,
// FiasBusySeconds, FiasStationConnectSeconds, room or encoder entry is ignored with a problem
// line (an encoder line that cannot be read leaves its KC unknown).
TFiasSettingsRead ReadFiasSettings(const std::string& fileName);
// The same from the settings file as read once for all its sections.
TFiasSettingsRead ReadFiasSettings(const TProfileFile& file);

// "HH:MM", "HHMM" or "HH:MM:SS" as minutes after midnight (seconds are dropped: cards hold
// minutes); nothing for any other text.
std::optional<int> ParseFiasClock(const std::string& text);

// Whether two KCs name the same encoder: KCs made only of digits compare as numbers ("01" is
// "1"), others as exact text.
bool SameFiasEncoder(const std::string& a, const std::string& b);
// Listen mode: who may hold the link (FiasAllowedClients, or else AllowedClients).
inline const std::string& FiasLinkClients(const TFiasSettings& settings)
{
    return settings.LinkClients ? *settings.LinkClients : settings.AllowedClients;
}

// The encoder of a KC; nothing when the site has none by that name.
std::optional<TFiasEncoder> FindFiasEncoder(const TFiasSettings& settings, const std::string& kc);

// The room a FIAS room number stands for: its [FiasRooms] entry (names compared without
// regard to ASCII case), or the number itself with empty building and floor codes.
TFiasRoom MapFiasRoom(const TFiasSettings& settings, const std::string& rn);
// The FIAS room number of a room number as a card holds it (cards carry no building or
// floor): the first [FiasRooms] entry with that room number, or the number itself.
std::string FiasRoomOfCard(const TFiasSettings& settings, const std::string& roomNo);

} // namespace doorlock

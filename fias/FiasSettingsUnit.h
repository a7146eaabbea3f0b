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

// Where a FIAS room number points on this lock system.
struct TFiasRoom {
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomNo;
};

struct TFiasTimings {
    using ms = std::chrono::milliseconds;
    ms LsWait{3000};          // connected without the peer's LS for this long: send LS ourselves
    ms ProbeInterval{300000}; // a link quiet for this long is probed with LS (never more often)
    ms AnswerWait{30000};     // an LS or link description without an answer for this long: drop
    ms ConnectWait{10000};    // a connection attempt that has not completed by then has failed
    ms ReconnectFirst{1000};  // the pause after a drop; it doubles with every failed attempt
    ms ReconnectMax{30000};
};

struct TFiasSettings {
    std::string Host;
    int Port = 0;
    std::string Encoder = "1"; // the KC this server answers to
    std::string CodePage = "CP936";
    int CheckOutMinutes = 12 * 60; // after midnight, when a key request has no DT
    bool EraseOnDelete = false;
    // FIAS room number -> building, floor and room, in the file's order.
    std::vector<std::pair<std::string, TFiasRoom>> Rooms;
    std::string Version = "1.0"; // sent in LD; the program puts its own version here
    TFiasTimings Timings;
};

struct TFiasSettingsRead {
    std::optional<TFiasSettings> Settings; // nothing: no link (FiasHost or FiasPort absent)
    std::vector<std::string> Problems;     // values ignored, one log line each
};

// Reads [FiasOption] and [FiasRooms] of the settings file. A FiasPort that is not a port
// number counts as absent; an invalid FiasCheckOutTime or room entry is ignored with a
// problem line.
TFiasSettingsRead ReadFiasSettings(const std::string& fileName);

// "HH:MM" as minutes after midnight; nothing for any other text.
std::optional<int> ParseFiasClock(const std::string& text);

// The room a FIAS room number stands for: its [FiasRooms] entry (names compared without
// regard to ASCII case), or the number itself with empty building and floor codes.
TFiasRoom MapFiasRoom(const TFiasSettings& settings, const std::string& rn);
// The FIAS room number of a room number as a card holds it (cards carry no building or
// floor): the first [FiasRooms] entry with that room number, or the number itself.
std::string FiasRoomOfCard(const TFiasSettings& settings, const std::string& roomNo);

} // namespace doorlock

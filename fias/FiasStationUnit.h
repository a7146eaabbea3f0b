#pragma once
// Another station's encoder, reached through that station's door-lock listener with the same
// XML requests that doorlock-client sends. The station needs nothing new: to it, the link's
// records are requests of one more hotel system.
#include "cards/CardIssueUnit.h"
#include "fias/FiasSettingsUnit.h"

#include <chrono>
#include <string>

namespace doorlock {

struct TStationReply {
    enum class TKind {
        Done,        // the station answered 200
        Failed,      // the station answered with another result code
        Unreachable, // no connection could be made
        NoReply,     // connected, but no whole reply came in time
    };
    TKind Kind = TKind::NoReply;
    std::string CardNo;  // as the reply gives it
    std::string Message; // the reply's result message (CP936), or why there is none
};

// One XML exchange with the station of the encoder. Each waits at most replyWait for the
// reply.
TStationReply StationIssueCard(const TFiasEncoder& station, const TCardIssue& issue,
                               std::chrono::milliseconds replyWait);
TStationReply StationReadCard(const TFiasEncoder& station, std::chrono::milliseconds replyWait);
TStationReply StationEraseCard(const TFiasEncoder& station, std::chrono::milliseconds replyWait);

} // namespace doorlock

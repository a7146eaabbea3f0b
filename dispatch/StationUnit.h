#pragma once
// Another station's encoder, reached through that station's door-lock listener with the same
// XML requests that doorlock-client sends. The station needs nothing new: to it, the jobs of
// any link are requests of one more hotel system.
#include "cards/CardIssueUnit.h"
#include "config/FiasSettingsUnit.h"
#include "platform/PosixUnit.h"

#include <chrono>
#include <string>

namespace doorlock {

struct TStationReply {
    enum class TKind {
        Done,        // the station answered 200
        Failed,      // the station answered with another result code
        Unreachable, // no connection could be made
        NoReply,     // connected, but no whole reply came in time
        Cancelled,   // given up at the stop, before a whole reply came
    };
    TKind Kind = TKind::NoReply;
    std::string CardNo;  // as the reply gives it
    std::string Message; // the reply's result message (CP936), or why there is none
};

// Ends the station exchanges under way, at once, from any thread: once raised, the exchanges
// waiting on its descriptor give up. The stop raises it for the jobs still at a station that
// does not answer.
class TStationCancel {
public:
    TStationCancel(); // throws Exception when no pipe can be made
    void Raise() noexcept;
    // Lowered again, for exchanges after a new start.
    void Lower() noexcept;
    // Readable while raised.
    int Fd() const noexcept { return readEnd.get(); }

private:
    TOwnedFd readEnd, writeEnd;
};

// How long one exchange may take: Connect for the connection to be made, then Reply for the
// whole reply; Cancel (a TStationCancel's descriptor, or -1) ends it sooner.
struct TStationWaits {
    std::chrono::milliseconds Connect{5000};
    std::chrono::milliseconds Reply{20000};
    int Cancel = -1;
};

// One XML exchange with the station of the encoder.
TStationReply StationIssueCard(const TFiasEncoder& station, const TCardIssue& issue, const TStationWaits& waits);
TStationReply StationReadCard(const TFiasEncoder& station, const TStationWaits& waits);
TStationReply StationEraseCard(const TFiasEncoder& station, const TStationWaits& waits);

} // namespace doorlock

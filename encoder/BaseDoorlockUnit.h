#pragma once
// The one interface through which the program drives a card encoder. The base class is a
// complete driver that never succeeds.
#include "platform/DateTimeUnit.h"

#include <cstdint>
#include <string>

namespace doorlock {

// One card to write: for whom, which room, and the stay it opens the door for.
struct TCardWrite {
    std::string RegisterId;
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomNo;
    std::string GuestName;
    TDateTime Start = 0;
    TDateTime End = 0;
    // A further card for a stay that has one already, rather than a new stay's first card.
    bool IsCopy = false;
};

class TBaseDoorlock {
public:
    virtual ~TBaseDoorlock() = default;

    virtual void ShowOptions() {}
    virtual bool OpenPort() { return false; }
    virtual void Beep() {}
    virtual bool ClosePort() { return false; }
    // Sets CardNo only when the card was written.
    virtual bool WriteCard(const TCardWrite& /*Card*/, int64_t& /*CardNo*/) { return false; }
    // Sets CardNo only when a card was read.
    virtual bool ReadCard(int64_t& /*CardNo*/) { return false; }
    virtual bool EraseCard() { return false; }

    // Whether a room number can be written on this driver's cards; the base driver takes any.
    virtual bool AcceptsRoomNo(const std::string& /*RoomNo*/) const { return true; }
    // The room number that a card number of this driver carries; empty when it carries none.
    virtual std::string RoomNoOfCardNo(int64_t /*CardNo*/) const { return {}; }
    // True when the encoder behind this driver is a simulation that cuts no card.
    virtual bool SimulatedEncoder() const { return false; }
};

} // namespace doorlock

#pragma once
// The one interface through which the program drives a card encoder. The base class is a
// complete driver that never succeeds.
#include "platform/DateTimeUnit.h"

#include <cstdint>
#include <string>

namespace doorlock {

class TBaseDoorlock {
public:
    virtual ~TBaseDoorlock() = default;

    virtual void ShowOptions() {}
    virtual bool OpenPort() { return false; }
    virtual void Beep() {}
    virtual bool ClosePort() { return false; }
    // Sets CardNo only when the card was written.
    virtual bool WriteCard(const std::string& /*RegisterId*/, const std::string& /*BuildingCode*/,
                           const std::string& /*FloorCode*/, const std::string& /*RoomNo*/,
                           const std::string& /*GuestName*/, TDateTime /*StartDate*/, TDateTime /*StartTime*/,
                           TDateTime /*EndDate*/, TDateTime /*EndTime*/, bool /*IsCopy*/, int64_t& /*CardNo*/)
    {
        return false;
    }
    // Sets CardNo only when a card was read.
    virtual bool ReadCard(int64_t& /*CardNo*/) { return false; }
    virtual bool EraseCard() { return false; }
};

// The process-wide driver reference; it never owns the driver (the program entry does).
extern TBaseDoorlock* Doorlock;

} // namespace doorlock

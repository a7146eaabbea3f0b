#pragma once
// The recording driver with the card layout of the program's driver, so that the room checks
// and the rooms of read cards are those of real cards.
#include "driver/VardaneKX3DoorlockUnit.h"
#include "tests/support/RecordingDoorlock.h"

#include <cstdint>
#include <string>

namespace doorlock {

class TKx3RecordingDoorlock : public TRecordingDoorlock {
public:
    using TRecordingDoorlock::TRecordingDoorlock;
    bool AcceptsRoomNo(const std::string& roomNo) const override { return TVardaneKX3Doorlock::CardNoCanCarry(roomNo); }
    std::string RoomNoOfCardNo(int64_t cardNo) const override { return TVardaneKX3Doorlock::RoomNoInCardNo(cardNo); }
};

} // namespace doorlock

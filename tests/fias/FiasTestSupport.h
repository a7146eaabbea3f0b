#pragma once
// What the FIAS tests share: a recording driver with the program's card layout, and a card
// database made from the shipped schema.
#include "driver/VardaneKX3DoorlockUnit.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/TestSupport.h"

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace doorlock {

// The recording driver with the card layout of the program's driver, so that the room checks
// and the rooms of read cards are those of real cards.
class TKx3RecordingDoorlock : public TRecordingDoorlock {
public:
    using TRecordingDoorlock::TRecordingDoorlock;
    bool AcceptsRoomNo(const std::string& roomNo) const override { return TVardaneKX3Doorlock::CardNoCanCarry(roomNo); }
    std::string RoomNoOfCardNo(int64_t cardNo) const override { return TVardaneKX3Doorlock::RoomNoInCardNo(cardNo); }
};

// A Client.db made from the shipped schema.
inline void CreateCardDatabase(const std::string& file)
{
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const int rc = opened == SQLITE_OK
                       ? sqlite3_exec(db, ReadFileBytes(DOORLOCK_SCHEMA_FILE).c_str(), nullptr, nullptr, nullptr)
                       : opened;
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("cannot create " + file);
}

} // namespace doorlock

#pragma once
// A card database that records every call as one line of text and keeps each room's last
// check-in time in memory; no file is ever opened.
#include "tests/support/CallLog.h"
#include "storage/DoorlockRecordManagerUnit.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace doorlock {

class TRecordingRecordManager : public TDoorlockRecordManager, public TCallRecorder {
public:
    TRecordingRecordManager() : TDoorlockRecordManager(std::string(), nullptr), TCallRecorder(nullptr) {}
    // Records into the shared log as well; the file name is only reported, never opened.
    explicit TRecordingRecordManager(TCallLog& sharedLog, const std::string& fileName = std::string())
        : TDoorlockRecordManager(fileName, nullptr), TCallRecorder(&sharedLog)
    {
    }

    std::map<std::string, TDateTime> Stored; // room key -> last check-in time

    TDateTime GetLastCheckInTime(const std::string& RoomNo) override
    {
        Record("GetLastCheckInTime " + RoomNo);
        const auto it = Stored.find(RoomNo);
        return it == Stored.end() ? 0 : it->second;
    }
    void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) override
    {
        Record("UpdateLastCheckInTime " + RoomNo + " " + Stamp(LastCheckInTime));
        Stored[RoomNo] = LastCheckInTime;
    }
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override
    {
        Record("AddRoom " + RoomNo + " " + Stamp(LastCheckInTime));
        Stored[RoomNo] = LastCheckInTime;
    }
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
                            int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
                            bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) override
    {
        Record("AddIssueCardRecord " + RegisterId + "|" + CardNo + "|" + RoomNo + "|" + std::to_string(CardType) + "|" +
               Stamp(LastCheckInTime) + "|" + Stamp(CheckInTime) + "|" + Stamp(CheckOutTime) + "|" +
               (IsCopy ? "copy" : "new") + "|" + GuestName + "|" + Stamp(OpratingTime));
    }
};

} // namespace doorlock

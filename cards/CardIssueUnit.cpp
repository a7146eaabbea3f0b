#include "cards/CardIssueUnit.h"

#include "encoder/BaseDoorlockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "config/SysOptionUnit.h"

#include <optional>

namespace doorlock {

std::string RoomKey(const TCardIssue& issue)
{
    return issue.BuildingCode + issue.FloorCode + issue.RoomNo;
}

TCardIssueSettings CardIssueSettingsFrom(const TSysOption* settings)
{
    TCardIssueSettings result;
    if (settings) {
        result.UseNativeDoorlockDb = settings->UseNativeDoorlockDb;
        result.SaveDoorlockRecord = settings->SaveDoorlockRecord;
        result.DelayMinutes = settings->DelayMinutes;
    }
    return result;
}

namespace {

// Each use of the current time reads the clock again, so a record's operating time is the
// moment of recording, not the moment the start time was chosen.
TDateTime NowLessDelay(const TCardIssueSettings& settings, const TClock& clock)
{
    return IncMinutes(clock(), -int64_t{settings.DelayMinutes});
}

// Nothing when a copy card's start cannot be known: starting it now would shut the guest's
// first card out of the room.
std::optional<TDateTime> StartTime(TDoorlockRecordManager* records, const TCardIssue& issue,
                                   const TCardIssueSettings& settings, const TClock& clock, const std::string& roomKey)
{
    if (!settings.UseNativeDoorlockDb)
        return issue.CheckInTime;
    if (!issue.IsCopy)
        return NowLessDelay(settings, clock); // a new stay starts now, whatever the request says
    // A copy card starts where the stay's first card started.
    std::optional<TDateTime> stored = records ? records->LastCheckInTimeForCopy(roomKey) : TDateTime{0};
    if (!stored)
        return std::nullopt;
    TDateTime start = *stored;
    if (start == 0) {
        start = NowLessDelay(settings, clock);
        if (records)
            records->AddRoom(roomKey, start);
    }
    return start;
}

} // namespace

bool IssueCard(TBaseDoorlock* driver, TDoorlockRecordManager* records, const TCardIssue& issue,
               const TCardIssueSettings& settings, const TClock& clock, int64_t& CardNo)
{
    const std::string roomKey = RoomKey(issue);
    const std::optional<TDateTime> known = StartTime(records, issue, settings, clock, roomKey);
    const TDateTime start = known.value_or(0);

    bool ok = false;
    if (driver && known) {
        // A driver that fails must not leave a number behind, whatever it did to its argument.
        int64_t written = CardNo;
        const TCardWrite card{.RegisterId = issue.RegisterId,
                              .BuildingCode = issue.BuildingCode,
                              .FloorCode = issue.FloorCode,
                              .RoomNo = issue.RoomNo,
                              .GuestName = issue.GuestName,
                              .Start = start,
                              .End = issue.CheckOutTime,
                              .IsCopy = issue.IsCopy};
        ok = driver->WriteCard(card, written);
        if (ok)
            CardNo = written;
    }

    if (ok && settings.UseNativeDoorlockDb && !issue.IsCopy && records)
        records->UpdateLastCheckInTime(roomKey, start);

    if (settings.SaveDoorlockRecord && records)
        records->AddIssueCardRecord(issue.RegisterId, std::to_string(ok ? CardNo : 0), roomKey, 1, start,
                                    issue.CheckInTime, issue.CheckOutTime, issue.IsCopy, issue.GuestName, clock());
    return ok;
}

} // namespace doorlock

#pragma once
// Issuing one guest card: the start of its validity, the write through the driver and the
// local card database's bookkeeping. The card desk carries it out for every front end; they
// differ only in how they obtain the check-in and check-out times.
#include "platform/DateTimeUnit.h"

#include <cstdint>
#include <string>

namespace doorlock {

class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;

struct TCardIssue {
    std::string RegisterId;
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomNo;
    std::string GuestName;
    TDateTime CheckInTime = 0;  // as the caller worked it out (shifted or as typed)
    TDateTime CheckOutTime = 0; // likewise; the card ends at this time
    bool IsCopy = false;
};

struct TCardIssueSettings {
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    int DelayMinutes = 0;
};

// The switches and the start's shift as the settings give them; the defaults without settings.
TCardIssueSettings CardIssueSettingsFrom(const TSysOption* settings);

// The room key: building code, floor code and room number joined without separator.
std::string RoomKey(const TCardIssue& issue);

// Chooses the start time (from the check-in, the clock's time less DelayMinutes, or the
// room's stored last check-in time, storing a new one with AddRoom when a copy finds none),
// writes the card through the driver (no write and false when there is none, or when a copy
// card's start cannot be read from the shared database), stores
// the start time after a successful new card, and records the attempt when SaveDoorlockRecord
// is on. CardNo must be 0 on entry; it is set only when the driver wrote the card. Errors
// raised by the driver pass through, and nothing after them happens. The database calls go
// to the record manager and are skipped when there is none. The record's operating time is
// read from the clock too. The caller holds the request lock (the card desk is the one caller).
bool IssueCard(TBaseDoorlock* driver, TDoorlockRecordManager* records, const TCardIssue& issue,
               const TCardIssueSettings& settings, const TClock& clock, int64_t& CardNo);

} // namespace doorlock

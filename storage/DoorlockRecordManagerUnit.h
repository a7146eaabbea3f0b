#pragma once
// The local card database (Client.db): each room's last check-in time (T_Room) and a record
// of every card issued (T_IssueCardRecord). Every failure is written to the log as one line
// and the operation returns its neutral result; nothing is passed back to the caller.
// Callers hold RequestLock, so operations never overlap.
#include "DateTimeUnit.h"

#include <cstdint>
#include <memory>
#include <string>

class TDoorlockRecordManager {
public:
    explicit TDoorlockRecordManager(std::string databaseFileName);
    virtual ~TDoorlockRecordManager();

    const std::string DatabaseFileName;

    // Start-up: opens the existing file read-write (never creating it); a failure is logged.
    void Open();

    // The operations are virtual so that tests of their callers can record them.
    virtual TDateTime GetLastCheckInTime(const std::string& RoomNo);
    virtual void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    virtual void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    virtual void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                    const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                                    TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                                    const std::string& GuestName, TDateTime OpratingTime);
};

extern std::unique_ptr<TDoorlockRecordManager> DoorlockRecordManager;

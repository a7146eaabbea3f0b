#include "DoorlockTestLogicUnit.h"

#include "CardIssueUnit.h"
#include "ExceptionsUnit.h"
#include "RequestLockUnit.h"

#include <mutex>

namespace doorlock {

namespace {
const char* const BoxFormat = "yyyy-mm-dd hh:nn:ss";

// The lock is released also when the driver raises an error.
template <class Operation>
auto UnderRequestLock(Operation operation)
{
    std::lock_guard<std::mutex> lock(RequestLock);
    return operation();
}
} // namespace

TTestCardTimes InitialTestCardTimes(TDateTime now)
{
    return {FormatDateTime(BoxFormat, IncMinutes(now, -60)), FormatDateTime(BoxFormat, now + 2)};
}

TBaseDoorlock& TestDoorlock()
{
    if (!Doorlock)
        throw Exception("No door-lock driver");
    return *Doorlock;
}

void TestOpenPort(TBaseDoorlock& driver)
{
    UnderRequestLock([&driver] { driver.OpenPort(); });
}

void TestClosePort(TBaseDoorlock& driver)
{
    UnderRequestLock([&driver] { driver.ClosePort(); });
}

void TestBeep(TBaseDoorlock& driver)
{
    UnderRequestLock([&driver] { driver.Beep(); });
}

void TestEraseCard(TBaseDoorlock& driver)
{
    UnderRequestLock([&driver] { driver.EraseCard(); });
}

int64_t TestReadCard(TBaseDoorlock& driver)
{
    return UnderRequestLock([&driver] {
        int64_t cardNo = 0;
        driver.ReadCard(cardNo);
        return cardNo;
    });
}

bool TestWriteCard(TBaseDoorlock& driver, const TSysOption& settings, const TTestCardEntry& entry, int64_t& cardNo)
{
    TCardIssue issue;
    issue.BuildingCode = entry.BuildingCode;
    issue.FloorCode = entry.FloorCode;
    issue.RoomNo = entry.RoomNo;
    issue.GuestName = "Test";
    issue.CheckInTime = StrToDateTime(entry.CheckIn);
    issue.CheckOutTime = StrToDateTime(entry.CheckOut);
    issue.IsCopy = entry.IsCopy;

    TCardIssueSettings issueSettings;
    issueSettings.UseNativeDoorlockDb = settings.UseNativeDoorlockDb;
    issueSettings.SaveDoorlockRecord = settings.SaveDoorlockRecord;
    issueSettings.DelayMinutes = settings.DelayMinutes;

    cardNo = 0;
    return UnderRequestLock([&] { return IssueCard(&driver, issue, issueSettings, cardNo); });
}

} // namespace doorlock

/*
 * Runs the driver and card-issue calls behind the test dialog. UnderRequestLock is their common
 * path: it checks the driver and the lock, holds the lock while the passed function runs, and
 * hands back its result, if it has one. TestWriteCard does its conversions and reads its settings
 * beforehand, so the lock is held for IssueCard alone.
 */
#include "dialogs/DoorlockTestLogicUnit.h"

#include "doorlock_service/CardIssueUnit.h"
#include "platform/ExceptionsUnit.h"

#include <mutex>

namespace doorlock {

namespace {
const char* const BoxFormat = "yyyy-mm-dd hh:nn:ss";

// The driver, checked before the lock is taken; the lock is released also when the driver
// raises an error.
template <class Operation>
auto UnderRequestLock(const TDoorlockContext& context, Operation operation)
{
    TBaseDoorlock& driver = TestDoorlock(context);
    if (!context.RequestLock)
        throw Exception("No request lock");
    std::lock_guard<std::mutex> lock(*context.RequestLock);
    return operation(driver);
}
} // namespace

TTestCardTimes InitialTestCardTimes(TDateTime now)
{
    // A TDateTime counts days, so adding 2 keeps the time of day: at 2024-05-01 10:00:00 the texts
    // are 2024-05-01 09:00:00 and 2024-05-03 10:00:00.
    return {FormatDateTime(BoxFormat, IncMinutes(now, -60)), FormatDateTime(BoxFormat, now + 2)};
}

TBaseDoorlock& TestDoorlock(const TDoorlockContext& context)
{
    if (!context.Driver)
        throw Exception("No door-lock driver");
    return *context.Driver;
}

void TestOpenPort(const TDoorlockContext& context)
{
    UnderRequestLock(context, [](TBaseDoorlock& driver) { driver.OpenPort(); });
}

void TestClosePort(const TDoorlockContext& context)
{
    UnderRequestLock(context, [](TBaseDoorlock& driver) { driver.ClosePort(); });
}

void TestBeep(const TDoorlockContext& context)
{
    UnderRequestLock(context, [](TBaseDoorlock& driver) { driver.Beep(); });
}

void TestEraseCard(const TDoorlockContext& context)
{
    UnderRequestLock(context, [](TBaseDoorlock& driver) { driver.EraseCard(); });
}

int64_t TestReadCard(const TDoorlockContext& context)
{
    return UnderRequestLock(context, [](TBaseDoorlock& driver) {
        int64_t cardNo = 0;
        driver.ReadCard(cardNo);
        return cardNo;
    });
}

bool TestWriteCard(const TDoorlockContext& context, const TTestCardEntry& entry, int64_t& cardNo)
{
    if (!context.Settings)
        throw Exception("No system settings");
    TCardIssue issue;
    issue.BuildingCode = entry.BuildingCode;
    issue.FloorCode = entry.FloorCode;
    issue.RoomNo = entry.RoomNo;
    issue.GuestName = "Test";
    issue.CheckInTime = StrToDateTime(entry.CheckIn);
    issue.CheckOutTime = StrToDateTime(entry.CheckOut);
    issue.IsCopy = entry.IsCopy;

    const TCardIssueSettings issueSettings = CardIssueSettingsFrom(context.Settings);

    // Cleared first, so that a number from the caller's previous write cannot pass for this
    // card's.
    cardNo = 0;
    // The function ignores the driver it is given, but UnderRequestLock still refuses a context
    // without one.
    return UnderRequestLock(context, [&](TBaseDoorlock&) { return IssueCard(context, issue, issueSettings, cardNo); });
}

} // namespace doorlock

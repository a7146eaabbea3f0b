#include "ui/logic/DoorlockTestLogicUnit.h"

#include "cards/CardDeskUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "platform/ExceptionsUnit.h"

namespace doorlock {

namespace {
const char* const BoxFormat = "yyyy-mm-dd hh:nn:ss";

// The dialog's card operations: no outcome lines, the times as typed, and an error inside the
// driver passes through to the dialog's error box.
const TCardCaller TestDialogCaller{.LinePrefix = "",
                                   .WritesOutcome = false,
                                   .AppliesDelays = false,
                                   .DriverErrorLine = {}};

// The driver is checked before the lock is taken; the lock is released also when the driver
// raises an error.
template <class Operation>
auto OnDesk(const TTestDesk& desk, Operation operation)
{
    if (!desk.HasDriver)
        throw Exception("No door-lock driver");
    decltype(operation(std::declval<TCardSession&>())) result{};
    desk.Desk.Serve([&](TCardSession& session) { result = operation(session); });
    return result;
}
} // namespace

TTestCardTimes InitialTestCardTimes(TDateTime now)
{
    return {FormatDateTime(BoxFormat, IncMinutes(now, -60)), FormatDateTime(BoxFormat, now + 2)};
}

void TestOpenPort(const TTestDesk& desk)
{
    OnDesk(desk, [](TCardSession& session) { return session.Driver().OpenPort(); });
}

void TestClosePort(const TTestDesk& desk)
{
    OnDesk(desk, [](TCardSession& session) { return session.Driver().ClosePort(); });
}

void TestBeep(const TTestDesk& desk)
{
    OnDesk(desk, [](TCardSession& session) {
        session.Driver().Beep();
        return true;
    });
}

void TestEraseCard(const TTestDesk& desk)
{
    OnDesk(desk, [](TCardSession& session) { return session.EraseCard(TestDialogCaller); });
}

int64_t TestReadCard(const TTestDesk& desk)
{
    return OnDesk(desk, [](TCardSession& session) { return session.ReadCard(TestDialogCaller).CardNo; });
}

bool TestWriteCard(const TTestDesk& desk, const TTestCardEntry& entry, int64_t& cardNo)
{
    if (!desk.HasSettings)
        throw Exception("No system settings");
    TCardIssue issue;
    issue.BuildingCode = entry.BuildingCode;
    issue.FloorCode = entry.FloorCode;
    issue.RoomNo = entry.RoomNo;
    issue.GuestName = "Test";
    issue.CheckInTime = StrToDateTime(entry.CheckIn);
    issue.CheckOutTime = StrToDateTime(entry.CheckOut);
    issue.IsCopy = entry.IsCopy;

    cardNo = 0;
    return OnDesk(desk, [&](TCardSession& session) {
        return session.IssueCard(TestDialogCaller, issue, issue.RoomNo, cardNo);
    });
}

} // namespace doorlock

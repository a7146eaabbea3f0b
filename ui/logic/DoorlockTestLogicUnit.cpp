#include "ui/logic/DoorlockTestLogicUnit.h"

#include "cards/CardDeskUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "platform/ExceptionsUnit.h"

namespace doorlock {

namespace {
const char* const BoxFormat = "yyyy-mm-dd hh:nn:ss";

// The driver is checked before the lock is taken; the lock is released also when the driver
// raises an error.
template <class Operation>
auto OnDesk(TCardDesk& desk, Operation operation)
{
    if (!desk.Doorlock)
        throw Exception("No door-lock driver");
    decltype(operation(std::declval<TCardSession&>())) result{};
    desk.Serve([&](TCardSession& session) { result = operation(session); });
    return result;
}
} // namespace

TTestCardTimes InitialTestCardTimes(TDateTime now)
{
    return {FormatDateTime(BoxFormat, IncMinutes(now, -60)), FormatDateTime(BoxFormat, now + 2)};
}

void TestOpenPort(TCardDesk& desk)
{
    OnDesk(desk, [](TCardSession& session) { return session.Driver().OpenPort(); });
}

void TestClosePort(TCardDesk& desk)
{
    OnDesk(desk, [](TCardSession& session) { return session.Driver().ClosePort(); });
}

void TestBeep(TCardDesk& desk)
{
    OnDesk(desk, [](TCardSession& session) {
        session.Driver().Beep();
        return true;
    });
}

void TestEraseCard(TCardDesk& desk)
{
    OnDesk(desk, [](TCardSession& session) { return session.EraseCard(TFrontEnd::TestDialog); });
}

int64_t TestReadCard(TCardDesk& desk)
{
    return OnDesk(desk, [](TCardSession& session) { return session.ReadCard(TFrontEnd::TestDialog).CardNo; });
}

bool TestWriteCard(TCardDesk& desk, const TTestCardEntry& entry, int64_t& cardNo)
{
    if (!desk.Settings)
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
        return session.IssueCard(TFrontEnd::TestDialog, issue, issue.RoomNo, cardNo);
    });
}

} // namespace doorlock

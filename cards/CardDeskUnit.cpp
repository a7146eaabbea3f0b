#include "cards/CardDeskUnit.h"

#include "encoder/BaseDoorlockUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "platform/LogFileUnit.h"
#include "config/SysOptionUnit.h"

#include <exception>

namespace doorlock {

namespace {

using SteadyClock = std::chrono::steady_clock;

void Outcome(TLogFile* log, const TCardCaller& caller, const std::string& text)
{
    if (caller.WritesOutcome)
        WriteLog(log, caller.LinePrefix + text);
}

// Runs one driver operation the caller's way: either its error passes through, or it is
// logged and counts as a failure, for a caller that must answer all the same.
template <class Operation>
bool Guarded(const TCardCaller& caller, TLogFile* log, Operation operation)
{
    if (!caller.DriverErrorLine)
        return operation();
    try {
        return operation();
    } catch (const std::exception& error) {
        WriteLog(log, *caller.DriverErrorLine + error.what());
        return false;
    }
}

} // namespace

const TCardDeskTexts& CardDeskTexts()
{
    static const TCardDeskTexts texts{
        Utf8ToCp936("房间("),      Utf8ToCp936(")发卡成功"),
        Utf8ToCp936(")发卡失败"),  Utf8ToCp936("读卡成功，卡号为："),
        Utf8ToCp936("读卡失败"),   Utf8ToCp936("注销卡成功"),
        Utf8ToCp936("注销卡失败"),
    };
    return texts;
}

TCardDesk::TCardDesk(TBaseDoorlock* driver, TDoorlockRecordManager* records, const TSysOption* settings, TLogFile* log,
                     std::mutex& requestLock, TClock clock)
    : RequestLock(requestLock), Doorlock(driver), RecordManager(records), Settings(settings), LogFile(log),
      Clock(std::move(clock))
{
}

TCardDesk::TBusy::TBusy(TCardDesk& desk) : Desk(desk), Exceptions(std::uncaught_exceptions())
{
    if (Desk.serveObserver)
        Desk.serveObserver(true, true);
    // 0 means "none", so a first tick of 0 is stored as 1.
    const auto now = SteadyClock::now().time_since_epoch().count();
    Desk.busySince.store(now == 0 ? 1 : now);
}

TCardDesk::TBusy::~TBusy()
{
    Desk.busySince.store(0);
    if (Desk.serveObserver)
        Desk.serveObserver(false, !Failed && std::uncaught_exceptions() == Exceptions);
}

SteadyClock::duration TCardDesk::BusyFor() const
{
    const auto since = busySince.load();
    if (since == 0)
        return SteadyClock::duration::zero();
    return SteadyClock::now().time_since_epoch() - SteadyClock::duration(since);
}

bool TCardSession::IssueCard(const TCardCaller& caller, TCardIssue issue, const std::string& logRoom, int64_t& cardNo)
{
    const TCardIssueSettings settings = CardIssueSettingsFrom(Owner.Settings);
    if (caller.AppliesDelays) {
        // The start a little earlier and the end a little later, so that clocks that differ
        // between the front desk, this machine and the locks never shorten a stay.
        const int delayMinutes2 = Owner.Settings ? Owner.Settings->DelayMinutes2 : 0;
        issue.CheckInTime = IncMinutes(issue.CheckInTime, -int64_t{settings.DelayMinutes});
        issue.CheckOutTime = IncMinutes(issue.CheckOutTime, delayMinutes2);
    }
    const bool ok = Guarded(caller, Owner.LogFile, [&] {
        return doorlock::IssueCard(Owner.Doorlock, Owner.RecordManager, issue, settings, Owner.Clock, cardNo);
    });
    const TCardDeskTexts& texts = CardDeskTexts();
    Outcome(Owner.LogFile, caller, texts.RoomOpen + logRoom + (ok ? texts.RoomIssued : texts.RoomNotIssued));
    failed = failed || !ok;
    return ok;
}

TCardRead TCardSession::ReadCard(const TCardCaller& caller, bool withRecord)
{
    // The database is asked only at a site that keeps cards there.
    const TCardIssueSettings settings = CardIssueSettingsFrom(Owner.Settings);
    const bool useDatabase =
        withRecord && Owner.RecordManager && (settings.UseNativeDoorlockDb || settings.SaveDoorlockRecord);
    TCardRead read;
    read.Ok = Guarded(caller, Owner.LogFile, [&] {
        // A failed read leaves no number behind, whatever the driver did to its argument.
        int64_t cardNo = 0;
        if (!Owner.Doorlock || !Owner.Doorlock->ReadCard(cardNo))
            return false;
        read.CardNo = cardNo;
        read.RoomNo = Owner.Doorlock->RoomNoOfCardNo(cardNo);
        if (useDatabase)
            read.Record = Owner.RecordManager->FindIssueCardRecord(cardNo);
        return true;
    });
    if (!read.Ok) {
        read = TCardRead{};
        Outcome(Owner.LogFile, caller, CardDeskTexts().NotRead);
    } else {
        Outcome(Owner.LogFile, caller, CardDeskTexts().ReadLog + std::to_string(read.CardNo));
    }
    failed = failed || !read.Ok;
    return read;
}

bool TCardSession::EraseCard(const TCardCaller& caller)
{
    const bool ok = Guarded(caller, Owner.LogFile, [&] { return Owner.Doorlock && Owner.Doorlock->EraseCard(); });
    Outcome(Owner.LogFile, caller, ok ? CardDeskTexts().Erased : CardDeskTexts().NotErased);
    failed = failed || !ok;
    return ok;
}

TBaseDoorlock& TCardSession::Driver()
{
    if (!Owner.Doorlock)
        throw Exception("No door-lock driver");
    return *Owner.Doorlock;
}

TLogFile* TCardSession::Log() const
{
    return Owner.LogFile;
}

} // namespace doorlock

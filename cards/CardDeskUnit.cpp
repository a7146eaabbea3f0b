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

// The lines of one front end: the XML requests' have no prefix, the FIAS link's begin "FIAS ".
std::string Prefix(TFrontEnd frontEnd)
{
    return frontEnd == TFrontEnd::Fias ? CardDeskTexts().FiasPrefix : std::string();
}

void Outcome(TLogFile* log, TFrontEnd frontEnd, const std::string& text)
{
    if (frontEnd != TFrontEnd::TestDialog)
        WriteLog(log, Prefix(frontEnd) + text);
}

// Runs one driver operation the front end's way: a FIAS record must get its answer, so an
// error there is logged and counts as a failure; everyone else sees the error itself.
template <class Operation>
bool Guarded(TFrontEnd frontEnd, TLogFile* log, Operation operation)
{
    if (frontEnd != TFrontEnd::Fias)
        return operation();
    try {
        return operation();
    } catch (const std::exception& error) {
        WriteLog(log, CardDeskTexts().FiasEncoderError + error.what());
        return false;
    }
}

} // namespace

const TCardDeskTexts& CardDeskTexts()
{
    static const TCardDeskTexts texts{
        Utf8ToCp936("收到消息: "),      Utf8ToCp936("执行操作->"),
        Utf8ToCp936("完成一次操作"),    Utf8ToCp936("房间("),
        Utf8ToCp936(")发卡成功"),       Utf8ToCp936(")发卡失败"),
        Utf8ToCp936("发卡成功"),        Utf8ToCp936("发卡失败"),
        Utf8ToCp936("读卡成功"),        Utf8ToCp936("读卡成功，卡号为："),
        Utf8ToCp936("读卡失败"),        Utf8ToCp936("注销卡成功"),
        Utf8ToCp936("注销卡失败"),      "FIAS ",
        Utf8ToCp936("FIAS 拒绝请求: "), Utf8ToCp936("FIAS 发卡器错误: "),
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

bool TCardDesk::AcceptsRoomNo(const std::string& roomNo) const
{
    return Doorlock && Doorlock->AcceptsRoomNo(roomNo);
}

bool TCardSession::IssueCard(TFrontEnd frontEnd, TCardIssue issue, const std::string& logRoom, int64_t& cardNo)
{
    const TCardIssueSettings settings = CardIssueSettingsFrom(Desk.Settings);
    if (frontEnd != TFrontEnd::TestDialog) {
        // The start a little earlier and the end a little later, so that clocks that differ
        // between the front desk, this machine and the locks never shorten a stay.
        const int delayMinutes2 = Desk.Settings ? Desk.Settings->DelayMinutes2 : 0;
        issue.CheckInTime = IncMinutes(issue.CheckInTime, -int64_t{settings.DelayMinutes});
        issue.CheckOutTime = IncMinutes(issue.CheckOutTime, delayMinutes2);
    }
    const bool ok = Guarded(frontEnd, Desk.LogFile, [&] {
        return doorlock::IssueCard(Desk.Doorlock, Desk.RecordManager, issue, settings, Desk.Clock, cardNo);
    });
    const TCardDeskTexts& texts = CardDeskTexts();
    Outcome(Desk.LogFile, frontEnd, texts.RoomOpen + logRoom + (ok ? texts.RoomIssued : texts.RoomNotIssued));
    failed = failed || !ok;
    return ok;
}

TCardRead TCardSession::ReadCard(TFrontEnd frontEnd, bool withRecord)
{
    // The database is asked only at a site that keeps cards there.
    const TCardIssueSettings settings = CardIssueSettingsFrom(Desk.Settings);
    const bool useDatabase =
        withRecord && Desk.RecordManager && (settings.UseNativeDoorlockDb || settings.SaveDoorlockRecord);
    TCardRead read;
    read.Ok = Guarded(frontEnd, Desk.LogFile, [&] {
        // A failed read leaves no number behind, whatever the driver did to its argument.
        int64_t cardNo = 0;
        if (!Desk.Doorlock || !Desk.Doorlock->ReadCard(cardNo))
            return false;
        read.CardNo = cardNo;
        read.RoomNo = Desk.Doorlock->RoomNoOfCardNo(cardNo);
        if (useDatabase)
            read.Record = Desk.RecordManager->FindIssueCardRecord(cardNo);
        return true;
    });
    if (!read.Ok) {
        read = TCardRead{};
        Outcome(Desk.LogFile, frontEnd, CardDeskTexts().NotRead);
    } else {
        Outcome(Desk.LogFile, frontEnd, CardDeskTexts().ReadLog + std::to_string(read.CardNo));
    }
    failed = failed || !read.Ok;
    return read;
}

bool TCardSession::EraseCard(TFrontEnd frontEnd)
{
    const bool ok = Guarded(frontEnd, Desk.LogFile, [&] { return Desk.Doorlock && Desk.Doorlock->EraseCard(); });
    Outcome(Desk.LogFile, frontEnd, ok ? CardDeskTexts().Erased : CardDeskTexts().NotErased);
    failed = failed || !ok;
    return ok;
}

TBaseDoorlock& TCardSession::Driver()
{
    if (!Desk.Doorlock)
        throw Exception("No door-lock driver");
    return *Desk.Doorlock;
}

TLogFile* TCardSession::Log() const
{
    return Desk.LogFile;
}

} // namespace doorlock

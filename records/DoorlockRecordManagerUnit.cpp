#include "records/DoorlockRecordManagerUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/LogFileUnit.h"
#include "records/StoredDateTimeUnit.h"

namespace doorlock {

TDoorlockRecordManager::TDoorlockRecordManager(std::unique_ptr<TRecordStore> store, TLogFile* log)
    : Log(log), Store(std::move(store))
{
}

// The store closes its statement and then its connection; neither can throw.
TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::Open()
{
    Guarded([this] { Store->Connect(); });
}

TSpoolState TDoorlockRecordManager::SpoolState() const noexcept
{
    return Store->SpoolState();
}

template <class Body>
bool TDoorlockRecordManager::Guarded(Body body, std::string* error) noexcept
{
    std::string message;
    try {
        body();
        Store->EndOperation(false);
        return true;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    Store->EndOperation(true);
    try {
        const std::string line = Utf8ToCp936(message);
        if (error)
            *error = line;
        WriteLog(Log, line);
    } catch (...) {
        // The log absorbs its own failures; only memory can fail here, and the entry is lost.
    }
    return false;
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo)
{
    return ReadLastCheckInTime(RoomNo, nullptr);
}

std::optional<TDateTime> TDoorlockRecordManager::LastCheckInTimeForCopy(const std::string& RoomNo)
{
    bool unreachable = false;
    const TDateTime time = ReadLastCheckInTime(RoomNo, &unreachable);
    if (!unreachable)
        return time;
    WriteLog(Log, Utf8ToCp936("共享数据库无法连接, 房间的入住时间未知, 不制作复制卡: ") + RoomNo);
    return std::nullopt;
}

TDateTime TDoorlockRecordManager::ReadLastCheckInTime(const std::string& RoomNo, bool* unreachable)
{
    TDateTime result = 0;
    Guarded([&] {
        try {
            // NULL and the empty text mean no time is known.
            const std::string value = Store->ReadLastCheckInTime(Cp936ToUtf8(RoomNo));
            if (value.empty())
                return;
            if (!ParseStoredDateTime(value, result)) {
                result = 0;
                throw EDatabaseError("'" + value + "' is not a valid date and time");
            }
        } catch (const EDatabaseUnreachable&) {
            if (unreachable)
                *unreachable = true;
            throw;
        }
    });
    return result;
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime)
{
    int64_t changed = 0;
    const bool ok = Guarded(
        [&] { changed = Store->UpdateLastCheckInTime(Cp936ToUtf8(RoomNo), FormatStoredDateTime(LastCheckInTime)); });
    if (ok && changed == 0)
        AddRoom(RoomNo, LastCheckInTime);
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime)
{
    Guarded([&] {
        Store->AddRoom(Cp936ToUtf8(RoomNo), FormatStoredDateTime(LastCheckInTime));
        static const std::string newRoom = Utf8ToCp936("新建房间");
        WriteLog(Log, newRoom + RoomNo);
    });
}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                                const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                                                TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                                                const std::string& GuestName, TDateTime OpratingTime)
{
    Guarded([&] {
        TIssueCardRecordValues record;
        record.RegisterId = Cp936ToUtf8(RegisterId);
        record.CardNo = Cp936ToUtf8(CardNo);
        record.RoomNo = Cp936ToUtf8(RoomNo);
        record.CardType = CardType;
        record.LastCheckInTime = FormatStoredDateTime(LastCheckInTime);
        record.CheckInTime = FormatStoredDateTime(CheckInTime);
        record.CheckOutTime = FormatStoredDateTime(CheckOutTime);
        record.IsCopy = IsCopy;
        record.GuestName = Cp936ToUtf8(GuestName);
        record.OpratingTime = FormatStoredDateTime(OpratingTime);
        Store->AddIssueCardRecord(record);
    });
}

namespace {

TRecordFilter StoreFilter(const TRecordQuery& query)
{
    TRecordFilter filter;
    filter.RoomPrefix = Cp936ToUtf8(query.RoomPrefix);
    if (query.HasFrom)
        filter.From = FormatStoredDateTime(query.From);
    // The end of 9999-12-31 is in year 10000, whose five-digit text sorts before every
    // stored time: no stored time reaches it, so there is no bound at all.
    if (query.HasTo && DecodeDateTime(query.To).Year <= 9999)
        filter.To = FormatStoredDateTime(query.To);
    filter.GuestText = Cp936ToUtf8(query.GuestText);
    return filter;
}

// A time that is missing or unreadable is shown as not known rather than failing the page.
TDateTime ReadTime(const std::string& text)
{
    TDateTime value = 0;
    return ParseStoredDateTime(text, value) ? value : 0;
}

TIssueCardRecord ProgramRecord(const TIssueCardRecordRow& row)
{
    TIssueCardRecord record;
    record.Id = row.Id;
    record.RegisterId = Utf8ToCp936(row.RegisterId);
    record.CardNo = Utf8ToCp936(row.CardNo);
    record.RoomNo = Utf8ToCp936(row.RoomNo);
    record.CardType = row.CardType;
    record.LastCheckInTime = ReadTime(row.LastCheckInTime);
    record.CheckInTime = ReadTime(row.CheckInTime);
    record.CheckOutTime = ReadTime(row.CheckOutTime);
    record.IsCopy = row.IsCopy;
    record.GuestName = Utf8ToCp936(row.GuestName);
    record.OpratingTime = ReadTime(row.OpratingTime);
    return record;
}

} // namespace

std::optional<TIssueCardRecord> TDoorlockRecordManager::FindIssueCardRecord(int64_t cardNo)
{
    if (cardNo <= 0)
        return std::nullopt;
    std::optional<TIssueCardRecord> record;
    if (!Guarded([&] {
            if (const auto row = Store->FindIssueCardRecord(std::to_string(cardNo)))
                record = ProgramRecord(*row);
        }))
        return std::nullopt;
    return record;
}

TRecordPage TDoorlockRecordManager::QueryIssueCardRecords(const TRecordQuery& query, const TRecordPosition* after,
                                                          int limit)
{
    TRecordPage page;
    page.Ok = Guarded(
        [&] {
            const std::vector<TIssueCardRecordRow> rows =
                Store->QueryIssueCardRecords(StoreFilter(query), after, limit);
            page.Records.reserve(rows.size());
            for (const TIssueCardRecordRow& row : rows)
                page.Records.push_back(ProgramRecord(row));
            if (!rows.empty()) {
                page.Next.OpratingTime = rows.back().OpratingTime;
                page.Next.Id = rows.back().Id;
            }
        },
        &page.Error);
    if (!page.Ok)
        page.Records.clear();
    return page;
}

int64_t TDoorlockRecordManager::CountIssueCardRecords(const TRecordQuery& query, std::string* error)
{
    int64_t count = -1;
    if (!Guarded([&] { count = Store->CountIssueCardRecords(StoreFilter(query)); }, error))
        return -1;
    return count;
}

int64_t TDoorlockRecordManager::DeleteIssueCardRecordsBefore(TDateTime time, int limit)
{
    int64_t deleted = -1;
    if (!Guarded([&] { deleted = Store->DeleteIssueCardRecordsBefore(FormatStoredDateTime(time), limit); }))
        return -1;
    return deleted;
}

} // namespace doorlock

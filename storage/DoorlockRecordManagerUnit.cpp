/*
 * Runs the card database's operations against one store, SQLite or PostgreSQL, made at first use
 * and kept from then on. Each operation passes its work to Guarded, which ends the operation on
 * the store and turns an exception into a log line. On the way in, CP936 texts become UTF-8 and
 * times become their stored text form.
 */
#include "DoorlockRecordManagerUnit.h"

#include "CodePageUnit.h"
#include "LogFileUnit.h"
#include "PgRecordStoreUnit.h"
#include "SqliteRecordStoreUnit.h"
#include "StoredDateTimeUnit.h"

namespace doorlock {

std::unique_ptr<TDoorlockRecordManager> DoorlockRecordManager;

TDoorlockRecordManager::TDoorlockRecordManager(std::string databaseFileName, TLogFile* log, std::string databaseUrl)
    : DatabaseFileName(std::move(databaseFileName)), DatabaseUrl(std::move(databaseUrl)), Log(log)
{
}

// The store closes its statement and then its connection; neither can throw.
TDoorlockRecordManager::~TDoorlockRecordManager() = default;

TRecordStore& TDoorlockRecordManager::GetStore()
{
    // DatabaseUrl decides once which store is made. The raw pointer is taken before the move and
    // does not own the store.
    if (!Store) {
        if (DatabaseUrl.empty()) {
            auto store = std::make_unique<TSqliteRecordStore>(DatabaseFileName, BusyTimeoutMs);
            SqliteStore = store.get();
            Store = std::move(store);
        } else {
            auto store = std::make_unique<TPgRecordStore>(DatabaseUrl, DatabaseWaitMs);
            PgStore = store.get();
            Store = std::move(store);
        }
    }
    return *Store;
}

sqlite3* TDoorlockRecordManager::ConnectionHandle() const
{
    return SqliteStore ? SqliteStore->Handle() : nullptr;
}

pg_conn* TDoorlockRecordManager::PgConnectionHandle() const
{
    return PgStore ? PgStore->Handle() : nullptr;
}

void TDoorlockRecordManager::Open()
{
    // A failed Connect leaves the store object in place, and later operations go on with it.
    Guarded([this] { GetStore().Connect(); });
}

template <class Body>
bool TDoorlockRecordManager::Guarded(Body body) noexcept
{
    std::string message;
    try {
        body();
        // Inside the try, so a failure to finish counts as a failed operation. Store is still null
        // if making it threw.
        if (Store)
            Store->EndOperation(false);
        return true;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    // This stands outside the try blocks of a noexcept function, so an exception from it would end
    // the process.
    if (Store)
        Store->EndOperation(true);
    try {
        WriteLog(Log, Utf8ToCp936(message));
    } catch (...) {
        // The log absorbs its own failures; only memory can fail here, and the entry is lost.
    }
    return false;
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo)
{
    TDateTime result = 0;
    Guarded([&] {
        // NULL and the empty text mean no time is known.
        const std::string value = GetStore().ReadLastCheckInTime(Cp936ToUtf8(RoomNo));
        // Leaving the body here counts as success: nothing is logged and the result stays 0.
        if (value.empty())
            return;
        if (!ParseStoredDateTime(value, result)) {
            // Reset so that the caller gets 0 whatever the parse left behind; the throw makes
            // Guarded log the failure.
            result = 0;
            throw EDatabaseError("'" + value + "' is not a valid date and time");
        }
    });
    return result;
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime)
{
    int64_t changed = 0;
    const bool ok = Guarded([&] {
        changed = GetStore().UpdateLastCheckInTime(Cp936ToUtf8(RoomNo), FormatStoredDateTime(LastCheckInTime));
    });
    // No row changed means the room is not in the table yet, so it is added. After a failed update
    // changed is 0 as well, and ok keeps that from adding a row.
    if (ok && changed == 0)
        AddRoom(RoomNo, LastCheckInTime);
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime)
{
    Guarded([&] {
        // An insert that throws skips the log line below.
        GetStore().AddRoom(Cp936ToUtf8(RoomNo), FormatStoredDateTime(LastCheckInTime));
        static const std::string newRoom = Utf8ToCp936("新建房间");
        WriteLog(Log, newRoom + RoomNo);
    });
}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                                const std::string& RoomNo, int32_t CardType,
                                                TDateTime LastCheckInTime, TDateTime CheckInTime,
                                                TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                                                TDateTime OpratingTime)
{
    // The conversions run inside Guarded too, so an exception from one is logged and no record is
    // written.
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
        GetStore().AddIssueCardRecord(record);
    });
}

} // namespace doorlock

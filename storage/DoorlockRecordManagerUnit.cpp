#include "DoorlockRecordManagerUnit.h"

#include "CodePageUnit.h"
#include "ExceptionsUnit.h"
#include "LogFileUnit.h"

#include <sqlite3.h>

#include <cctype>

namespace doorlock {

std::unique_ptr<TDoorlockRecordManager> DoorlockRecordManager;

namespace {

// A failure inside the manager; its text (UTF-8, as SQLite gives it) is what gets logged.
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// Date-times are stored as SQLite date-time text in local time, to the millisecond.
const char* const DateTimeFormat = "yyyy-mm-dd hh:nn:ss.zzz";

// Reads "YYYY-MM-DD", optionally followed by " HH:MM" (or "T" as SQLite allows), ":SS" and
// ".SSS". Returns false for anything else or for a day or time that does not exist.
bool ParseStoredDateTime(const std::string& text, TDateTime& result)
{
    static const std::string full = "0000-00-00 00:00:00.000";
    // The lengths at which a stored value may end: date, minutes, seconds, milliseconds.
    if (text.size() != 10 && text.size() != 16 && text.size() != 19 && text.size() != 23)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool ok = full[i] == '0' ? std::isdigit(c) != 0 : (c == full[i] || (i == 10 && c == 'T'));
        if (!ok)
            return false;
    }
    const auto number = [&text](size_t pos, size_t length) {
        return length == 0 || pos >= text.size() ? 0 : std::stoi(text.substr(pos, length));
    };
    TDateTimeParts p;
    p.Year = number(0, 4);
    p.Month = number(5, 2);
    p.Day = number(8, 2);
    p.Hour = number(11, 2);
    p.Minute = number(14, 2);
    p.Second = number(17, 2);
    p.MilliSecond = number(20, 3);
    if (!IsValidDate(p.Year, p.Month, p.Day) || !IsValidTime(p.Hour, p.Minute, p.Second, p.MilliSecond))
        return false;
    result = EncodeDateTime(p);
    return true;
}

} // namespace

void TDoorlockRecordManager::TConnectionCloser::operator()(sqlite3* db) const noexcept
{
    // close_v2 also copes with a statement that is somehow still alive.
    sqlite3_close_v2(db);
}

void TDoorlockRecordManager::TQueryCloser::operator()(sqlite3_stmt* stmt) const noexcept
{
    sqlite3_finalize(stmt);
}

TDoorlockRecordManager::TDoorlockRecordManager(std::string databaseFileName, TLogFile* log)
    : DatabaseFileName(std::move(databaseFileName)), Log(log)
{
}

// The members close the query and then the connection; neither can throw.
TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::Open()
{
    Guarded([this] { OpenConnection(); });
}

void TDoorlockRecordManager::OpenConnection()
{
    if (Connection)
        return;
    sqlite3* raw = nullptr;
    // No SQLITE_OPEN_CREATE: a missing file is a failure, never a new empty database.
    // FULLMUTEX: the connection is used from the request threads and the main thread.
    const int rc =
        sqlite3_open_v2(DatabaseFileName.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    std::unique_ptr<sqlite3, TConnectionCloser> db(raw);
    if (rc != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
        throw EDatabaseError(message + ": " + DatabaseFileName);
    }
    sqlite3_busy_timeout(db.get(), BusyTimeoutMs);
    // Opening reads nothing, so a file that is not a database would only show at first use;
    // reading the schema version finds it now. synchronous=FULL makes every commit reach the
    // disk before the operation returns, so a crash or power loss keeps it.
    char* error = nullptr;
    if (sqlite3_exec(db.get(), "PRAGMA schema_version; PRAGMA synchronous=FULL;", nullptr, nullptr, &error) !=
        SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errmsg(db.get());
        sqlite3_free(error);
        throw EDatabaseError(message + ": " + DatabaseFileName);
    }
    Connection = std::move(db);
}

void TDoorlockRecordManager::SetQuery(const char* sql)
{
    CloseQuery();
    OpenConnection();
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(Connection.get(), sql, -1, &stmt, nullptr);
    Query.reset(stmt);
    if (rc != SQLITE_OK)
        throw EDatabaseError(sqlite3_errmsg(Connection.get()));
}

namespace {

int ParameterIndex(sqlite3_stmt* stmt, const char* name)
{
    const int index = sqlite3_bind_parameter_index(stmt, name);
    if (index == 0)
        throw EDatabaseError(std::string("no such parameter: ") + name);
    return index;
}

void CheckBind(sqlite3_stmt* stmt, int rc)
{
    if (rc != SQLITE_OK)
        throw EDatabaseError(sqlite3_errmsg(sqlite3_db_handle(stmt)));
}

} // namespace

void TDoorlockRecordManager::BindText(const char* name, const std::string& cp936)
{
    const std::string utf8 = Cp936ToUtf8(cp936);
    // data() is never null, so the empty text is bound as empty text, not as NULL.
    CheckBind(Query.get(), sqlite3_bind_text(Query.get(), ParameterIndex(Query.get(), name), utf8.data(),
                                             static_cast<int>(utf8.size()), SQLITE_TRANSIENT));
}

void TDoorlockRecordManager::BindInteger(const char* name, int32_t value)
{
    CheckBind(Query.get(), sqlite3_bind_int(Query.get(), ParameterIndex(Query.get(), name), value));
}

void TDoorlockRecordManager::BindDateTime(const char* name, TDateTime value)
{
    const std::string text = FormatDateTime(DateTimeFormat, value);
    CheckBind(Query.get(), sqlite3_bind_text(Query.get(), ParameterIndex(Query.get(), name), text.data(),
                                             static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

bool TDoorlockRecordManager::Step()
{
    const int rc = sqlite3_step(Query.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw EDatabaseError(sqlite3_errmsg(Connection.get()));
}

void TDoorlockRecordManager::CloseQuery() noexcept
{
    Query.reset();
}

template <class Body>
bool TDoorlockRecordManager::Guarded(Body body) noexcept
{
    std::string message;
    try {
        body();
        CloseQuery();
        return true;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    // A statement left half-run would keep a read transaction open; let go of it now.
    CloseQuery();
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
        SetQuery("select LastCheckInTime from T_Room where RoomNo=:RoomNo");
        BindText(":RoomNo", RoomNo);
        // Only the first row counts; NULL and the empty text mean no time is known.
        if (!Step() || sqlite3_column_type(Query.get(), 0) == SQLITE_NULL)
            return;
        const unsigned char* text = sqlite3_column_text(Query.get(), 0);
        const std::string value(text ? reinterpret_cast<const char*>(text) : "",
                                static_cast<size_t>(sqlite3_column_bytes(Query.get(), 0)));
        if (value.empty())
            return;
        if (!ParseStoredDateTime(value, result))
            throw EDatabaseError("'" + value + "' is not a valid date and time");
    });
    return result;
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime)
{
    int changed = 0;
    const bool ok = Guarded([&] {
        SetQuery("update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
        BindDateTime(":LastCheckInTime", LastCheckInTime);
        BindText(":RoomNo", RoomNo);
        Step();
        changed = sqlite3_changes(Connection.get());
    });
    if (ok && changed == 0)
        AddRoom(RoomNo, LastCheckInTime);
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime)
{
    Guarded([&] {
        SetQuery("insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
        BindText(":RoomNo", RoomNo);
        BindDateTime(":LastCheckInTime", LastCheckInTime);
        Step();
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
    Guarded([&] {
        SetQuery("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                 "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\r\n"
                 " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
                 ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
        BindText(":RegisterId", RegisterId);
        BindText(":CardNo", CardNo);
        BindText(":RoomNo", RoomNo);
        BindInteger(":CardType", CardType);
        BindDateTime(":LastCheckInTime", LastCheckInTime);
        BindDateTime(":CheckInTime", CheckInTime);
        BindDateTime(":CheckOutTime", CheckOutTime);
        BindInteger(":IsCopy", IsCopy ? 1 : 0);
        BindText(":GuestName", GuestName);
        BindDateTime(":OpratingTime", OpratingTime);
        Step();
    });
}

} // namespace doorlock

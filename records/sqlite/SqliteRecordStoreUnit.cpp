#include "records/sqlite/SqliteRecordStoreUnit.h"

#include <sqlite3.h>

namespace doorlock {

void TSqliteRecordStore::TConnectionCloser::operator()(sqlite3* db) const noexcept
{
    // close_v2 also copes with a statement that is somehow still alive.
    sqlite3_close_v2(db);
}

void TSqliteRecordStore::TQueryCloser::operator()(sqlite3_stmt* stmt) const noexcept
{
    sqlite3_finalize(stmt);
}

TSqliteRecordStore::TSqliteRecordStore(std::string fileName, int busyTimeoutMs)
    : FileName(std::move(fileName)), BusyTimeoutMs(busyTimeoutMs)
{
}

void TSqliteRecordStore::Connect()
{
    if (Connection)
        return;
    sqlite3* raw = nullptr;
    // No SQLITE_OPEN_CREATE: a missing file is a failure, never a new empty database.
    // FULLMUTEX: the connection is used from the request threads and the main thread.
    const int rc = sqlite3_open_v2(FileName.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    std::unique_ptr<sqlite3, TConnectionCloser> db(raw);
    if (rc != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
        throw EDatabaseError(message + ": " + FileName);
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
        throw EDatabaseError(message + ": " + FileName);
    }
    Connection = std::move(db);
}

void TSqliteRecordStore::SetQuery(const char* sql)
{
    Query.reset();
    Connect();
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

void TSqliteRecordStore::BindText(const char* name, const std::string& utf8)
{
    // data() is never null, so the empty text is bound as empty text, not as NULL.
    CheckBind(Query.get(), sqlite3_bind_text(Query.get(), ParameterIndex(Query.get(), name), utf8.data(),
                                             static_cast<int>(utf8.size()), SQLITE_TRANSIENT));
}

void TSqliteRecordStore::BindInteger(const char* name, int64_t value)
{
    CheckBind(Query.get(), sqlite3_bind_int64(Query.get(), ParameterIndex(Query.get(), name), value));
}

std::string TSqliteRecordStore::ColumnText(int column) const
{
    const unsigned char* text = sqlite3_column_text(Query.get(), column);
    return std::string(text ? reinterpret_cast<const char*>(text) : "",
                       text ? static_cast<size_t>(sqlite3_column_bytes(Query.get(), column)) : 0);
}

namespace {

// The first text after every text that begins with the prefix, byte by byte; empty when
// there is none (a prefix of 0xFF bytes only). A range on it finds a prefix without LIKE,
// whose wildcards and case folding would have to be escaped, and uses the index.
std::string PrefixEnd(std::string prefix)
{
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF)
        prefix.pop_back();
    if (!prefix.empty())
        prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

} // namespace

std::string TSqliteRecordStore::FilterSql(const TRecordFilter& filter)
{
    std::string sql = " where OpratingTime is not null";
    if (!filter.RoomPrefix.empty()) {
        sql += " and RoomNo>=:RoomFrom";
        if (!PrefixEnd(filter.RoomPrefix).empty())
            sql += " and RoomNo<:RoomTo";
    }
    if (!filter.From.empty())
        sql += " and OpratingTime>=:From";
    if (!filter.To.empty())
        sql += " and OpratingTime<:To";
    if (!filter.GuestText.empty())
        sql += " and instr(GuestName, :GuestText)>0";
    return sql;
}

void TSqliteRecordStore::BindFilter(const TRecordFilter& filter)
{
    if (!filter.RoomPrefix.empty()) {
        BindText(":RoomFrom", filter.RoomPrefix);
        const std::string end = PrefixEnd(filter.RoomPrefix);
        if (!end.empty())
            BindText(":RoomTo", end);
    }
    if (!filter.From.empty())
        BindText(":From", filter.From);
    if (!filter.To.empty())
        BindText(":To", filter.To);
    if (!filter.GuestText.empty())
        BindText(":GuestText", filter.GuestText);
}

bool TSqliteRecordStore::Step()
{
    const int rc = sqlite3_step(Query.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw EDatabaseError(sqlite3_errmsg(Connection.get()));
}

void TSqliteRecordStore::EndOperation(bool) noexcept
{
    // A statement left half-run would keep a read transaction open; let go of it now.
    Query.reset();
}

std::string TSqliteRecordStore::ReadLastCheckInTime(const std::string& roomNo)
{
    SetQuery("select LastCheckInTime from T_Room where RoomNo=:RoomNo");
    BindText(":RoomNo", roomNo);
    // Only the first row counts.
    if (!Step() || sqlite3_column_type(Query.get(), 0) == SQLITE_NULL)
        return {};
    const unsigned char* text = sqlite3_column_text(Query.get(), 0);
    return std::string(text ? reinterpret_cast<const char*>(text) : "",
                       static_cast<size_t>(sqlite3_column_bytes(Query.get(), 0)));
}

int64_t TSqliteRecordStore::UpdateLastCheckInTime(const std::string& roomNo, const std::string& time)
{
    SetQuery("update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
    BindText(":LastCheckInTime", time);
    BindText(":RoomNo", roomNo);
    Step();
    return sqlite3_changes(Connection.get());
}

void TSqliteRecordStore::AddRoom(const std::string& roomNo, const std::string& time)
{
    // The table's key replaces a row already there (see Client.sql).
    SetQuery("insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
    BindText(":RoomNo", roomNo);
    BindText(":LastCheckInTime", time);
    Step();
}

void TSqliteRecordStore::AddIssueCardRecord(const TIssueCardRecordValues& r)
{
    SetQuery("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
             "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\r\n"
             " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
             ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
    BindText(":RegisterId", r.RegisterId);
    BindText(":CardNo", r.CardNo);
    BindText(":RoomNo", r.RoomNo);
    BindInteger(":CardType", r.CardType);
    BindText(":LastCheckInTime", r.LastCheckInTime);
    BindText(":CheckInTime", r.CheckInTime);
    BindText(":CheckOutTime", r.CheckOutTime);
    BindInteger(":IsCopy", r.IsCopy ? 1 : 0);
    BindText(":GuestName", r.GuestName);
    BindText(":OpratingTime", r.OpratingTime);
    Step();
}

std::vector<TIssueCardRecordRow> TSqliteRecordStore::QueryIssueCardRecords(const TRecordFilter& filter,
                                                                           const TRecordPosition* after, int limit)
{
    std::string sql = "select rowid, RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                      "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord" +
                      FilterSql(filter);
    if (after)
        sql += " and (OpratingTime, rowid)<(:AfterTime, :AfterId)";
    sql += " order by OpratingTime desc, rowid desc limit :Limit";
    SetQuery(sql.c_str());
    BindFilter(filter);
    if (after) {
        BindText(":AfterTime", after->OpratingTime);
        BindInteger(":AfterId", after->Id);
    }
    BindInteger(":Limit", limit);
    std::vector<TIssueCardRecordRow> rows;
    while (Step())
        rows.push_back(RecordRow());
    return rows;
}

TIssueCardRecordRow TSqliteRecordStore::RecordRow() const
{
    TIssueCardRecordRow row;
    row.Id = sqlite3_column_int64(Query.get(), 0);
    row.RegisterId = ColumnText(1);
    row.CardNo = ColumnText(2);
    row.RoomNo = ColumnText(3);
    row.CardType = sqlite3_column_int(Query.get(), 4);
    row.LastCheckInTime = ColumnText(5);
    row.CheckInTime = ColumnText(6);
    row.CheckOutTime = ColumnText(7);
    row.IsCopy = sqlite3_column_int(Query.get(), 8) != 0;
    row.GuestName = ColumnText(9);
    row.OpratingTime = ColumnText(10);
    return row;
}

std::optional<TIssueCardRecordRow> TSqliteRecordStore::FindIssueCardRecord(const std::string& cardNo)
{
    // NULL sorts last in descending order, so a record with an operating time comes first.
    SetQuery("select rowid, RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
             "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord where CardNo=:CardNo "
             "order by OpratingTime desc, rowid desc limit 1");
    BindText(":CardNo", cardNo);
    if (!Step())
        return std::nullopt;
    return RecordRow();
}

int64_t TSqliteRecordStore::CountIssueCardRecords(const TRecordFilter& filter)
{
    SetQuery(("select count(*) from T_IssueCardRecord" + FilterSql(filter)).c_str());
    BindFilter(filter);
    return Step() ? sqlite3_column_int64(Query.get(), 0) : 0;
}

int64_t TSqliteRecordStore::DeleteIssueCardRecordsBefore(const std::string& time, int limit)
{
    // The empty text (no time known) sorts first but is no time at all: kept, as PostgreSQL
    // keeps its NULL.
    SetQuery("delete from T_IssueCardRecord where rowid in "
             "(select rowid from T_IssueCardRecord where OpratingTime<:Time and OpratingTime<>'' limit :Limit)");
    BindText(":Time", time);
    BindInteger(":Limit", limit);
    Step();
    return sqlite3_changes(Connection.get());
}

} // namespace doorlock

#include "records/postgres/PgRecordStoreUnit.h"
#include "platform/PosixUnit.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace doorlock {

namespace {

using Clock = std::chrono::steady_clock;

// Whether the server has sent something (or closed the connection).
bool HasPendingInput(PGconn* connection)
{
    pollfd fd{PQsocket(connection), POLLIN, 0};
    return fd.fd >= 0 && ::poll(&fd, 1, 0) > 0;
}

} // namespace

const char* const PgSchemaUpgradeSql =
    "alter table T_Room add column if not exists SpoolKey text; "
    "alter table T_IssueCardRecord add column if not exists SpoolKey text; "
    "create unique index if not exists T_IssueCardRecord_SpoolKey on T_IssueCardRecord (SpoolKey)";

TPgRecordStore::TPgRecordStore(std::string conninfo, int waitMs) : Conninfo(std::move(conninfo)), WaitMs(waitMs) {}

void TPgRecordStore::SetHostAddress(std::string hostaddr)
{
    HostAddress = std::move(hostaddr);
}

void TPgRecordStore::Close() noexcept
{
    Connection.reset();
    InTransaction = false;
}

void TPgRecordStore::Connect()
{
    if (InTransaction) {
        // What the transaction did lives only on its own connection.
        if (!Connection || PQstatus(Connection.get()) != CONNECTION_OK)
            throw EDatabaseUnreachable("the connection to the database server was lost inside a transaction");
        return;
    }
    if (Connection) {
        // An idle connection has nothing to read unless its server is going away (a restart,
        // an administrator's command): opening a new one now lets the statement succeed.
        if (!HasPendingInput(Connection.get()) && PQstatus(Connection.get()) == CONNECTION_OK)
            return;
        Connection.reset();
    }
    TPgConnection connection = PgConnect(Conninfo, WaitMs, HostAddress);
    // Non-blocking, so that sending and waiting for the answer both keep to the deadline.
    if (PQsetnonblocking(connection.get(), 1) != 0)
        throw EDatabaseError(PgOneLine(PQerrorMessage(connection.get())));
    Connection = std::move(connection);
    Abandoned = false;
}

TPgResult TPgRecordStore::Run(const char* sql, const std::vector<std::string>& values)
{
    Connect();
    PGconn* const connection = Connection.get();
    std::vector<const char*> data;
    std::vector<int> lengths, formats;
    for (const std::string& value : values) {
        data.push_back(value.c_str());
        lengths.push_back(static_cast<int>(value.size()));
        formats.push_back(0);
    }
    if (PQsendQueryParams(connection, sql, static_cast<int>(values.size()), nullptr, data.data(), lengths.data(),
                          formats.data(), 0) == 0)
        throw EDatabaseUnreachable(PgOneLine(PQerrorMessage(connection)));

    // The server cancels the statement itself after WaitMs; the margin lets its own message
    // arrive first, and the deadline covers a server that cannot answer at all.
    const auto deadline = Clock::now() + std::chrono::milliseconds(WaitMs + 500);
    const auto waitFor = [&](short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd{PQsocket(connection), events, 0};
        const int rc = left > 0 ? PollRetrying(&fd, 1, static_cast<int>(left)) : -1;
        if (rc <= 0) {
            Abandoned = true;
            throw EDatabaseUnreachable("no answer from the database server within " + std::to_string(WaitMs + 500) +
                                       " ms");
        }
    };
    for (;;) {
        const int flushed = PQflush(connection);
        if (flushed == 0)
            break;
        if (flushed < 0)
            throw EDatabaseUnreachable(PgOneLine(PQerrorMessage(connection)));
        waitFor(POLLIN | POLLOUT);
        if (PQconsumeInput(connection) == 0)
            throw EDatabaseUnreachable(PgOneLine(PQerrorMessage(connection)));
    }
    while (PQisBusy(connection)) {
        waitFor(POLLIN);
        if (PQconsumeInput(connection) == 0)
            throw EDatabaseUnreachable(PgOneLine(PQerrorMessage(connection)));
    }
    // One statement gives one result; the rest is read so that the connection is ready again.
    TPgResult result(PQgetResult(connection));
    while (TPgResult more{PQgetResult(connection)}) {
        if (!result)
            result = std::move(more);
    }
    if (!result)
        throw EDatabaseUnreachable(PgOneLine(PQerrorMessage(connection)));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // A server that is shutting down ends the connection with its message.
        if (PQstatus(connection) != CONNECTION_OK)
            throw EDatabaseUnreachable(PgResultMessage(connection, result.get()));
        const std::string message = PgResultMessage(connection, result.get());
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        // No key column, or no unique index for "on conflict": the tables predate the keys.
        if (state && ((std::string(state) == "42703" && message.find("\"spoolkey\"") != std::string::npos) ||
                      std::string(state) == "42P10"))
            throw EDatabaseError(message + " (the shared database's tables are older than this server: "
                                           "doorlock-db-import --upgrade brings them up to date)");
        throw EDatabaseError(message);
    }
    return result;
}

void TPgRecordStore::Begin()
{
    InTransaction = false;
    Run("begin", {});
    InTransaction = true;
}

void TPgRecordStore::Commit()
{
    const TPgResult result = Run("commit", {});
    InTransaction = false;
    // A transaction that failed on the server answers "commit" with ROLLBACK.
    if (std::string(PQcmdStatus(result.get())) != "COMMIT")
        throw EDatabaseError("the database server did not commit the spooled rows");
}

void TPgRecordStore::EndOperation(bool failed) noexcept
{
    if (!failed || !Connection)
        return;
    // A connection that is broken, gave no answer, or was left inside a transaction is
    // dropped; the next operation opens a new one. A plain statement error leaves it usable.
    if (Abandoned || PQstatus(Connection.get()) != CONNECTION_OK ||
        PQtransactionStatus(Connection.get()) != PQTRANS_IDLE)
        Connection.reset();
    Abandoned = false;
    InTransaction = false;
}

std::string TPgRecordStore::ReadLastCheckInTime(const std::string& roomNo)
{
    const TPgResult result =
        Run("select to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS') from T_Room where RoomNo=$1", {roomNo});
    if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0))
        return {};
    return std::string(PQgetvalue(result.get(), 0, 0), static_cast<size_t>(PQgetlength(result.get(), 0, 0)));
}

int64_t TPgRecordStore::UpdateLastCheckInTime(const std::string& roomNo, const std::string& time)
{
    // A station whose clock or spool is behind never moves a stay's start back (greatest()
    // passes over a NULL).
    const TPgResult result =
        Run("update T_Room set LastCheckInTime=greatest(LastCheckInTime, $1::timestamp) where RoomNo=$2",
            {time, roomNo});
    return std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
}

namespace {

// Another station may have added the room a moment ago: both succeed, the room keeps one row,
// and the later time stays.
const char* const UpsertRoomSql = "insert into T_Room(RoomNo, LastCheckInTime) values($1, $2) "
                                  "on conflict (RoomNo) do update set "
                                  "LastCheckInTime=greatest(T_Room.LastCheckInTime, excluded.LastCheckInTime)";

std::vector<std::string> RecordValues(const TIssueCardRecordValues& r)
{
    return {r.RegisterId,      r.CardNo,      r.RoomNo,       std::to_string(r.CardType),
            r.LastCheckInTime, r.CheckInTime, r.CheckOutTime, r.IsCopy ? "1" : "0",
            r.GuestName,       r.OpratingTime};
}

const std::string InsertRecordSql = "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                                    "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime";

} // namespace

void TPgRecordStore::AddRoom(const std::string& roomNo, const std::string& time)
{
    Run(UpsertRoomSql, {roomNo, time});
}

void TPgRecordStore::AddIssueCardRecord(const TIssueCardRecordValues& r)
{
    Run((InsertRecordSql + ") values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)").c_str(), RecordValues(r));
}

void TPgRecordStore::Write(const TSpoolEntry& entry)
{
    if (!entry.IsRecord) {
        Run("insert into T_Room(RoomNo, LastCheckInTime, SpoolKey) values($1, $2, $3) "
            "on conflict (RoomNo) do update set SpoolKey=excluded.SpoolKey, "
            "LastCheckInTime=greatest(T_Room.LastCheckInTime, excluded.LastCheckInTime)",
            {entry.RoomNo, entry.LastCheckInTime, entry.Key});
        return;
    }
    std::vector<std::string> values = RecordValues(entry.Record);
    values.push_back(entry.Key);
    if (!entry.Legacy) {
        Run((InsertRecordSql + ", SpoolKey) values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
                               "on conflict (SpoolKey) do nothing")
                .c_str(),
            values);
        return;
    }
    // A row of an earlier version's spool that may have arrived without a key: sent unless an
    // identical record is there.
    Run((InsertRecordSql + ", SpoolKey) select $1, $2, $3, $4::integer, $5::timestamp, $6::timestamp, "
                           "$7::timestamp, $8::integer, $9, $10::timestamp, $11 where not exists (select 1 from "
                           "T_IssueCardRecord where RegisterId is not distinct from $1 and CardNo is not distinct "
                           "from $2 and RoomNo is not distinct from $3 and CardType=$4::integer and "
                           "LastCheckInTime is not distinct from $5::timestamp and CheckInTime is not distinct "
                           "from $6::timestamp and CheckOutTime is not distinct from $7::timestamp and "
                           "IsCopy=$8::integer and GuestName is not distinct from $9 and OpratingTime is not "
                           "distinct from $10::timestamp) on conflict (SpoolKey) do nothing")
            .c_str(),
        values);
}

namespace {

// The text as a LIKE pattern that matches only itself.
std::string LikeLiteral(const std::string& text)
{
    std::string pattern;
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// The filter's conditions with their values appended to values, numbered on from there.
// LIKE with a fixed beginning uses the RoomNo index (its collation is "C"), and LIKE with
// '%' on both sides the guest name's trigram index.
std::string FilterSql(const TRecordFilter& filter, std::vector<std::string>& values)
{
    std::string sql = " where OpratingTime is not null";
    const auto add = [&](const std::string& condition, const std::string& value) {
        values.push_back(value);
        sql += " and " + condition + "$" + std::to_string(values.size());
    };
    if (!filter.RoomPrefix.empty())
        add("RoomNo like ", LikeLiteral(filter.RoomPrefix) + "%");
    if (!filter.From.empty())
        add("OpratingTime>=", filter.From);
    if (!filter.To.empty())
        add("OpratingTime<", filter.To);
    if (!filter.GuestText.empty())
        add("GuestName like ", "%" + LikeLiteral(filter.GuestText) + "%");
    return sql;
}

std::string Value(const TPgResult& result, int row, int column)
{
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<size_t>(PQgetlength(result.get(), row, column)));
}

// The record columns in their table order, times as stored text; read back by RecordRow.
const std::string RecordColumns = "select Id, RegisterId, CardNo, RoomNo, CardType, "
                                  "to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS'), "
                                  "to_char(CheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS'), "
                                  "to_char(CheckOutTime, 'YYYY-MM-DD HH24:MI:SS.MS'), IsCopy, GuestName, "
                                  "to_char(OpratingTime, 'YYYY-MM-DD HH24:MI:SS.MS')";

TIssueCardRecordRow RecordRow(const TPgResult& result, int i)
{
    TIssueCardRecordRow row;
    row.Id = std::strtoll(PQgetvalue(result.get(), i, 0), nullptr, 10);
    row.RegisterId = Value(result, i, 1);
    row.CardNo = Value(result, i, 2);
    row.RoomNo = Value(result, i, 3);
    row.CardType = static_cast<int32_t>(std::strtol(PQgetvalue(result.get(), i, 4), nullptr, 10));
    row.LastCheckInTime = Value(result, i, 5);
    row.CheckInTime = Value(result, i, 6);
    row.CheckOutTime = Value(result, i, 7);
    row.IsCopy = std::strtol(PQgetvalue(result.get(), i, 8), nullptr, 10) != 0;
    row.GuestName = Value(result, i, 9);
    row.OpratingTime = Value(result, i, 10);
    return row;
}

} // namespace

std::vector<TIssueCardRecordRow> TPgRecordStore::QueryIssueCardRecords(const TRecordFilter& filter,
                                                                       const TRecordPosition* after, int limit)
{
    std::vector<std::string> values;
    std::string sql = RecordColumns + " from T_IssueCardRecord" + FilterSql(filter, values);
    if (after) {
        values.push_back(after->OpratingTime);
        values.push_back(std::to_string(after->Id));
        sql += " and (OpratingTime, Id)<($" + std::to_string(values.size() - 1) + "::timestamp, $" +
               std::to_string(values.size()) + "::bigint)";
    }
    values.push_back(std::to_string(limit));
    sql += " order by OpratingTime desc, Id desc limit $" + std::to_string(values.size());
    const TPgResult result = Run(sql.c_str(), values);
    std::vector<TIssueCardRecordRow> rows;
    rows.reserve(static_cast<size_t>(PQntuples(result.get())));
    for (int i = 0; i < PQntuples(result.get()); ++i)
        rows.push_back(RecordRow(result, i));
    return rows;
}

std::optional<TIssueCardRecordRow> TPgRecordStore::FindIssueCardRecord(const std::string& cardNo)
{
    const std::string sql =
        RecordColumns +
        " from T_IssueCardRecord where CardNo=$1 order by OpratingTime desc nulls last, Id desc limit 1";
    const TPgResult result = Run(sql.c_str(), {cardNo});
    if (PQntuples(result.get()) == 0)
        return std::nullopt;
    return RecordRow(result, 0);
}

int64_t TPgRecordStore::CountIssueCardRecords(const TRecordFilter& filter)
{
    std::vector<std::string> values;
    const std::string sql = "select count(*) from T_IssueCardRecord" + FilterSql(filter, values);
    const TPgResult result = Run(sql.c_str(), values);
    return std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10);
}

int64_t TPgRecordStore::DeleteIssueCardRecordsBefore(const std::string& time, int limit)
{
    const TPgResult result = Run("delete from T_IssueCardRecord where Id in "
                                 "(select Id from T_IssueCardRecord where OpratingTime<$1 limit $2)",
                                 {time, std::to_string(limit)});
    return std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
}

} // namespace doorlock

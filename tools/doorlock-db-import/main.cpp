// doorlock-db-import SQLITE_FILE [CONNINFO | -]: copies a station's Client.db into the shared
// PostgreSQL card database in one transaction. A room already there keeps the later of the
// two times; a record is added unless an identical one (every column equal) is already there
// as often, so that running it twice changes nothing the second time. Prints one line per
// table with the rows added; exits 0, or 1 with the error on standard error and nothing changed.
#include "records/postgres/PgConnectionUnit.h"
#include "records/postgres/PgRecordStoreUnit.h"
#include "records/RecordStoreUnit.h"
#include "records/StoredDateTimeUnit.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace doorlock {

namespace {

using TSqlite = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using TStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Statements here may run long on a big database; the connection is the operator's.
constexpr int ImportWaitMs = 10 * 60 * 1000;

TSqlite OpenSqlite(const std::string& file)
{
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    TSqlite db(raw, sqlite3_close);
    if (rc != SQLITE_OK)
        throw EDatabaseError(file + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    return db;
}

TStatement Prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    TStatement statement(raw, sqlite3_finalize);
    if (rc != SQLITE_OK)
        throw EDatabaseError(sqlite3_errmsg(db));
    return statement;
}

// A column as COPY text: NULL as \N, the four characters COPY treats specially escaped.
std::string CopyField(const std::optional<std::string>& value)
{
    if (!value)
        return "\\N";
    std::string text;
    for (const char c : *value) {
        switch (c) {
        case '\\': text += "\\\\"; break;
        case '\t': text += "\\t"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        default: text += c;
        }
    }
    return text;
}

std::optional<std::string> Column(sqlite3_stmt* statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// A stored date-time read as the server reads it: no value or the empty text is no time;
// anything the server could not read stops the import.
std::optional<std::string> TimeColumn(sqlite3_stmt* statement, int column, const std::string& where)
{
    const auto text = Column(statement, column);
    if (!text || text->empty())
        return std::nullopt;
    TDateTime value = 0;
    if (!ParseStoredDateTime(*text, value))
        throw EDatabaseError(where + ": '" + *text + "' is not a valid date and time");
    return FormatStoredDateTime(value);
}

class TImport {
public:
    explicit TImport(const std::string& conninfo) : Connection(PgConnect(conninfo, ImportWaitMs)) {}

    TPgResult Exec(const std::string& sql)
    {
        TPgResult result(PQexec(Connection.get(), sql.c_str()));
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN)
            throw EDatabaseError(PgResultMessage(Connection.get(), result.get()));
        return result;
    }

    // Sends rows to a COPY ... FROM STDIN already started.
    void CopyRows(const std::vector<std::string>& lines)
    {
        std::string chunk;
        const auto send = [&] {
            if (PQputCopyData(Connection.get(), chunk.data(), static_cast<int>(chunk.size())) != 1)
                throw EDatabaseError(PgOneLine(PQerrorMessage(Connection.get())));
            chunk.clear();
        };
        for (const std::string& line : lines) {
            chunk += line;
            if (chunk.size() > 64 * 1024)
                send();
        }
        if (!chunk.empty())
            send();
        if (PQputCopyEnd(Connection.get(), nullptr) != 1)
            throw EDatabaseError(PgOneLine(PQerrorMessage(Connection.get())));
        const TPgResult result(PQgetResult(Connection.get()));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
            throw EDatabaseError(PgResultMessage(Connection.get(), result.get()));
        while (TPgResult more{PQgetResult(Connection.get())}) {
        }
    }

private:
    TPgConnection Connection;
};

const char* const RecordColumns = "RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, "
                                  "IsCopy, GuestName, OpratingTime";

std::vector<std::string> ReadRooms(sqlite3* db)
{
    std::vector<std::string> lines;
    const TStatement statement = Prepare(db, "select RoomNo, LastCheckInTime from T_Room");
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const auto room = Column(statement.get(), 0);
        lines.push_back(CopyField(room) + "\t" +
                        CopyField(TimeColumn(statement.get(), 1, "T_Room " + room.value_or("NULL"))) + "\n");
    }
    if (rc != SQLITE_DONE)
        throw EDatabaseError(sqlite3_errmsg(db));
    return lines;
}

std::vector<std::string> ReadRecords(sqlite3* db)
{
    std::vector<std::string> lines;
    const TStatement statement =
        Prepare(db, (std::string("select ") + RecordColumns + ", rowid from T_IssueCardRecord order by rowid").c_str());
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        sqlite3_stmt* const s = statement.get();
        const std::string where = "T_IssueCardRecord row " + Column(s, 10).value_or("?");
        std::string line;
        for (int column = 0; column < 10; ++column) {
            const bool isTime = column == 4 || column == 5 || column == 6 || column == 9;
            line += (column ? "\t" : "") + CopyField(isTime ? TimeColumn(s, column, where) : Column(s, column));
        }
        lines.push_back(line + "\n");
    }
    if (rc != SQLITE_DONE)
        throw EDatabaseError(sqlite3_errmsg(db));
    return lines;
}

// The first line of the stream, without its line end; false when there is none.
bool ReadConnectionLine(std::istream& in, std::string& line)
{
    if (!std::getline(in, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// An empty connection string leaves every parameter to libpq's PG* environment variables
// and its service and password files.
int Run(const std::string& sqliteFile, const std::string& conninfo)
{
    const TSqlite db = OpenSqlite(sqliteFile);
    // One read transaction, so that rooms and records are from the same moment.
    sqlite3_exec(db.get(), "begin", nullptr, nullptr, nullptr);
    const std::vector<std::string> rooms = ReadRooms(db.get());
    const std::vector<std::string> records = ReadRecords(db.get());

    TImport import(conninfo);
    import.Exec("begin");
    import.Exec("create temporary table import_room (RoomNo text, LastCheckInTime timestamp(3)) on commit drop");
    import.Exec("copy import_room from stdin");
    import.CopyRows(rooms);
    // "xmax = 0" holds for a row the insert made, not for one it updated.
    const TPgResult roomsAdded =
        import.Exec("with changed as (insert into T_Room(RoomNo, LastCheckInTime) select distinct on (RoomNo) RoomNo, "
                    "LastCheckInTime from import_room order by RoomNo, LastCheckInTime desc nulls last on conflict "
                    "(RoomNo) do update set LastCheckInTime = excluded.LastCheckInTime "
                    "where T_Room.LastCheckInTime is null or excluded.LastCheckInTime > T_Room.LastCheckInTime "
                    "returning xmax = 0 as inserted) select count(*) filter (where inserted) from changed");

    import.Exec("create temporary table import_record on commit drop as select " + std::string(RecordColumns) +
                " from T_IssueCardRecord with no data");
    import.Exec("copy import_record from stdin");
    import.CopyRows(records);
    // EXCEPT ALL: each source row not matched by its own identical row already there, NULLs
    // equal, so two identical source rows are both kept unless both are there already.
    const TPgResult added =
        import.Exec("insert into T_IssueCardRecord(" + std::string(RecordColumns) + ") select " + RecordColumns +
                    " from import_record except all select " + RecordColumns + " from T_IssueCardRecord");
    import.Exec("commit");
    std::cout << "T_Room: " << PQgetvalue(roomsAdded.get(), 0, 0) << " rows added\n"
              << "T_IssueCardRecord: " << PQcmdTuples(added.get()) << " rows added\n";
    return 0;
}

// Brings the tables of an earlier version up to date; changes nothing when they are.
int Upgrade(const std::string& conninfo)
{
    TImport import(conninfo);
    import.Exec("begin");
    import.Exec("set local client_min_messages = warning");
    import.Exec(PgSchemaUpgradeSql);
    import.Exec("commit");
    std::cout << "the shared card database is up to date\n";
    return 0;
}

} // namespace

} // namespace doorlock

int main(int argc, char** argv)
{
    const std::string usage = "usage: doorlock-db-import SQLITE_FILE [CONNINFO | -]\n"
                              "       doorlock-db-import --upgrade [CONNINFO | -]\n";
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::cout << usage
                  << "Copies a station's Client.db into the shared PostgreSQL card database, in one transaction.\n"
                     "CONNINFO is a libpq connection string or URI. Keep a password out of it: the command\n"
                     "line is seen by ps and kept in shell history. Instead:\n"
                     "  -           reads the connection string as one line from standard input;\n"
                     "  no CONNINFO connects as libpq's PG* environment variables say (PGHOST, PGPORT,\n"
                     "              PGDATABASE, PGUSER, PGSERVICE with ~/.pg_service.conf or PGSERVICEFILE);\n"
                     "  ~/.pgpass   (mode 0600) gives the password in every case.\n"
                     "Prints one line per table with the rows added. Exit 0, or 1 with nothing changed.\n"
                     "--upgrade brings the tables of a database made for an earlier version up to date\n"
                     "(run it once as the database's owner after upgrading the servers; again changes nothing).\n";
        return 0;
    }
    if (argc != 2 && argc != 3) {
        std::cerr << usage;
        return 1;
    }
    try {
        std::string conninfo = argc == 3 ? argv[2] : "";
        if (conninfo == "-" && !doorlock::ReadConnectionLine(std::cin, conninfo)) {
            std::cerr << "doorlock-db-import: no connection string on standard input\n";
            return 1;
        }
        if (std::string(argv[1]) == "--upgrade")
            return doorlock::Upgrade(conninfo);
        return doorlock::Run(argv[1], conninfo);
    } catch (const std::exception& e) {
        // The transaction ends with the connection: nothing was changed.
        std::cerr << "doorlock-db-import: " << e.what() << "\n";
        return 1;
    }
}

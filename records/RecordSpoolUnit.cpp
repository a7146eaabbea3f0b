/*
 * Keeps waiting writes as a queue in one SQLite table, where the growing Id is the order of
 * arrival. Append adds a row at the end, Oldest reads from the front without deleting, and Remove
 * deletes by id, so a row stays queued until the caller gives its id back. NewestRoomTime and
 * NewestRecord search from the end for values still waiting. These public methods share one
 * connection and take Mutex; Exec and HasColumn do not lock, so they can run inside a method that
 * already holds it. The helpers at the top wrap statements, columns and errors.
 */
#include "records/RecordSpoolUnit.h"

#include "platform/PosixUnit.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace doorlock {

namespace {

struct TStatementCloser {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementCloser>;

TStatement Prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    TStatement statement(raw);
    if (rc != SQLITE_OK)
        throw EDatabaseError(std::string(sqlite3_errmsg(db)) + ": Spool.db");
    return statement;
}

// SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary string can be bound, as
// Append does with a new key.
void Bind(sqlite3_stmt* stmt, int index, const std::string& text)
{
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string Text(sqlite3_stmt* stmt, int column)
{
    // The text is fetched before its byte count, because fetching it may convert the value and
    // change the length. NULL becomes the empty text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

// For statements that return no rows: a row counts as a failure here, just as an error does.
void Done(sqlite3* db, sqlite3_stmt* stmt)
{
    if (sqlite3_step(stmt) != SQLITE_DONE)
        throw EDatabaseError(std::string(sqlite3_errmsg(db)) + ": Spool.db");
}

// Entry reads these columns by number, so a change in their order must be made in both places. The
// last one is 1 for a row whose Xact is set and 0 when it is NULL or empty.
const char* const Columns = "Id, IsRecord, RoomNo, LastCheckInTime, RegisterId, CardNo, CardType, CheckInTime, "
                            "CheckOutTime, IsCopy, GuestName, OpratingTime, SpoolKey, coalesce(Xact, '')<>''";

// The room and its time go into both the entry and its Record. For a room's time the other record
// columns are NULL and arrive as empty texts and zeros.
TSpoolEntry Entry(sqlite3_stmt* stmt)
{
    TSpoolEntry e;
    e.Id = sqlite3_column_int64(stmt, 0);
    e.IsRecord = sqlite3_column_int(stmt, 1) != 0;
    e.RoomNo = Text(stmt, 2);
    e.LastCheckInTime = Text(stmt, 3);
    e.Record.RoomNo = e.RoomNo;
    e.Record.LastCheckInTime = e.LastCheckInTime;
    e.Record.RegisterId = Text(stmt, 4);
    e.Record.CardNo = Text(stmt, 5);
    e.Record.CardType = sqlite3_column_int(stmt, 6);
    e.Record.CheckInTime = Text(stmt, 7);
    e.Record.CheckOutTime = Text(stmt, 8);
    e.Record.IsCopy = sqlite3_column_int(stmt, 9) != 0;
    e.Record.GuestName = Text(stmt, 10);
    e.Record.OpratingTime = Text(stmt, 11);
    e.Key = Text(stmt, 12);
    e.Legacy = sqlite3_column_int(stmt, 13) != 0;
    return e;
}

} // namespace

std::string NewSpoolKey()
{
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop
    // continues from where it got to.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char byte : bytes) {
        // High half first: the byte 0xA7 gives "a", then "7".
        key += digits[byte >> 4];
        key += digits[byte & 15];
    }
    return key;
}

void TRecordSpool::TCloser::operator()(sqlite3* db) const noexcept
{
    sqlite3_close_v2(db);
}

TRecordSpool::TRecordSpool(std::string fileName) : FileName(std::move(fileName))
{
    // Guests' names wait here, as in the log: owner and group only. SQLite gives its WAL
    // files the mode of the database file.
    TOwnedFd(::open(FileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(FileName.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // SQLite usually returns a handle even when opening fails. Db takes it before the check, so
    // the throw below still closes it; a null handle leaves just the result code to describe the
    // error.
    Db.reset(raw);
    if (rc != SQLITE_OK)
        throw EDatabaseError(std::string(Db ? sqlite3_errmsg(Db.get()) : sqlite3_errstr(rc)) + ": " + FileName);
    // A statement that finds the file locked by another connection retries for up to 3 seconds
    // before it fails.
    sqlite3_busy_timeout(Db.get(), 3000);
    // AUTOINCREMENT: an id is never given twice, so the order of ids is the order of writes
    // even after the newest rows were sent and removed.
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
         "create table if not exists Spool(Id integer primary key autoincrement, IsRecord integer not null, "
         "RoomNo text, LastCheckInTime text, RegisterId text, CardNo text, CardType integer, CheckInTime text, "
         "CheckOutTime text, IsCopy integer, GuestName text, OpratingTime text, Xact text, SpoolKey text)");
    // A spool of an earlier version: its rows get their keys now. Xact stays for the rows it
    // marked (see TSpoolEntry::Legacy); no new row sets it.
    if (!HasColumn("SpoolKey"))
        Exec("alter table Spool add column SpoolKey text");
    // Runs at each opening and touches just rows without a key. randomblob is evaluated per row,
    // so the keys differ, in the same form as NewSpoolKey's: 32 lower-case hexadecimal digits.
    Exec("update Spool set SpoolKey=lower(hex(randomblob(16))) where SpoolKey is null or SpoolKey=''");
}

bool TRecordSpool::HasColumn(const char* name)
{
    const TStatement stmt = Prepare(Db.get(), "select count(*) from pragma_table_info('Spool') where name=?1");
    Bind(stmt.get(), 1, name);
    return sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) > 0;
}

TRecordSpool::~TRecordSpool() = default;

// Runs one or more statements separated by semicolons and stops at the first that fails.
void TRecordSpool::Exec(const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(Db.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied before SQLite's buffer is freed.
        const std::string message = error ? error : sqlite3_errmsg(Db.get());
        sqlite3_free(error);
        throw EDatabaseError(message + ": " + FileName);
    }
}

void TRecordSpool::Append(const TSpoolEntry& e)
{
    std::lock_guard<std::mutex> guard(Mutex);
    const TStatement stmt =
        Prepare(Db.get(), "insert into Spool(IsRecord, RoomNo, LastCheckInTime, RegisterId, CardNo, "
                          "CardType, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, SpoolKey) "
                          "values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    sqlite3_stmt* s = stmt.get();
    sqlite3_bind_int(s, 1, e.IsRecord ? 1 : 0);
    // A record entry takes its room and time from Record, not from the entry's own two fields.
    Bind(s, 2, e.IsRecord ? e.Record.RoomNo : e.RoomNo);
    Bind(s, 3, e.IsRecord ? e.Record.LastCheckInTime : e.LastCheckInTime);
    // Parameters left unbound are stored as NULL, which is what a room's time gets in these
    // columns.
    if (e.IsRecord) {
        Bind(s, 4, e.Record.RegisterId);
        Bind(s, 5, e.Record.CardNo);
        sqlite3_bind_int(s, 6, e.Record.CardType);
        Bind(s, 7, e.Record.CheckInTime);
        Bind(s, 8, e.Record.CheckOutTime);
        sqlite3_bind_int(s, 9, e.Record.IsCopy ? 1 : 0);
        Bind(s, 10, e.Record.GuestName);
        Bind(s, 11, e.Record.OpratingTime);
    }
    // The entry is const, so a key made here is stored but not handed back; a caller that needs it
    // must set Key beforehand.
    Bind(s, 12, e.Key.empty() ? NewSpoolKey() : e.Key);
    Done(Db.get(), s);
}

std::vector<TSpoolEntry> TRecordSpool::Oldest(int limit)
{
    std::lock_guard<std::mutex> guard(Mutex);
    const TStatement stmt =
        Prepare(Db.get(), (std::string("select ") + Columns + " from Spool order by Id limit ?1").c_str());
    // SQLite reads a negative limit as no limit; 0 gives an empty list.
    sqlite3_bind_int(stmt.get(), 1, limit);
    std::vector<TSpoolEntry> entries;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        entries.push_back(Entry(stmt.get()));
    // An error part way through throws, so a shortened list is never returned as if it were
    // complete.
    if (rc != SQLITE_DONE)
        throw EDatabaseError(std::string(sqlite3_errmsg(Db.get())) + ": Spool.db");
    return entries;
}

int64_t TRecordSpool::Count()
{
    std::lock_guard<std::mutex> guard(Mutex);
    const TStatement stmt = Prepare(Db.get(), "select count(*) from Spool");
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        throw EDatabaseError(std::string(sqlite3_errmsg(Db.get())) + ": Spool.db");
    return sqlite3_column_int64(stmt.get(), 0);
}

void TRecordSpool::Remove(const std::vector<int64_t>& ids)
{
    std::lock_guard<std::mutex> guard(Mutex);
    // One transaction, so that a batch leaves whole.
    Exec("begin immediate");
    // The rollback below is needed after a failure: the connection would otherwise stay inside the
    // transaction and the next begin would fail.
    try {
        const TStatement stmt = Prepare(Db.get(), "delete from Spool where Id=?1");
        for (const int64_t id : ids) {
            // A statement that has run must be reset before it can be bound again; on the first
            // pass this does nothing. An id no longer in the table deletes nothing and is not an
            // error.
            sqlite3_reset(stmt.get());
            sqlite3_bind_int64(stmt.get(), 1, id);
            Done(Db.get(), stmt.get());
        }
        Exec("commit");
    } catch (...) {
        // Calls SQLite directly because Exec could throw here and replace the error being passed
        // on.
        sqlite3_exec(Db.get(), "rollback", nullptr, nullptr, nullptr);
        throw;
    }
}

// Newest means added last, not the latest time. No value means that nothing waits for the room,
// while an empty text means that a row waits without a time.
std::optional<std::string> TRecordSpool::NewestRoomTime(const std::string& roomNo)
{
    std::lock_guard<std::mutex> guard(Mutex);
    const TStatement stmt =
        Prepare(Db.get(), "select LastCheckInTime from Spool where IsRecord=0 and RoomNo=?1 order by Id desc limit 1");
    Bind(stmt.get(), 1, roomNo);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        return std::nullopt;
    return Text(stmt.get(), 0);
}

std::optional<TIssueCardRecordRow> TRecordSpool::NewestRecord(const std::string& cardNo)
{
    std::lock_guard<std::mutex> guard(Mutex);
    const TStatement stmt = Prepare(Db.get(), (std::string("select ") + Columns +
                                               " from Spool where IsRecord=1 and CardNo=?1 order by Id desc limit 1")
                                                  .c_str());
    Bind(stmt.get(), 1, cardNo);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        return std::nullopt;
    TIssueCardRecordRow row;
    // Copies just the record's values. Id stays 0, since the spool's own id is not the id of a
    // stored card record.
    static_cast<TIssueCardRecordValues&>(row) = Entry(stmt.get()).Record;
    return row;
}

} // namespace doorlock

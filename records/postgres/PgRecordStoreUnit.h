#pragma once
// The card database that several front-desk stations share, on PostgreSQL. Every operation
// is one autocommitted statement with bound parameters (the spool's sender alone wraps its
// rows in a transaction), and no wait lasts much longer than the configured bound: the
// server cancels a statement after it, and a server that does not answer at all is given up
// on a little later, its connection dropped. A room's stored time never goes back: every
// write keeps the later of the stored and the new time.
#include "records/postgres/PgConnectionUnit.h"
#include "records/RecordSpoolUnit.h"
#include "records/RecordStoreUnit.h"

#include <vector>

namespace doorlock {

// Statements that bring a database made for an earlier version up to date (the keys of spooled
// rows); run by its owner, once or again, in one transaction. The shipped schema has them.
extern const char* const PgSchemaUpgradeSql;

class TPgRecordStore : public TRecordStore {
public:
    TPgRecordStore(std::string conninfo, int waitMs);

    void Connect() override;
    std::string ReadLastCheckInTime(const std::string& roomNo) override;
    int64_t UpdateLastCheckInTime(const std::string& roomNo, const std::string& time) override;
    void AddRoom(const std::string& roomNo, const std::string& time) override;
    void AddIssueCardRecord(const TIssueCardRecordValues& record) override;
    std::vector<TIssueCardRecordRow> QueryIssueCardRecords(const TRecordFilter& filter, const TRecordPosition* after,
                                                           int limit) override;
    int64_t CountIssueCardRecords(const TRecordFilter& filter) override;
    std::optional<TIssueCardRecordRow> FindIssueCardRecord(const std::string& cardNo) override;
    int64_t DeleteIssueCardRecordsBefore(const std::string& time, int limit) override;
    void EndOperation(bool failed) noexcept override;

    // The open connection, or null.
    pg_conn* Handle() const { return Connection.get(); }
    // The address of the connection string's host for the next connection, found elsewhere,
    // so that connecting looks up no name; empty: libpq looks it up.
    void SetHostAddress(std::string hostaddr);
    // Closes the connection; the next operation opens a new one.
    void Close() noexcept;

    // A transaction: no statement between these runs on any connection but the one that
    // began it, so a connection lost in between fails the transaction (EDatabaseUnreachable)
    // instead of carrying on in autocommit. Commit throws unless the server committed.
    void Begin();
    void Commit();
    // Writes a spooled row with its key: a record whose key the server holds already, or a
    // room whose stored time is later, changes nothing.
    void Write(const TSpoolEntry& entry);

    // Runs one statement and returns its result; throws EDatabaseError on failure, and
    // EDatabaseUnreachable when the server cannot be reached or gives no answer in time.
    TPgResult Run(const char* sql, const std::vector<std::string>& values);

private:
    const std::string Conninfo;
    const int WaitMs;
    TPgConnection Connection;
    std::string HostAddress;
    // Set when the connection gave no answer in time: whatever it sends later is stale.
    bool Abandoned = false;
    bool InTransaction = false;
};

} // namespace doorlock

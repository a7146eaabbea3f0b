#pragma once
// The card database that several front-desk stations share, on PostgreSQL. Every operation
// is one autocommitted statement with bound parameters, and no wait lasts much longer than
// the configured bound: the server cancels a statement after it, and a server that does not
// answer at all is given up on a little later, its connection dropped.
#include "storage/PgConnectionUnit.h"
#include "storage/RecordStoreUnit.h"

#include <vector>

namespace doorlock {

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
    void Close() noexcept { Connection.reset(); }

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
};

} // namespace doorlock

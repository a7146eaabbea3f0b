#pragma once
// The local card database, Client.db beside the program, through SQLite.
#include "records/RecordStoreUnit.h"

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace doorlock {

class TSqliteRecordStore : public TRecordStore {
public:
    // busyTimeoutMs: how long a write waits for another connection's lock before it fails
    // with "database is locked".
    TSqliteRecordStore(std::string fileName, int busyTimeoutMs);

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
    sqlite3* Handle() const { return Connection.get(); }

private:
    struct TConnectionCloser {
        void operator()(sqlite3* db) const noexcept;
    };
    struct TQueryCloser {
        void operator()(sqlite3_stmt* stmt) const noexcept;
    };

    const std::string FileName;
    const int BusyTimeoutMs;
    // Declared before Query so that the statement is finalized before its connection closes.
    std::unique_ptr<sqlite3, TConnectionCloser> Connection;
    // The one statement every operation reuses; open only inside an operation.
    std::unique_ptr<sqlite3_stmt, TQueryCloser> Query;

    // Closes the query left by an earlier operation and prepares the statement text.
    void SetQuery(const char* sql);
    void BindText(const char* name, const std::string& utf8);
    void BindInteger(const char* name, int64_t value);
    // The statement's text for the filter's conditions, and their values bound.
    static std::string FilterSql(const TRecordFilter& filter);
    void BindFilter(const TRecordFilter& filter);
    std::string ColumnText(int column) const;
    // The current row of a query that selects the record columns in their table order.
    TIssueCardRecordRow RecordRow() const;
    // Runs the query one step: true when it produced a row, false when it is done.
    bool Step();
};

} // namespace doorlock

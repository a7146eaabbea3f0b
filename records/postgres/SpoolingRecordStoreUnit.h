#pragma once
// The shared PostgreSQL card database for a station that must never lose a record and never
// keep the front desk waiting while that database is away. After a failed connection or an
// answer that did not come in time, no operation waits on PostgreSQL for SpoolBackOff: room
// times and records go to the spool (Spool.db) at once, and a thread of the store's own sends
// them on in their order as soon as the server answers, each exactly once, also across a
// restart. Each row carries a key made before its first try, which the server stores, so a
// row sent again arrives once, whichever server answers. A row the server refuses stays in
// the spool, said once in the log. While rows wait, writes queue behind them and reads answer
// from the spool first. The thread also looks up the server's host name (every address of
// it), so that no card operation waits on DNS.
#include "records/postgres/PgRecordStoreUnit.h"
#include "records/RecordSpoolUnit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace doorlock {

class TLogFile;

constexpr std::chrono::seconds SpoolBackOff{5};

class TSpoolingRecordStore : public TRecordStore {
public:
    // Opens (or creates) the spool; a spool left by an earlier run is sent first.
    TSpoolingRecordStore(std::string conninfo, int waitMs, const std::string& spoolFileName, TLogFile* log,
                         std::chrono::milliseconds backOff = SpoolBackOff);
    ~TSpoolingRecordStore() override;
    TSpoolingRecordStore(const TSpoolingRecordStore&) = delete;
    TSpoolingRecordStore& operator=(const TSpoolingRecordStore&) = delete;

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
    TSpoolState SpoolState() const noexcept override;

private:
    const std::string Conninfo;
    const int WaitMs;
    const std::chrono::milliseconds BackOff;
    TLogFile* const Log;
    TRecordSpool Spool;
    // The card operations' connection (callers hold the request lock) and the sender's own.
    TPgRecordStore Direct;
    TPgRecordStore Sender;
    // The host name to look up, empty when the string names an address, a socket or nothing.
    std::string HostName;

    mutable std::mutex Mutex;
    std::condition_variable Wake;
    std::chrono::steady_clock::time_point BackOffUntil{};
    // The looked-up address of HostName; empty until found.
    std::string HostAddress;
    // Rows sent since spooling began, for the line when the spool is empty again.
    int64_t Sent = 0;
    // The last refusal written to the log, so that a row refused on every try is said once.
    std::string LastRefusal;
    bool Stopping = false;
    std::atomic<bool> Spooling{false};
    std::atomic<int64_t> Waiting{0};
    std::thread Worker;

    // Whether a card operation may try the server now; false during the back-off, before the
    // host's address is known, and while rows wait (writes must queue behind them).
    bool MayTryServer(bool write);
    // Notes a server that could not be reached: the back-off starts, the connection goes.
    void Unreachable(TPgRecordStore& store);
    // Spools the entry; the line that says spooling began gives the reason when there is one.
    // A row the server refused has its reason said once even when spooling had begun.
    void Append(const TSpoolEntry& entry, const std::string& reason, bool refused = false);
    // Logs why the server refused a row, unless that was the last thing said.
    void Refused(const std::string& message);
    // Runs a write on the server (given the entry with its key), or spools it when it must
    // wait, the server is away or it refused the row.
    template <class Write>
    void WriteOrSpool(TSpoolEntry entry, Write write);
    // Runs a read on the server; throws at once during the back-off.
    template <class Read>
    auto ReadFromServer(Read read);

    enum class TSendResult { Sent, Unreachable, Refused };
    void Run();
    bool LookUpHost();
    // Sends the oldest waiting rows in one transaction.
    TSendResult SendBatch();
};

} // namespace doorlock

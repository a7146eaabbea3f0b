#include "storage/SpoolingRecordStoreUnit.h"

#include "platform/CodePageUnit.h"
#include "storage/LogFileUnit.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>

#include <algorithm>

namespace doorlock {

namespace {

using Clock = std::chrono::steady_clock;

// What a card operation that needs the server learns during the back-off.
const char* const ServerAwayText = "共享数据库暂时无法连接";
// Rows sent in one transaction.
constexpr int SendBatchRows = 100;

// The host that libpq would look up by name for this connection string; empty when it names
// an address, a socket directory, several hosts (left to libpq), or nothing.
std::string HostToLookUp(const std::string& conninfo)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    PQfreemem(error);
    if (!options)
        return {};
    std::string host, hostaddr;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (option->val && std::string(option->keyword) == "host")
            host = option->val;
        if (option->val && std::string(option->keyword) == "hostaddr")
            hostaddr = option->val;
    }
    PQconninfoFree(options);
    if (host.empty() || !hostaddr.empty() || host[0] == '/' || host[0] == '@' || host.find(',') != std::string::npos)
        return {};
    unsigned char address[16];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1)
        return {};
    return host;
}

std::vector<int64_t> Ids(const std::vector<TSpoolEntry>& entries)
{
    std::vector<int64_t> ids;
    for (const TSpoolEntry& entry : entries)
        ids.push_back(entry.Id);
    return ids;
}

} // namespace

TSpoolingRecordStore::TSpoolingRecordStore(std::string conninfo, int waitMs, const std::string& spoolFileName,
                                           TLogFile* log, std::chrono::milliseconds backOff)
    : Conninfo(std::move(conninfo)), WaitMs(waitMs), BackOff(backOff), Log(log), Spool(spoolFileName),
      Direct(Conninfo, WaitMs), Sender(Conninfo, WaitMs), HostName(HostToLookUp(Conninfo))
{
    Waiting = Spool.Count();
    Spooling = Waiting > 0;
    Worker = std::thread([this] { Run(); });
}

TSpoolingRecordStore::~TSpoolingRecordStore()
{
    {
        std::lock_guard<std::mutex> guard(Mutex);
        Stopping = true;
    }
    Wake.notify_all();
    Worker.join();
}

TSpoolState TSpoolingRecordStore::SpoolState() const noexcept
{
    return {Spooling.load(), Waiting.load()};
}

bool TSpoolingRecordStore::MayTryServer(bool write)
{
    std::lock_guard<std::mutex> guard(Mutex);
    if (Clock::now() < BackOffUntil || (!HostName.empty() && HostAddress.empty()) || (write && Waiting > 0))
        return false;
    Direct.SetHostAddress(HostAddress);
    return true;
}

void TSpoolingRecordStore::Unreachable(TPgRecordStore& store)
{
    store.EndOperation(true);
    {
        std::lock_guard<std::mutex> guard(Mutex);
        BackOffUntil = std::max(BackOffUntil, Clock::now() + BackOff);
    }
    Wake.notify_all();
}

void TSpoolingRecordStore::Append(const TSpoolEntry& entry, const std::string& reason)
{
    Spool.Append(entry);
    bool began = false;
    {
        std::lock_guard<std::mutex> guard(Mutex);
        ++Waiting;
        if (!Spooling) {
            Spooling = true;
            Sent = 0;
            began = true;
        }
    }
    Wake.notify_all();
    if (began)
        WriteLog(Log, Utf8ToCp936("共享数据库无法连接, 数据暂存于 Spool.db" + (reason.empty() ? "" : ": " + reason)));
}

template <class Write>
void TSpoolingRecordStore::WriteOrSpool(TSpoolEntry entry, Write write)
{
    if (MayTryServer(true)) {
        // A statement whose answer did not come may still be carried out once the server runs
        // again. In a transaction nothing is kept before the commit, and the commit's
        // transaction id goes with a row that is spooled after all: the server says later
        // whether it arrived.
        std::string xact;
        try {
            Direct.Run("begin", {});
            write();
            const TPgResult id = Direct.Run("select pg_current_xact_id()::text", {});
            xact = PQgetvalue(id.get(), 0, 0);
            Direct.Run("commit", {});
            return;
        } catch (const EDatabaseUnreachable& e) {
            Unreachable(Direct);
            entry.Xact = xact;
            Append(entry, e.what());
            return;
        }
    }
    Append(entry, {});
}

template <class Read>
auto TSpoolingRecordStore::ReadFromServer(Read read)
{
    if (!MayTryServer(false))
        throw EDatabaseError(ServerAwayText);
    try {
        return read();
    } catch (const EDatabaseUnreachable&) {
        Unreachable(Direct);
        throw;
    }
}

void TSpoolingRecordStore::Connect()
{
    ReadFromServer([this] { Direct.Connect(); });
}

std::string TSpoolingRecordStore::ReadLastCheckInTime(const std::string& roomNo)
{
    // A time that waits in the spool is newer than any the server holds.
    if (Waiting > 0)
        if (auto time = Spool.NewestRoomTime(roomNo))
            return *time;
    return ReadFromServer([&] { return Direct.ReadLastCheckInTime(roomNo); });
}

int64_t TSpoolingRecordStore::UpdateLastCheckInTime(const std::string& roomNo, const std::string& time)
{
    // A spooled time is sent as an upsert: the room is there afterwards either way.
    int64_t changed = 1;
    TSpoolEntry entry;
    entry.RoomNo = roomNo;
    entry.LastCheckInTime = time;
    WriteOrSpool(entry, [&] { changed = Direct.UpdateLastCheckInTime(roomNo, time); });
    return changed;
}

void TSpoolingRecordStore::AddRoom(const std::string& roomNo, const std::string& time)
{
    TSpoolEntry entry;
    entry.RoomNo = roomNo;
    entry.LastCheckInTime = time;
    WriteOrSpool(entry, [&] { Direct.AddRoom(roomNo, time); });
}

void TSpoolingRecordStore::AddIssueCardRecord(const TIssueCardRecordValues& record)
{
    TSpoolEntry entry;
    entry.IsRecord = true;
    entry.Record = record;
    WriteOrSpool(entry, [&] { Direct.AddIssueCardRecord(record); });
}

std::vector<TIssueCardRecordRow> TSpoolingRecordStore::QueryIssueCardRecords(const TRecordFilter& filter,
                                                                             const TRecordPosition* after, int limit)
{
    return ReadFromServer([&] { return Direct.QueryIssueCardRecords(filter, after, limit); });
}

int64_t TSpoolingRecordStore::CountIssueCardRecords(const TRecordFilter& filter)
{
    return ReadFromServer([&] { return Direct.CountIssueCardRecords(filter); });
}

std::optional<TIssueCardRecordRow> TSpoolingRecordStore::FindIssueCardRecord(const std::string& cardNo)
{
    if (Waiting > 0)
        if (auto row = Spool.NewestRecord(cardNo))
            return row;
    return ReadFromServer([&] { return Direct.FindIssueCardRecord(cardNo); });
}

int64_t TSpoolingRecordStore::DeleteIssueCardRecordsBefore(const std::string& time, int limit)
{
    return ReadFromServer([&] { return Direct.DeleteIssueCardRecordsBefore(time, limit); });
}

void TSpoolingRecordStore::EndOperation(bool failed) noexcept
{
    Direct.EndOperation(failed);
}

bool TSpoolingRecordStore::LookUpHost()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(HostName.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = found->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
    const bool ok = ::inet_ntop(found->ai_family, address, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (!ok)
        return false;
    std::lock_guard<std::mutex> guard(Mutex);
    HostAddress = text;
    return true;
}

void TSpoolingRecordStore::Run()
{
    std::unique_lock<std::mutex> guard(Mutex);
    bool lookUp = !HostName.empty();
    while (!Stopping) {
        if (Clock::now() < BackOffUntil) {
            Wake.wait_until(guard, BackOffUntil, [this] { return Stopping; });
            continue;
        }
        if (!lookUp && Waiting == 0) {
            Wake.wait(guard, [this] { return Stopping || Waiting > 0 || Clock::now() < BackOffUntil; });
            // A failed card operation may have found the address stale.
            lookUp = !HostName.empty() && Clock::now() < BackOffUntil;
            continue;
        }
        guard.unlock();
        bool ok = true;
        try {
            if (lookUp)
                ok = LookUpHost();
            if (ok && Waiting > 0)
                ok = SendBatch();
        } catch (const std::exception& e) {
            // The spool itself failed (a full disk): said once per try, tried again later.
            WriteLog(Log, Utf8ToCp936(e.what()));
            ok = false;
        }
        guard.lock();
        lookUp = !ok && !HostName.empty();
        if (!ok)
            BackOffUntil = std::max(BackOffUntil, Clock::now() + BackOff);
    }
}

bool TSpoolingRecordStore::SettleMarked(const std::vector<TSpoolEntry>& entries)
{
    std::vector<TSpoolEntry> same;
    for (const TSpoolEntry& entry : entries) {
        if (entry.Xact != entries.front().Xact)
            break;
        same.push_back(entry);
    }
    const TPgResult status = Sender.Run("select pg_xact_status($1::xid8)", {entries.front().Xact});
    const std::string state = PQgetisnull(status.get(), 0, 0) ? "" : PQgetvalue(status.get(), 0, 0);
    if (state == "in progress")
        return false; // the server has not yet seen that connection end
    if (state == "committed") {
        Spool.Remove(Ids(same));
        std::lock_guard<std::mutex> guard(Mutex);
        Sent += static_cast<int64_t>(same.size());
    } else {
        // Rolled back, or too old for the server to know: sent again.
        Spool.Mark(Ids(same), "");
    }
    return true;
}

bool TSpoolingRecordStore::SendBatch()
{
    std::vector<TSpoolEntry> entries = Spool.Oldest(SendBatchRows);
    if (entries.empty())
        return true;
    {
        std::lock_guard<std::mutex> guard(Mutex);
        Sender.SetHostAddress(HostAddress);
    }
    try {
        if (!entries.front().Xact.empty()) {
            if (!SettleMarked(entries))
                return false;
        } else {
            const auto marked = std::find_if(entries.begin(), entries.end(),
                                             [](const TSpoolEntry& entry) { return !entry.Xact.empty(); });
            entries.erase(marked, entries.end());
            // One transaction whose id is kept with the rows before it commits: if the program
            // ends before the rows leave the spool, the next run asks the server whether it
            // committed instead of sending them twice.
            Sender.Run("begin", {});
            for (const TSpoolEntry& entry : entries) {
                if (entry.IsRecord)
                    Sender.AddIssueCardRecord(entry.Record);
                else
                    Sender.AddRoom(entry.RoomNo, entry.LastCheckInTime);
            }
            const TPgResult xact = Sender.Run("select pg_current_xact_id()::text", {});
            Spool.Mark(Ids(entries), PQgetvalue(xact.get(), 0, 0));
            Sender.Run("commit", {});
            Spool.Remove(Ids(entries));
            std::lock_guard<std::mutex> guard(Mutex);
            Sent += static_cast<int64_t>(entries.size());
        }
        Sender.EndOperation(false);
    } catch (const EDatabaseUnreachable&) {
        Sender.EndOperation(true);
        return false;
    } catch (const EDatabaseError& e) {
        // The server refused a row (a schema that differs): said in the log, tried again later.
        Sender.EndOperation(true);
        WriteLog(Log, Utf8ToCp936(e.what()));
        return false;
    }
    int64_t sent = 0;
    {
        std::lock_guard<std::mutex> guard(Mutex);
        Waiting = Spool.Count();
        if (Waiting > 0 || !Spooling)
            return true;
        Spooling = false;
        sent = Sent;
    }
    // Nothing left to send: the connection is not kept open for the next outage.
    Sender.Close();
    WriteLog(Log, Utf8ToCp936("暂存数据已写入共享数据库: ") + std::to_string(sent));
    return true;
}

} // namespace doorlock

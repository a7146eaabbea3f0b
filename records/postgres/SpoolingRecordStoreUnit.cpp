#include "records/postgres/SpoolingRecordStoreUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/LogFileUnit.h"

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

void TSpoolingRecordStore::Append(const TSpoolEntry& entry, const std::string& reason, bool refused)
{
    bool began = false;
    {
        // The row and the count change together, so the sender's recount never sees one
        // without the other.
        std::lock_guard<std::mutex> guard(Mutex);
        Spool.Append(entry);
        ++Waiting;
        if (!Spooling) {
            Spooling = true;
            Sent = 0;
            began = true;
        }
    }
    Wake.notify_all();
    if (!began) {
        if (refused)
            Refused(reason);
        return;
    }
    if (refused) {
        std::lock_guard<std::mutex> guard(Mutex);
        LastRefusal = reason;
    }
    WriteLog(Log, Utf8ToCp936((refused ? "共享数据库拒绝写入, 数据暂存于 Spool.db"
                                       : "共享数据库无法连接, 数据暂存于 Spool.db") +
                              (reason.empty() ? "" : ": " + reason)));
}

void TSpoolingRecordStore::Refused(const std::string& message)
{
    {
        std::lock_guard<std::mutex> guard(Mutex);
        if (message == LastRefusal)
            return;
        LastRefusal = message;
    }
    WriteLog(Log, Utf8ToCp936(message));
}

template <class Write>
void TSpoolingRecordStore::WriteOrSpool(TSpoolEntry entry, Write write)
{
    // The key is made before the first try: a write whose answer is lost may still have been
    // carried out, and its copy in the spool then arrives as nothing new.
    entry.Key = NewSpoolKey();
    if (MayTryServer(true)) {
        try {
            write(entry);
            return;
        } catch (const EDatabaseUnreachable& e) {
            Unreachable(Direct);
            Append(entry, e.what());
            return;
        } catch (const EDatabaseError& e) {
            // The server refused the row: it is kept and sent again later, and said once.
            Direct.EndOperation(true);
            Append(entry, e.what(), true);
            return;
        }
    }
    Append(entry, {});
}

template <class Read>
auto TSpoolingRecordStore::ReadFromServer(Read read)
{
    if (!MayTryServer(false))
        throw EDatabaseUnreachable(ServerAwayText);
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
    WriteOrSpool(entry, [&](const TSpoolEntry&) { changed = Direct.UpdateLastCheckInTime(roomNo, time); });
    return changed;
}

void TSpoolingRecordStore::AddRoom(const std::string& roomNo, const std::string& time)
{
    TSpoolEntry entry;
    entry.RoomNo = roomNo;
    entry.LastCheckInTime = time;
    WriteOrSpool(entry, [&](const TSpoolEntry&) { Direct.AddRoom(roomNo, time); });
}

void TSpoolingRecordStore::AddIssueCardRecord(const TIssueCardRecordValues& record)
{
    TSpoolEntry entry;
    entry.IsRecord = true;
    entry.Record = record;
    WriteOrSpool(entry, [&](const TSpoolEntry& keyed) { Direct.Write(keyed); });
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
    // Every address, in the resolver's order, as libpq would try them itself.
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = a->ai_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            ::inet_ntop(a->ai_family, address, text, sizeof text) &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    if (addresses.empty())
        return false;
    std::string list;
    for (const std::string& address : addresses)
        list += (list.empty() ? "" : ",") + address;
    std::lock_guard<std::mutex> guard(Mutex);
    HostAddress = list;
    return true;
}

void TSpoolingRecordStore::Run()
{
    std::unique_lock<std::mutex> guard(Mutex);
    bool lookUp = !HostName.empty();
    Clock::time_point retryAt{};
    while (!Stopping) {
        const Clock::time_point until = std::max(BackOffUntil, retryAt);
        if (Clock::now() < until) {
            Wake.wait_until(guard, until, [this] { return Stopping; });
            continue;
        }
        if (!lookUp && Waiting == 0) {
            Wake.wait(guard, [this] { return Stopping || Waiting > 0 || Clock::now() < BackOffUntil; });
            // A failed card operation may have found the address stale.
            lookUp = !HostName.empty() && Clock::now() < BackOffUntil;
            continue;
        }
        guard.unlock();
        TSendResult result = TSendResult::Sent;
        try {
            if (lookUp && !LookUpHost())
                result = TSendResult::Unreachable;
            if (result == TSendResult::Sent && Waiting > 0)
                result = SendBatch();
        } catch (const std::exception& e) {
            // The spool itself failed (a full disk): said once, tried again later.
            Refused(e.what());
            result = TSendResult::Refused;
        }
        guard.lock();
        lookUp = result == TSendResult::Unreachable && !HostName.empty();
        // Only a server that cannot be reached keeps the card operations off it; rows it
        // refused wait for their next try alone.
        if (result == TSendResult::Unreachable)
            BackOffUntil = std::max(BackOffUntil, Clock::now() + BackOff);
        else if (result == TSendResult::Refused)
            retryAt = Clock::now() + BackOff;
    }
}

TSpoolingRecordStore::TSendResult TSpoolingRecordStore::SendBatch()
{
    const std::vector<TSpoolEntry> entries = Spool.Oldest(SendBatchRows);
    if (!entries.empty()) {
        {
            std::lock_guard<std::mutex> guard(Mutex);
            Sender.SetHostAddress(HostAddress);
        }
        try {
            // Every row carries its key, so a batch whose commit went unanswered, or that
            // another server holds already, is sent again without doubling anything.
            Sender.Begin();
            for (const TSpoolEntry& entry : entries)
                Sender.Write(entry);
            Sender.Commit();
            Sender.EndOperation(false);
        } catch (const EDatabaseUnreachable&) {
            Sender.EndOperation(true);
            return TSendResult::Unreachable;
        } catch (const EDatabaseError& e) {
            // The server refused a row (tables that differ): said once, tried again later.
            Sender.EndOperation(true);
            Refused(e.what());
            return TSendResult::Refused;
        }
        std::vector<int64_t> ids;
        for (const TSpoolEntry& entry : entries)
            ids.push_back(entry.Id);
        Spool.Remove(ids);
    }
    int64_t sent = 0;
    {
        std::lock_guard<std::mutex> guard(Mutex);
        Sent += static_cast<int64_t>(entries.size());
        LastRefusal.clear();
        Waiting = Spool.Count();
        if (Waiting > 0 || !Spooling)
            return TSendResult::Sent;
        Spooling = false;
        sent = Sent;
    }
    // Nothing left to send: the connection is not kept open for the next outage.
    Sender.Close();
    WriteLog(Log, Utf8ToCp936("暂存数据已写入共享数据库: ") + std::to_string(sent));
    return TSendResult::Sent;
}

} // namespace doorlock

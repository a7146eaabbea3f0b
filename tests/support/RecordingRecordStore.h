#pragma once
// A card database that records every write it is asked for as one line of text, in the
// program's own terms (CP936 texts, times to the millisecond), and keeps each room's last
// check-in time in memory; no file is ever opened. Reads give what was stored; a room time
// always finds its room, so the manager never adds one after an update.
#include "platform/CodePageUnit.h"
#include "records/RecordStoreUnit.h"
#include "records/StoredDateTimeUnit.h"
#include "tests/support/CallLog.h"

#include <cstdint>
#include <map>
#include <string>

namespace doorlock {

class TRecordingRecordStore : public TRecordStore, public TCallRecorder {
public:
    explicit TRecordingRecordStore(TCallLog* sharedLog = nullptr) : TCallRecorder(sharedLog) {}

    std::map<std::string, TDateTime> Stored; // room key (CP936) -> last check-in time

    void Connect() override {}
    std::string ReadLastCheckInTime(const std::string& roomNo) override
    {
        const std::string room = Utf8ToCp936(roomNo);
        Record("GetLastCheckInTime " + room);
        const auto it = Stored.find(room);
        return it == Stored.end() ? std::string() : FormatStoredDateTime(it->second);
    }
    int64_t UpdateLastCheckInTime(const std::string& roomNo, const std::string& time) override
    {
        const std::string room = Utf8ToCp936(roomNo);
        Record("UpdateLastCheckInTime " + room + " " + Stamp(Time(time)));
        Stored[room] = Time(time);
        return 1;
    }
    void AddRoom(const std::string& roomNo, const std::string& time) override
    {
        const std::string room = Utf8ToCp936(roomNo);
        Record("AddRoom " + room + " " + Stamp(Time(time)));
        Stored[room] = Time(time);
    }
    void AddIssueCardRecord(const TIssueCardRecordValues& r) override
    {
        Record("AddIssueCardRecord " + Utf8ToCp936(r.RegisterId) + "|" + Utf8ToCp936(r.CardNo) + "|" +
               Utf8ToCp936(r.RoomNo) + "|" + std::to_string(r.CardType) + "|" + Stamp(Time(r.LastCheckInTime)) + "|" +
               Stamp(Time(r.CheckInTime)) + "|" + Stamp(Time(r.CheckOutTime)) + "|" + (r.IsCopy ? "copy" : "new") +
               "|" + Utf8ToCp936(r.GuestName) + "|" + Stamp(Time(r.OpratingTime)));
    }
    std::vector<TIssueCardRecordRow> QueryIssueCardRecords(const TRecordFilter&, const TRecordPosition*, int) override
    {
        return {};
    }
    int64_t CountIssueCardRecords(const TRecordFilter&) override { return 0; }
    std::optional<TIssueCardRecordRow> FindIssueCardRecord(const std::string&) override { return std::nullopt; }
    int64_t DeleteIssueCardRecordsBefore(const std::string&, int) override { return 0; }
    void EndOperation(bool) noexcept override {}

private:
    static TDateTime Time(const std::string& stored)
    {
        TDateTime value = 0;
        ParseStoredDateTime(stored, value);
        return value;
    }
};

} // namespace doorlock

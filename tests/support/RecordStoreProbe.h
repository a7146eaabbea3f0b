#pragma once
// A card database that passes every call on to a real one and lets a test step in before
// each deletion: to see whether a lock is held, to take time, or to fail.
#include "records/RecordStoreUnit.h"

#include <functional>
#include <memory>
#include <utility>

namespace doorlock {

class TRecordStoreProbe : public TRecordStore {
public:
    explicit TRecordStoreProbe(std::unique_ptr<TRecordStore> inner) : Inner(std::move(inner)) {}

    // Called with the batch's limit before each deletion reaches the real store; may throw.
    std::function<void(int limit)> BeforeDelete;

    void Connect() override { Inner->Connect(); }
    std::string ReadLastCheckInTime(const std::string& roomNo) override { return Inner->ReadLastCheckInTime(roomNo); }
    int64_t UpdateLastCheckInTime(const std::string& roomNo, const std::string& time) override
    {
        return Inner->UpdateLastCheckInTime(roomNo, time);
    }
    void AddRoom(const std::string& roomNo, const std::string& time) override { Inner->AddRoom(roomNo, time); }
    void AddIssueCardRecord(const TIssueCardRecordValues& record) override { Inner->AddIssueCardRecord(record); }
    std::vector<TIssueCardRecordRow> QueryIssueCardRecords(const TRecordFilter& filter, const TRecordPosition* after,
                                                           int limit) override
    {
        return Inner->QueryIssueCardRecords(filter, after, limit);
    }
    int64_t CountIssueCardRecords(const TRecordFilter& filter) override { return Inner->CountIssueCardRecords(filter); }
    std::optional<TIssueCardRecordRow> FindIssueCardRecord(const std::string& cardNo) override
    {
        return Inner->FindIssueCardRecord(cardNo);
    }
    int64_t DeleteIssueCardRecordsBefore(const std::string& time, int limit) override
    {
        if (BeforeDelete)
            BeforeDelete(limit);
        return Inner->DeleteIssueCardRecordsBefore(time, limit);
    }
    void EndOperation(bool failed) noexcept override { Inner->EndOperation(failed); }

private:
    const std::unique_ptr<TRecordStore> Inner;
};

} // namespace doorlock

/*
 * Lets dialog code run against process-wide objects that record instead of acting. Constructing
 * TDialogGlobals installs the fakes, and a test then sets the results in Driver and Database, runs
 * the dialog and reads calls and Messages. Each fake call passes through TCallLog::Add, which
 * notes the text and probes the lock from a second thread. Because the objects are global, only
 * one TDialogGlobals may exist at a time.
 */
#pragma once
// Fakes and globals shared by the dialog tests: a driver and a card database that record
// every call (in one list, so their order shows) together with whether RequestLock was
// held at that moment, and a scope that points the process-wide objects at them and at
// files in a temporary directory.
#include "BaseDoorlockUnit.h"
#include "DateTimeUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "RequestLockUnit.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"
#include "UiSupportUnit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace doorlock {

// Asks from another thread, since try_lock on a mutex the caller owns is undefined.
inline bool RequestLockHeld()
{
    // Stays true unless the probe gets the lock, and the probe gives it back in its own thread, as
    // a mutex requires. The answer is that some thread holds the lock, not which one.
    bool held = true;
    std::thread probe([&held] {
        if (RequestLock.try_lock()) {
            held = false;
            RequestLock.unlock();
        }
    });
    // Needed before held is read: the join makes the probe's write visible and keeps the captured
    // local alive long enough.
    probe.join();
    return held;
}

inline std::string TimeText(TDateTime value)
{
    // In this format nn stands for minutes and mm for the month. Fractions of a second are not
    // shown.
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

struct TRecordedCall {
    std::string Text;
    bool UnderLock;
};

class TCallLog {
public:
    void Add(const std::string& text) { calls.push_back({text, RequestLockHeld()}); }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const auto& call : calls)
            texts.push_back(call.Text);
        return texts;
    }
    // Also true for an empty log, so a test should check the calls themselves as well.
    bool AllUnderLock() const
    {
        for (const auto& call : calls)
            if (!call.UnderLock)
                return false;
        return true;
    }
    size_t Count() const { return calls.size(); }

private:
    std::vector<TRecordedCall> calls;
};

class TRecordingDoorlock : public TBaseDoorlock {
public:
    explicit TRecordingDoorlock(TCallLog& log) : log(log) {}

    bool WriteResult = true;
    int64_t WrittenCardNo = 0;
    bool ReadResult = false;
    int64_t ReadCardNo = 0;
    // When set, the operation raises it after recording the call.
    std::function<void()> WriteError;
    // Like WriteError, it is tested before use, because calling an empty std::function throws
    // std::bad_function_call.
    std::function<void()> ReadError;

    bool OpenPort() override { return Record("OpenPort"); }
    bool ClosePort() override { return Record("ClosePort"); }
    void Beep() override { Record("Beep"); }
    bool EraseCard() override { return Record("EraseCard"); }
    bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode, const std::string& FloorCode,
                   const std::string& RoomNo, const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                   TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo) override
    {
        // Recorded before CardNo is changed, so the last field is the number the caller passed in.
        // An empty RegisterId gives a text that starts with "WriteCard |".
        log.Add("WriteCard " + RegisterId + "|" + BuildingCode + "|" + FloorCode + "|" + RoomNo + "|" + GuestName +
                "|" + TimeText(StartDate) + "|" + TimeText(StartTime) + "|" + TimeText(EndDate) + "|" +
                TimeText(EndTime) + "|" + (IsCopy ? "1" : "0") + "|" + std::to_string(CardNo));
        if (WriteError)
            WriteError();
        // After a failed write CardNo keeps the caller's value, so a caller that expects 0 has to
        // clear it first.
        if (WriteResult)
            CardNo = WrittenCardNo;
        return WriteResult;
    }
    bool ReadCard(int64_t& CardNo) override
    {
        // Follows the same order as WriteCard: record the number passed in, raise ReadError if
        // set, then give ReadCardNo only on success.
        log.Add("ReadCard " + std::to_string(CardNo));
        if (ReadError)
            ReadError();
        if (ReadResult)
            CardNo = ReadCardNo;
        return ReadResult;
    }

private:
    bool Record(const std::string& text)
    {
        log.Add(text);
        return true;
    }
    // A reference, so the log has to outlive the driver.
    TCallLog& log;
};

// The overrides only record and don't call the base class, so none of them touches the database
// file.
class TRecordingRecordManager : public TDoorlockRecordManager {
public:
    TRecordingRecordManager(const std::string& fileName, TCallLog& log)
        : TDoorlockRecordManager(fileName, nullptr), log(log)
    {
    }

    // The same answer for every room; AddRoom and UpdateLastCheckInTime leave it unchanged.
    TDateTime StoredTime = 0; // what GetLastCheckInTime answers

    TDateTime GetLastCheckInTime(const std::string& RoomNo) override
    {
        log.Add("GetLastCheckInTime " + RoomNo);
        return StoredTime;
    }
    void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) override
    {
        log.Add("UpdateLastCheckInTime " + RoomNo + "|" + TimeText(LastCheckInTime));
    }
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override
    {
        log.Add("AddRoom " + RoomNo + "|" + TimeText(LastCheckInTime));
    }
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
                            int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
                            bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) override
    {
        log.Add("AddIssueCardRecord " + RegisterId + "|" + CardNo + "|" + RoomNo + "|" + std::to_string(CardType) +
                "|" + TimeText(LastCheckInTime) + "|" + TimeText(CheckInTime) + "|" + TimeText(CheckOutTime) + "|" +
                (IsCopy ? "1" : "0") + "|" + GuestName + "|" + TimeText(OpratingTime));
    }

private:
    TCallLog& log;
};

// Points Option, SysOption, LogFile, DoorlockRecordManager and Doorlock at a temporary
// directory and the recording fakes, catches message boxes, and puts everything back.
class TDialogGlobals {
public:
    TDialogGlobals()
    {
        Option = std::make_unique<TOption>(dir.File("Option.ini"));
        Option->Load();
        SysOption = std::make_unique<TSysOption>(dir.File("Option.ini"));
        SysOption->Load();
        LogFile = std::make_unique<TLogFile>(dir.File("test.LOG"));
        auto manager = std::make_unique<TRecordingRecordManager>(dir.File("Client.db"), calls);
        // Taken before the move, which leaves manager null. DoorlockRecordManager owns the object,
        // so Database is valid only until that is reset.
        Database = manager.get();
        DoorlockRecordManager = std::move(manager);
        Doorlock = &Driver;
        // The lambda holds this, so the destructor has to remove it before Messages is gone.
        SetMessageBoxInterceptor([this](const TMessageRecord& box) { Messages.push_back(box); });
    }
    ~TDialogGlobals()
    {
        SetMessageBoxInterceptor(nullptr);
        // Doorlock doesn't own Driver, so it is cleared while the member still exists.
        Doorlock = nullptr;
        DoorlockRecordManager.reset();
        LogFile.reset();
        SysOption.reset();
        Option.reset();
        // The constructor leaves the clock alone; this undoes a time that a test may have set.
        Clock::Reset();
    }
    // A copy would leave the globals and the interceptor pointing at the first object, while both
    // destructors reset them.
    TDialogGlobals(const TDialogGlobals&) = delete;
    TDialogGlobals& operator=(const TDialogGlobals&) = delete;

    // Members are destroyed in reverse order after the destructor's body, so the directory
    // outlasts the objects that use its files, and calls outlasts Driver.
    TempDir dir;
    TCallLog calls;
    TRecordingDoorlock Driver{calls};
    TRecordingRecordManager* Database = nullptr;
    std::vector<TMessageRecord> Messages;
};

} // namespace doorlock

#pragma once
// Recording stand-ins for the service's collaborators: a driver, the local card database
// and a connection held in memory. Every call is recorded as one line of text, so a test
// compares what happened with one EXPECT_EQ and a failure shows the whole sequence.
#include "BaseDoorlockUnit.h"
#include "DoorlockContextUnit.h"
#include "ConnectionUnit.h"
#include "DateTimeUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "ExceptionsUnit.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace doorlock {

inline std::string Stamp(TDateTime t)
{
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
}

class TRecordingDoorlock : public TBaseDoorlock {
public:
    bool WriteResult = true;
    int64_t WrittenCardNo = 202403051450101;
    bool WriteThrows = false;
    bool ReadResult = true;
    int64_t ReadCardNo = 202403041000202;
    bool EraseResult = true;
    // When not 0, a failing WriteCard or ReadCard still puts this into its argument, as a
    // careless driver might.
    int64_t CardNoOnFailure = 0;
    std::vector<std::string> Calls;

    bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode, const std::string& FloorCode,
                   const std::string& RoomNo, const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                   TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo) override
    {
        Calls.push_back("WriteCard " + RegisterId + "|" + BuildingCode + "|" + FloorCode + "|" + RoomNo + "|" +
                        GuestName + "|" + Stamp(StartDate) + "|" + Stamp(StartTime) + "|" + Stamp(EndDate) + "|" +
                        Stamp(EndTime) + "|" + (IsCopy ? "copy" : "new"));
        if (WriteThrows)
            throw Exception("encoder failed");
        return Result(WriteResult, WrittenCardNo, CardNo);
    }
    bool ReadCard(int64_t& CardNo) override
    {
        Calls.push_back("ReadCard");
        return Result(ReadResult, ReadCardNo, CardNo);
    }
    bool EraseCard() override
    {
        Calls.push_back("EraseCard");
        return EraseResult;
    }

private:
    bool Result(bool ok, int64_t number, int64_t& CardNo) const
    {
        if (ok)
            CardNo = number;
        else if (CardNoOnFailure != 0)
            CardNo = CardNoOnFailure;
        return ok;
    }
};

class TRecordingRecordManager : public TDoorlockRecordManager {
public:
    TRecordingRecordManager() : TDoorlockRecordManager(std::string(), nullptr) {}

    std::map<std::string, TDateTime> Stored; // room key -> last check-in time
    std::vector<std::string> Calls;

    TDateTime GetLastCheckInTime(const std::string& RoomNo) override
    {
        Calls.push_back("GetLastCheckInTime " + RoomNo);
        const auto it = Stored.find(RoomNo);
        return it == Stored.end() ? 0 : it->second;
    }
    void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) override
    {
        Calls.push_back("UpdateLastCheckInTime " + RoomNo + " " + Stamp(LastCheckInTime));
        Stored[RoomNo] = LastCheckInTime;
    }
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override
    {
        Calls.push_back("AddRoom " + RoomNo + " " + Stamp(LastCheckInTime));
        Stored[RoomNo] = LastCheckInTime;
    }
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
                            int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime,
                            TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                            TDateTime OpratingTime) override
    {
        Calls.push_back("AddIssueCardRecord " + RegisterId + "|" + CardNo + "|" + RoomNo + "|" +
                        std::to_string(CardType) + "|" + Stamp(LastCheckInTime) + "|" + Stamp(CheckInTime) + "|" +
                        Stamp(CheckOutTime) + "|" + (IsCopy ? "copy" : "new") + "|" + GuestName + "|" +
                        Stamp(OpratingTime));
    }
};

class TMemoryConnection : public TConnection {
public:
    std::string Sent;
    std::vector<size_t> Pieces; // the length of every Send call, failed ones included
    int SendsBeforeFailure = -1; // -1: every Send succeeds
    bool SendThrows = false;
    bool Closed = false;

    ssize_t Receive(char*, size_t) override { return 0; }
    bool Send(const char* data, size_t length) override
    {
        Pieces.push_back(length);
        if (SendThrows)
            throw Exception("connection reset");
        if (SendsBeforeFailure == 0)
            return false;
        if (SendsBeforeFailure > 0)
            --SendsBeforeFailure;
        Sent.append(data, length);
        return true;
    }
    void Close() override { Closed = true; }
};

// The objects that request handling uses: the log in a temporary directory, default
// settings, a recording database and the given driver, handed to the code under test as a
// context of its own, so no test sees another's.
class TServiceObjects {
public:
    TServiceObjects(const TempDir& dir, TBaseDoorlock* driver)
        : Log(std::make_unique<TLogFile>(dir.File("20240305.LOG"))), Settings(dir.File("Option.ini")),
          Driver(driver)
    {
        auto manager = std::make_unique<TRecordingRecordManager>();
        Database = manager.get();
        Records = std::move(manager);
    }

    TDoorlockContext Context()
    {
        TDoorlockContext context;
        context.Driver = Driver;
        context.RecordManager = Records.get();
        context.Settings = &Settings;
        context.Log = Log.get();
        context.RequestLock = &RequestLock;
        return context;
    }

    std::unique_ptr<TLogFile> Log;
    TSysOption Settings;
    std::unique_ptr<TDoorlockRecordManager> Records;
    TRecordingRecordManager* Database = nullptr; // Records while it is the recording one
    TBaseDoorlock* Driver;
    std::mutex RequestLock;
};

} // namespace doorlock

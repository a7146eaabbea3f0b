#pragma once
// A driver that records every call as one line of text and answers as a test sets it up.
// A test compares Calls with one EXPECT_EQ, and a failure shows the whole sequence.
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/VardaneKX3DoorlockUnit.h"
#include "tests/support/CallLog.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace doorlock {

class TRecordingDoorlock : public TBaseDoorlock, public TCallRecorder {
public:
    TRecordingDoorlock() : TCallRecorder(nullptr) {}
    // Records into the shared log as well.
    explicit TRecordingDoorlock(TCallLog& sharedLog) : TCallRecorder(&sharedLog) {}

    bool PortResult = true; // of OpenPort and ClosePort
    bool WriteResult = true;
    int64_t WrittenCardNo = 202403051450101;
    bool ReadResult = true;
    int64_t ReadCardNo = 202403041000202;
    bool EraseResult = true;
    // When not 0, a failing WriteCard or ReadCard still puts this into its argument, as a
    // careless driver might.
    int64_t CardNoOnFailure = 0;
    // Run once the write or the read is recorded: they may throw, as an encoder that fails
    // does, or wait, as a slow one does.
    std::function<void()> DuringWrite;
    std::function<void()> DuringRead;
    // Calls: ReadCard and WriteCard end with the card number they were given.

    void ShowOptions() override { Record("ShowOptions"); }
    bool OpenPort() override
    {
        Record("OpenPort");
        return PortResult;
    }
    void Beep() override { Record("Beep"); }
    bool ClosePort() override
    {
        Record("ClosePort");
        return PortResult;
    }
    // The start and the end each stand twice in the line, as dates and as times, as the
    // transcripts of the tests were written when the driver took them so.
    bool WriteCard(const TCardWrite& Card, int64_t& CardNo) override
    {
        Record("WriteCard " + Card.RegisterId + "|" + Card.BuildingCode + "|" + Card.FloorCode + "|" + Card.RoomNo +
               "|" + Card.GuestName + "|" + Stamp(Card.Start) + "|" + Stamp(Card.Start) + "|" + Stamp(Card.End) + "|" +
               Stamp(Card.End) + "|" + (Card.IsCopy ? "copy" : "new") + "|" + std::to_string(CardNo));
        if (DuringWrite)
            DuringWrite();
        return Result(WriteResult, WrittenCardNo, CardNo);
    }
    bool ReadCard(int64_t& CardNo) override
    {
        Record("ReadCard " + std::to_string(CardNo));
        if (DuringRead)
            DuringRead();
        return Result(ReadResult, ReadCardNo, CardNo);
    }
    bool EraseCard() override
    {
        Record("EraseCard");
        return EraseResult;
    }
    // The program's driver's card numbers, so that what readers decode from them is real.
    bool AcceptsRoomNo(const std::string& RoomNo) const override { return TVardaneKX3Doorlock::CardNoCanCarry(RoomNo); }
    std::string RoomNoOfCardNo(int64_t CardNo) const override { return TVardaneKX3Doorlock::RoomNoInCardNo(CardNo); }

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

} // namespace doorlock

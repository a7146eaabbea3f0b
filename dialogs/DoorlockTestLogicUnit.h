#pragma once
// What the door-lock test dialog's buttons do, without a window. Each operation holds the
// context's request lock from its first driver or database call to its last, so it never
// overlaps a request being served; an error releases the lock and passes through to the caller.
#include "driver/BaseDoorlockUnit.h"
#include "platform/DateTimeUnit.h"
#include "doorlock_service/DoorlockContextUnit.h"

#include <cstdint>
#include <string>

namespace doorlock {

// The time boxes' texts when the dialog opens: one hour before now and two days after.
struct TTestCardTimes {
    std::string CheckIn;
    std::string CheckOut;
};
TTestCardTimes InitialTestCardTimes(TDateTime now);

// The driver behind the buttons. The main window opens the dialog only when there is one;
// should it be missing all the same, this raises an error instead of crashing.
TBaseDoorlock& TestDoorlock(const TDoorlockContext& context);

void TestOpenPort(const TDoorlockContext& context);
void TestClosePort(const TDoorlockContext& context);
void TestBeep(const TDoorlockContext& context);
void TestEraseCard(const TDoorlockContext& context);
// The card number after a read from 0, whatever the read's result (so 0 after a failed read).
int64_t TestReadCard(const TDoorlockContext& context);

// The write's input, the boxes' texts as typed.
struct TTestCardEntry {
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomNo;
    std::string CheckIn;
    std::string CheckOut;
    bool IsCopy = false;
};

// Converts both times (EConvertError before anything reaches the encoder or the database),
// then issues the card as a request would, but with the times as typed, no registration
// identifier and the guest name "Test", with the context's settings (an error without them).
// Returns the result; cardNo is set when the card was written.
bool TestWriteCard(const TDoorlockContext& context, const TTestCardEntry& entry, int64_t& cardNo);

} // namespace doorlock

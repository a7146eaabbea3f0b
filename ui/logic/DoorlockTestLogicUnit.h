#pragma once
// What the door-lock test dialog's buttons do, without a window. Each operation is carried
// out by the card desk under its request lock, so it never overlaps a request being served;
// an error releases the lock and passes through to the caller.
#include "platform/DateTimeUnit.h"

#include <cstdint>
#include <string>

namespace doorlock {

class TCardDesk;

// What the dialog works on: the card desk; whether a driver and the system settings are there,
// which each button checks before it asks the desk for the request lock, so that a missing
// one is an error at once rather than after a request being served; and the clock the time
// boxes start from. The desk must outlive it.
struct TTestDesk {
    TCardDesk& Desk;
    bool HasDriver = false;
    bool HasSettings = false;
    TClock Clock;
};

// The time boxes' texts when the dialog opens: one hour before now and two days after.
struct TTestCardTimes {
    std::string CheckIn;
    std::string CheckOut;
};
TTestCardTimes InitialTestCardTimes(TDateTime now);

// The main window opens the dialog only when there is a driver; should it be missing all the
// same, each button raises an error instead of crashing.
void TestOpenPort(const TTestDesk& desk);
void TestClosePort(const TTestDesk& desk);
void TestBeep(const TTestDesk& desk);
void TestEraseCard(const TTestDesk& desk);
// The card number read; 0 after a failed read.
int64_t TestReadCard(const TTestDesk& desk);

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
// identifier and the guest name "Test", with the desk's settings (an error without them).
// Returns the result; cardNo is set when the card was written.
bool TestWriteCard(const TTestDesk& desk, const TTestCardEntry& entry, int64_t& cardNo);

} // namespace doorlock

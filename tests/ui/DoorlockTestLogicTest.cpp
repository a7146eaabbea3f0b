/*
 * Tests what the driver test dialog does behind its boxes and buttons, without any window. The
 * fixtures hold a TDialogGlobals with a fake driver and database that log their calls in one
 * common list, plus a request lock and a fixed clock. A test sets the options and the fakes'
 * results, calls a function such as TestWriteCard on the desk, and then compares the list, which
 * shows the order across driver and database as well as the arguments. The tests also check that
 * calls were made under the lock and that it is free afterwards, also after an exception.
 */
#include "tests/support/DialogGlobals.h"
#include "ui/logic/DoorlockTestLogicUnit.h"
#include "platform/ExceptionsUnit.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

namespace doorlock {

namespace {

// The dialog's clock in these tests: 14:30:15 on 5 March 2024.
TDateTime FixedNow()
{
    // A TDateTime counts days, with the time of day as the fraction, so date and time are simply
    // added.
    return EncodeDate(2024, 3, 5) + EncodeTime(14, 30, 15, 0);
}

// The dialogs' objects on the fakes, with the clock fixed at FixedNow().
template <class Base>
class WithDialogGlobals : public Base {
protected:
    TDialogGlobals globals{FixedNow};
};

struct TimesCase {
    const char* name;
    TDateTime now;
    const char* checkIn;
    const char* checkOut;
};

inline void PrintTo(const TimesCase& c, std::ostream* os)
{
    *os << c.name;
}

class InitialTimes : public ::testing::TestWithParam<TimesCase> {};

// The times are compared as the texts that go into the dialog's boxes, so their format is tested
// along with the arithmetic.
TEST_P(InitialTimes, AreAnHourBeforeAndTwoDaysAfter)
{
    const TTestCardTimes times = InitialTestCardTimes(GetParam().now);
    EXPECT_EQ(times.CheckIn, GetParam().checkIn);
    EXPECT_EQ(times.CheckOut, GetParam().checkOut);
}

// Half past midnight on 1 March 2024 minus an hour is 23:30 on 29 February, as 2024 is a leap
// year, while the two days are added to the 1st and give 3 March.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitialTimes,
    ::testing::Values(TimesCase{"Afternoon", FixedNow(), "2024-03-05 13:30:15", "2024-03-07 14:30:15"},
                      TimesCase{"AcrossMidnightAndLeapDay", EncodeDate(2024, 3, 1) + EncodeTime(0, 30, 0, 0),
                                "2024-02-29 23:30:00", "2024-03-03 00:30:00"},
                      TimesCase{"AcrossYearEnd", EncodeDate(2023, 12, 31) + EncodeTime(9, 5, 7, 0),
                                "2023-12-31 08:05:07", "2024-01-02 09:05:07"}),
    RowName);

// The boxes as the dialog opens them, and the settings of one write.
const char* const CheckIn = "2024-03-05 12:00:00";
const char* const CheckOut = "2024-03-07 11:00:00";
// The number that the fake driver is told to hand back after a successful write; it is unlike both
// 0 and the starting value in the test, so its origin is plain.
constexpr int64_t WrittenCardNo = 20240305143001;

struct WriteCase {
    const char* name;
    bool useNativeDoorlockDb;
    bool saveDoorlockRecord;
    bool isCopy;
    TDateTime storedTime; // the room's last check-in time in the database, 0 for none
    bool writeSucceeds;
    // Holds the calls completely and in order, so a missing, extra or early database call fails
    // the row. A failed write must not be followed by UpdateLastCheckInTime, yet a record is still
    // added when that option is on.
    std::vector<std::string> calls; // driver and database, in order
};

inline void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class TestCardWrite : public WithDialogGlobals<::testing::TestWithParam<WriteCase>> {};

TEST_P(TestCardWrite, IssuesTheCardWithTheTimesAsTyped)
{
    const WriteCase& c = GetParam();
    globals.SysOption->UseNativeDoorlockDb = c.useNativeDoorlockDb;
    globals.SysOption->SaveDoorlockRecord = c.saveDoorlockRecord;
    // With the native database on, a new card starts at the clock less this delay: 14:30:15 minus
    // 30 minutes is 14:00:15, as in the expected calls. With it off, the typed check-in is used
    // and the delay has no effect.
    globals.SysOption->DelayMinutes = 30;
    globals.SysOption->DelayMinutes2 = 45; // never used by the dialog
    // The key is building 00, floor 01 and room 01 joined. A copy with the native database starts
    // at this stored time; when it is 0, the room is first added with the delayed time and the
    // copy starts there.
    globals.Database->Stored["000101"] = c.storedTime;
    globals.Driver.WriteResult = c.writeSucceeds;
    globals.Driver.WrittenCardNo = WrittenCardNo;

    int64_t cardNo = 77; // cleared before the write
    const bool ok = TestWriteCard(globals.TestDesk(), {"00", "01", "01", CheckIn, CheckOut, c.isCopy}, cardNo);

    EXPECT_EQ(ok, c.writeSucceeds);
    // A failed write must leave 0, neither the 77 from before nor the number that the driver was
    // set up with.
    EXPECT_EQ(cardNo, c.writeSucceeds ? WrittenCardNo : 0);
    EXPECT_EQ(globals.calls.Texts(), c.calls);
    // The lock has to cover the database calls as well as the driver call, and be released once
    // the function returns.
    EXPECT_TRUE(globals.calls.AllUnderLock());
    EXPECT_FALSE(globals.RequestLockHeld());
}

// WriteCard: RegisterId|Building|Floor|Room|Guest|StartDate|StartTime|EndDate|EndTime|new or copy|
// CardNo on entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, TestCardWrite,
    ::testing::Values(
        WriteCase{"SwitchesOffOneDriverCallNoDatabase",
                  false,
                  false,
                  false,
                  0,
                  true,
                  {"WriteCard |00|01|01|Test|2024-03-05 12:00:00.000|2024-03-05 12:00:00.000|"
                   "2024-03-07 11:00:00.000|2024-03-07 11:00:00.000|new|0"}},
        WriteCase{"SwitchesOffCopyStartsAtTypedCheckIn",
                  false,
                  false,
                  true,
                  0,
                  false,
                  {"WriteCard |00|01|01|Test|2024-03-05 12:00:00.000|2024-03-05 12:00:00.000|"
                   "2024-03-07 11:00:00.000|2024-03-07 11:00:00.000|copy|0"}},
        WriteCase{"NativeNewCardStartsNowLessDelayAndIsStored",
                  true,
                  false,
                  false,
                  0,
                  true,
                  {"WriteCard |00|01|01|Test|2024-03-05 14:00:15.000|2024-03-05 14:00:15.000|"
                   "2024-03-07 11:00:00.000|2024-03-07 11:00:00.000|new|0",
                   "UpdateLastCheckInTime 000101 2024-03-05 14:00:15.000"}},
        WriteCase{"NativeNewCardFailedIsNotStored",
                  true,
                  false,
                  false,
                  0,
                  false,
                  {"WriteCard |00|01|01|Test|2024-03-05 14:00:15.000|2024-03-05 14:00:15.000|"
                   "2024-03-07 11:00:00.000|2024-03-07 11:00:00.000|new|0"}},
        WriteCase{"NativeCopyWithoutStoredTimeAddsTheRoomFirst",
                  true,
                  false,
                  true,
                  0,
                  false,
                  {"GetLastCheckInTime 000101", "AddRoom 000101 2024-03-05 14:00:15.000",
                   "WriteCard |00|01|01|Test|2024-03-05 14:00:15.000|2024-03-05 14:00:15.000|"
                   "2024-03-07 11:00:00.000|2024-03-07 11:00:00.000|copy|0"}},
        WriteCase{"NativeCopyWithStoredTimeStartsThereAndKeepsIt",
                  true,
                  false,
                  true,
                  EncodeDate(2024, 3, 1) + EncodeTime(8, 15, 0, 0),
                  true,
                  {"GetLastCheckInTime 000101",
                   "WriteCard |00|01|01|Test|2024-03-01 08:15:00.000|2024-03-01 08:15:00.000|"
                   "2024-03-07 11:00:00.000|2024-03-07 11:00:00.000|copy|0"}},
        WriteCase{"FailedWriteStillRecordedWithCardNumberZero",
                  false,
                  true,
                  false,
                  0,
                  false,
                  {"WriteCard |00|01|01|Test|2024-03-05 12:00:00.000|2024-03-05 12:00:00.000|"
                   "2024-03-07 11:00:00.000|2024-03-07 11:00:00.000|new|0",
                   "AddIssueCardRecord |0|000101|1|2024-03-05 12:00:00.000|2024-03-05 12:00:00.000|"
                   "2024-03-07 11:00:00.000|new|Test|2024-03-05 14:30:15.000"}},
        WriteCase{"RecordAfterStoredNewCardCarriesItsNumber",
                  true,
                  true,
                  false,
                  0,
                  true,
                  {"WriteCard |00|01|01|Test|2024-03-05 14:00:15.000|2024-03-05 14:00:15.000|"
                   "2024-03-07 11:00:00.000|2024-03-07 11:00:00.000|new|0",
                   "UpdateLastCheckInTime 000101 2024-03-05 14:00:15.000",
                   "AddIssueCardRecord |20240305143001|000101|1|2024-03-05 14:00:15.000|2024-03-05 12:00:00.000|"
                   "2024-03-07 11:00:00.000|new|Test|2024-03-05 14:30:15.000"}}),
    RowName);

class TestCardWriteFixture : public WithDialogGlobals<::testing::Test> {};

// The blanks are part of the texts: " 1", "02 " and "0 3" reach the driver as they are, and joined
// they give the room number " 102 0 3" in the record.
TEST_F(TestCardWriteFixture, RoomTextsAreUsedUntrimmed)
{
    globals.SysOption->SaveDoorlockRecord = true;
    int64_t cardNo = 0;
    TestWriteCard(globals.TestDesk(), {" 1", "02 ", "0 3", CheckIn, CheckOut, false}, cardNo);
    // The native database is left off, so the write and its record are the two calls expected.
    ASSERT_EQ(globals.calls.Count(), 2u);
    EXPECT_EQ(globals.calls.Texts()[0].rfind("WriteCard | 1|02 |0 3|Test|", 0), 0u) << globals.calls.Texts()[0];
    EXPECT_EQ(globals.calls.Texts()[1].rfind("AddIssueCardRecord |" + std::to_string(cardNo) + "| 102 0 3|1|", 0), 0u)
        << globals.calls.Texts()[1];
}

TEST_F(TestCardWriteFixture, DriverErrorPassesThroughWithTheLockReleasedAndNothingRecorded)
{
    globals.SysOption->UseNativeDoorlockDb = true;
    globals.SysOption->SaveDoorlockRecord = true;
    // Throws from inside the driver call, while the request lock is held, which is the moment when
    // a lock released by hand would stay locked.
    globals.Driver.DuringWrite = [] { throw EConvertError("'202403051430A01' is not a valid integer value"); };
    int64_t cardNo = 0;
    EXPECT_THROW(TestWriteCard(globals.TestDesk(), {"00", "01", "A01", CheckIn, CheckOut, false}, cardNo),
                 EConvertError);
    // The one entry is the write itself, logged before the error. Both database options are on, so
    // their absence from the list shows that the exception skipped them.
    ASSERT_EQ(globals.calls.Count(), 1u);
    EXPECT_EQ(globals.calls.Texts()[0].rfind("WriteCard ", 0), 0u);
    EXPECT_FALSE(globals.RequestLockHeld());
    EXPECT_EQ(cardNo, 0);
}

struct BadTimeCase {
    const char* name;
    const char* checkIn;
    const char* checkOut;
    const char* message;
};

inline void PrintTo(const BadTimeCase& c, std::ostream* os)
{
    *os << c.name;
}

class TestCardWriteBadTime : public WithDialogGlobals<::testing::TestWithParam<BadTimeCase>> {};

// A copy with the native database would begin by asking for the stored time. The empty call list
// therefore shows that both typed times are converted before the database or the driver is
// touched.
TEST_P(TestCardWriteBadTime, RaisesTheConversionErrorBeforeAnythingIsWritten)
{
    const BadTimeCase& c = GetParam();
    globals.SysOption->UseNativeDoorlockDb = true;
    globals.SysOption->SaveDoorlockRecord = true;
    int64_t cardNo = 0;
    try {
        TestWriteCard(globals.TestDesk(), {"00", "01", "01", c.checkIn, c.checkOut, true}, cardNo);
        // Reached only when the call returns normally; without it a missing error would let the
        // test pass.
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(globals.calls.Count(), 0u);
    EXPECT_FALSE(globals.RequestLockHeld());
}

// In the last row both times are bad and the message names 'x', so the check-in is converted
// first. Hour 24 is refused and not carried over to the next day.
INSTANTIATE_TEST_SUITE_P(
    Cases, TestCardWriteBadTime,
    ::testing::Values(BadTimeCase{"EmptyCheckIn", "", CheckOut, "'' is not a valid date and time"},
                      BadTimeCase{"WordCheckIn", "tomorrow", CheckOut, "'tomorrow' is not a valid date and time"},
                      BadTimeCase{"ThirtiethOfFebruary", "2024-02-30 10:00:00", CheckOut,
                                  "'2024-02-30 10:00:00' is not a valid date and time"},
                      BadTimeCase{"EmptyCheckOut", CheckIn, "", "'' is not a valid date and time"},
                      BadTimeCase{"HourBeyondTheDay", CheckIn, "2024-03-07 24:00:00",
                                  "'2024-03-07 24:00:00' is not a valid date and time"},
                      BadTimeCase{"BothBadCheckInFirst", "x", "y", "'x' is not a valid date and time"}),
    RowName);

class TestCardButtons : public WithDialogGlobals<::testing::Test> {};

// Each button maps to one driver call without arguments, and comparing the whole list also rules
// out extra ones such as an implied OpenPort before the beep.
TEST_F(TestCardButtons, PortBeepAndEraseCallTheDriverOnceEachUnderTheLock)
{
    TestOpenPort(globals.TestDesk());
    TestClosePort(globals.TestDesk());
    TestBeep(globals.TestDesk());
    TestEraseCard(globals.TestDesk());
    EXPECT_EQ(globals.calls.Texts(), (std::vector<std::string>{"OpenPort", "ClosePort", "Beep", "EraseCard"}));
    EXPECT_TRUE(globals.calls.AllUnderLock());
    EXPECT_FALSE(globals.RequestLockHeld());
}

TEST_F(TestCardButtons, ReadStartsFromZeroAndGivesTheNumberWhateverTheResult)
{
    globals.Driver.ReadResult = true;
    globals.Driver.ReadCardNo = 20240305143001;
    EXPECT_EQ(TestReadCard(globals.TestDesk()), 20240305143001);
    // ReadCardNo is still set from the first read, but the failed one gives 0, so a number from an
    // earlier card is not shown again.
    globals.Driver.ReadResult = false;
    EXPECT_EQ(TestReadCard(globals.TestDesk()), 0);
    // The 0 is the card number on entry; the second call shows it too, so nothing is carried over
    // between reads.
    EXPECT_EQ(globals.calls.Texts(), (std::vector<std::string>{"ReadCard 0", "ReadCard 0"}));
    EXPECT_TRUE(globals.calls.AllUnderLock());
}

// As with the write, the error reaches the caller unchanged, and the lock must be free for the
// next request.
TEST_F(TestCardButtons, ReadErrorPassesThroughWithTheLockReleased)
{
    globals.Driver.DuringRead = [] { throw EInOutError("File not found"); };
    EXPECT_THROW(TestReadCard(globals.TestDesk()), EInOutError);
    EXPECT_FALSE(globals.RequestLockHeld());
}

TEST_F(TestCardButtons, MissingDriverRaisesInsteadOfCrashing)
{
    // Takes the driver away, so the calls below must fail with an ordinary exception that the
    // dialog can catch.
    globals.WithoutDriver();
    int64_t cardNo = 0;
    EXPECT_THROW(TestOpenPort(globals.TestDesk()), Exception);
    EXPECT_THROW(TestReadCard(globals.TestDesk()), Exception);
    EXPECT_THROW(TestWriteCard(globals.TestDesk(), {"00", "01", "01", CheckIn, CheckOut, false}, cardNo), Exception);
    // The write also leaves no database call behind, and the lock is free after three failures in
    // a row.
    EXPECT_TRUE(globals.calls.Texts().empty());
    EXPECT_FALSE(globals.RequestLockHeld());
}

} // namespace

} // namespace doorlock

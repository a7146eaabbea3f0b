// Issuing one card, called directly as the test dialog does: the start of validity, the
// driver's number, the database bookkeeping and where "now" is read.
#include "cards/CardIssueUnit.h"
#include "platform/ExceptionsUnit.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/RecordingRecordManager.h"

#include <gtest/gtest.h>

namespace doorlock {

namespace {

const TDateTime T0 = EncodeDate(2024, 3, 5) + EncodeTime(15, 0, 0, 0);

// Driver and database are recorders that keep each call as one line of text, so a test compares
// whole calls, their arguments and their order at once. Each test gets a fresh fixture, with no
// calls recorded and the clock back at its first reading.
class CardIssue : public ::testing::Test {
protected:
    void SetUp() override
    {
        issue.RegisterId = "R7";
        issue.BuildingCode = "01";
        issue.FloorCode = "02";
        issue.RoomNo = "03";
        issue.GuestName = "Li";
        // One hour before T0, so the start on a card shows where it came from: 14:00 is the
        // check-in time, while a time derived from the clock is 15:00 less the delay.
        issue.CheckInTime = EncodeDate(2024, 3, 5) + EncodeTime(14, 0, 0, 0);
        issue.CheckOutTime = EncodeDate(2024, 3, 6) + EncodeTime(12, 0, 0, 0);
    }
    int readings = 0;
    // Every reading of the clock is one minute later than the one before.
    const TClock clock = [this] { return IncMinutes(T0, readings++); };
    TRecordingDoorlock driver;
    TRecordingRecordManager recordingDatabase;
    TRecordingRecordStore* database = &recordingDatabase.Store;
    TCardIssue issue;
    int64_t CardNo = 0;
};

// The codes are joined without a separator, and empty codes add nothing, so an empty issue gives
// an empty key.
TEST_F(CardIssue, RoomKeyJoinsTheThreeCodes)
{
    EXPECT_EQ(RoomKey(issue), "010203");
    EXPECT_EQ(RoomKey(TCardIssue{}), "");
}

// With UseNativeDoorlockDb off the delay of 10 minutes has no effect: the start stays 14:00, not
// 14:50. With SaveDoorlockRecord off as well, the database must see no call.
TEST_F(CardIssue, WithoutTheLocalDatabaseTheCardStartsAtCheckIn)
{
    EXPECT_TRUE(IssueCard(&driver, &recordingDatabase.Manager, issue, {.DelayMinutes = 10}, clock, CardNo));
    EXPECT_EQ(CardNo, driver.WrittenCardNo);
    EXPECT_EQ(driver.Calls, std::vector<std::string>{"WriteCard R7|01|02|03|Li|2024-03-05 14:00:00.000|"
                                                     "2024-03-05 14:00:00.000|2024-03-06 12:00:00.000|"
                                                     "2024-03-06 12:00:00.000|new|0"});
    EXPECT_TRUE(database->Calls.empty());
    EXPECT_EQ(readings, 0); // the clock is not needed
}

// The start is the first reading of the clock, the record's operating time the second.
TEST_F(CardIssue, NowIsReadAgainForTheRecord)
{
    EXPECT_TRUE(IssueCard(&driver, &recordingDatabase.Manager, issue,
                          {.UseNativeDoorlockDb = true, .SaveDoorlockRecord = true, .DelayMinutes = 30}, clock,
                          CardNo));
    // The first reading, 15:00, less 30 minutes gives 14:30, which goes both to the room and into
    // the record. The second reading, 15:01, is the operating time.
    EXPECT_EQ(database->Calls,
              (std::vector<std::string>{"UpdateLastCheckInTime 010203 2024-03-05 14:30:00.000",
                                        "AddIssueCardRecord R7|202403051450101|010203|1|2024-03-05 14:30:00.000|"
                                        "2024-03-05 14:00:00.000|2024-03-06 12:00:00.000|new|Li|"
                                        "2024-03-05 15:01:00.000"}));
}

// A copy must open the same door as the card before it, so it takes the room's stored start, 1
// March 09:00, and the 30 minutes are not applied. The lookup is the only database call: an update
// would show up as a second entry.
TEST_F(CardIssue, CopyNeverChangesTheStoredTime)
{
    issue.IsCopy = true;
    database->Stored["010203"] = EncodeDate(2024, 3, 1) + EncodeTime(9, 0, 0, 0);
    EXPECT_TRUE(IssueCard(&driver, &recordingDatabase.Manager, issue, {.UseNativeDoorlockDb = true, .DelayMinutes = 30},
                          clock, CardNo));
    EXPECT_EQ(database->Calls, std::vector<std::string>{"GetLastCheckInTime 010203"});
    EXPECT_EQ(driver.Calls, std::vector<std::string>{"WriteCard R7|01|02|03|Li|2024-03-01 09:00:00.000|"
                                                     "2024-03-01 09:00:00.000|2024-03-06 12:00:00.000|"
                                                     "2024-03-06 12:00:00.000|copy|0"});
}

// The driver leaves 99 behind although it reports failure. That number must reach neither the
// caller nor the record, which both get 0.
TEST_F(CardIssue, FailedWriteLeavesNoNumberAndRecordsZero)
{
    driver.WriteResult = false;
    driver.CardNoOnFailure = 99;
    EXPECT_FALSE(IssueCard(&driver, &recordingDatabase.Manager, issue,
                           {.UseNativeDoorlockDb = true, .SaveDoorlockRecord = true}, clock, CardNo));
    EXPECT_EQ(CardNo, 0);
    ASSERT_EQ(database->Calls.size(), 1u); // no UpdateLastCheckInTime after a failure
    // A search allowed to match only at position 0 is a prefix test, so the times further on in
    // the record are left open.
    EXPECT_EQ(database->Calls[0].rfind("AddIssueCardRecord R7|0|010203|1|", 0), 0u);
}

// A null driver counts as a failed write, not as an error: the result is false and the record
// carries number 0. The local database is off, so the start is check-in, and the record's
// operating time is the first clock reading, 15:00.
TEST_F(CardIssue, WithoutDriverNothingIsWrittenButTheAttemptIsRecorded)
{
    EXPECT_FALSE(IssueCard(nullptr, &recordingDatabase.Manager, issue, {.SaveDoorlockRecord = true}, clock, CardNo));
    EXPECT_EQ(CardNo, 0);
    EXPECT_EQ(database->Calls, std::vector<std::string>{"AddIssueCardRecord R7|0|010203|1|2024-03-05 14:00:00.000|"
                                                        "2024-03-05 14:00:00.000|2024-03-06 12:00:00.000|new|Li|"
                                                        "2024-03-05 15:00:00.000"});
}

// Unlike a write that returns false, an exception passes through to the caller and leaves no
// record of the attempt.
TEST_F(CardIssue, DriverErrorStopsBeforeTheBookkeeping)
{
    driver.DuringWrite = [] { throw Exception("encoder failed"); };
    EXPECT_THROW(IssueCard(&driver, &recordingDatabase.Manager, issue,
                           {.UseNativeDoorlockDb = true, .SaveDoorlockRecord = true}, clock, CardNo),
                 Exception);
    EXPECT_TRUE(database->Calls.empty());
    EXPECT_EQ(CardNo, 0);
}

// Without a manager there is no stored time to copy, so the start falls back to the clock: 15:00
// less 5 minutes is 14:55. Both database flags are set, yet the null manager must not make the
// call fail.
TEST_F(CardIssue, WithoutRecordManagerACopyStartsNow)
{
    issue.IsCopy = true;
    EXPECT_TRUE(IssueCard(&driver, nullptr, issue,
                          {.UseNativeDoorlockDb = true, .SaveDoorlockRecord = true, .DelayMinutes = 5}, clock, CardNo));
    EXPECT_EQ(driver.Calls, std::vector<std::string>{"WriteCard R7|01|02|03|Li|2024-03-05 14:55:00.000|"
                                                     "2024-03-05 14:55:00.000|2024-03-06 12:00:00.000|"
                                                     "2024-03-06 12:00:00.000|copy|0"});
}

} // namespace

} // namespace doorlock

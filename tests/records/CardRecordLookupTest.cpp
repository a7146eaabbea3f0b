// The card record a read card finds: the newest of its records, none for a card without one,
// and never the record of a write that failed (card number 0).
#include "platform/LogFileUnit.h"
#include "tests/support/RecordsTestDatabase.h"

#include <gtest/gtest.h>

namespace doorlock {
namespace {

// Too large for 32 bits, so the number has to stay an int64_t; the records hold it as decimal
// text.
const int64_t Card = 2025031409200412;

// Builds a record without storing it. The register id serves as a label that tells the rows apart
// in the checks.
TTestRecord CardRecord(const std::string& registerId, const std::string& guest, TDateTime operatingTime,
                       const std::string& cardNo = std::to_string(Card))
{
    TTestRecord record{registerId, "0412", guest, operatingTime};
    record.CardNo = cardNo;
    return record;
}

TEST(CardRecordLookup, FindsTheNewestRecordOfTheCard)
{
    TRecordsDatabase db;
    db.Add(CardRecord("OLD", "Silva", At(2025, 3, 14, 9, 0)));
    // The newest record is added neither first nor last, so picking by insertion order would fail.
    db.Add(CardRecord("NEW", "张三", At(2025, 3, 14, 10, 0)));
    db.Add(CardRecord("EARLIER", "Silva", At(2025, 3, 13, 9, 0)));
    // Newer than all the others but on another card: it would win if the lookup ignored the card
    // number.
    db.Add(CardRecord("OTHER", "Li", At(2025, 3, 15, 9, 0), std::to_string(Card + 1)));

    const std::optional<TIssueCardRecord> found = db.Manager->FindIssueCardRecord(Card);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->RegisterId, "NEW");
    EXPECT_EQ(found->CardNo, std::to_string(Card));
    EXPECT_EQ(found->RoomNo, "0412");
    EXPECT_EQ(found->GuestName, Gbk("张三"));
    EXPECT_EQ(found->OpratingTime, At(2025, 3, 14, 10, 0));
    // One day after the operating time, a value CardRecord leaves to the record's own defaults.
    EXPECT_EQ(found->CheckOutTime, At(2025, 3, 15, 10, 0));
}

// With equal times the row added last must win, so ordering by time alone is not enough.
TEST(CardRecordLookup, TheLaterRowWinsASharedOperatingTime)
{
    TRecordsDatabase db;
    db.Add(CardRecord("FIRST", "", At(2025, 3, 14, 9, 0)));
    db.Add(CardRecord("SECOND", "", At(2025, 3, 14, 9, 0)));
    const std::optional<TIssueCardRecord> found = db.Manager->FindIssueCardRecord(Card);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->RegisterId, "SECOND");
}

TEST(CardRecordLookup, ACardWithoutARecordFindsNothing)
{
    TRecordsDatabase db;
    db.Add(CardRecord("A", "", At(2025, 3, 14, 9, 0)));
    EXPECT_FALSE(db.Manager->FindIssueCardRecord(Card + 1));
    // The number's text must match whole, not as a prefix or a suffix.
    EXPECT_FALSE(db.Manager->FindIssueCardRecord(Card / 10));
    // The card's number ends in these digits; Card / 10 above is its first 15.
    EXPECT_FALSE(db.Manager->FindIssueCardRecord(412));
}

TEST(CardRecordLookup, AFailedWriteIsNeverACardsRecord)
{
    TRecordsDatabase db;
    db.Add(CardRecord("REFUSED", "", At(2025, 3, 14, 9, 0), "0"));
    // Proves that the row exists, so the empty result for 0 comes from the lookup and not from a
    // missing record.
    EXPECT_EQ(SqliteCount(db.File, "select count(*) from T_IssueCardRecord where CardNo='0'"), 1);
    EXPECT_FALSE(db.Manager->FindIssueCardRecord(0));
    EXPECT_FALSE(db.Manager->FindIssueCardRecord(-1));
}

TEST(CardRecordLookup, AFailureIsLoggedAndFindsNothing)
{
    TempDir logDir;
    // Declared before the database, which gets a pointer to it, so the log is destroyed after its
    // user.
    TLogFile log(logDir.File("20250314.LOG"));
    TRecordsDatabase db(&log);
    db.Add(CardRecord("A", "", At(2025, 3, 14, 9, 0)));
    // Makes the next query fail; SQLite's error names the missing table, which is what the log is
    // searched for.
    SqliteExec(db.File, "drop table T_IssueCardRecord");
    EXPECT_FALSE(db.Manager->FindIssueCardRecord(Card));
    EXPECT_NE(ReadFileBytes(log.FileName).find("T_IssueCardRecord"), std::string::npos);
}

} // namespace
} // namespace doorlock

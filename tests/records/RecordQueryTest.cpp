/*
 * Checks reading issue card records back through the record manager: which ones a filter matches,
 * in what order, how pages join up and what a failure returns. A page is asked for with a filter,
 * the position after which it starts and a size, and it hands back the position for the next one.
 * The filter cases come from the test support code and compare the listing with the count for the
 * same filter. The other tests build their own records.
 */
#include "records/postgres/RecordStoreFactoryUnit.h"
#include "tests/support/RecordsTestDatabase.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace doorlock {
namespace {

using Ids = std::vector<std::string>;

class RecordQuery : public ::testing::TestWithParam<TQueryCase> {};

TEST_P(RecordQuery, ListsTheMatchingRecordsNewestFirstAndCountsThem)
{
    const TQueryCase& c = GetParam();
    TRecordsDatabase db;
    for (const TTestRecord& r : QueryRecords())
        db.Add(r);
    const TRecordQuery query = QueryFor(c);

    const TRecordPage page = db.Manager->QueryIssueCardRecords(query, nullptr, 100);
    ASSERT_TRUE(page.Ok) << page.Error;
    Ids got;
    for (const TIssueCardRecord& r : page.Records)
        got.push_back(r.RegisterId);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(db.Manager->CountIssueCardRecords(query), static_cast<int64_t>(c.expected.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordQuery, ::testing::ValuesIn(QueryCases()), RowName);

TEST(RecordPaging, RecordsAddedBetweenPagesCauseNoGapAndNoDuplicate)
{
    TRecordsDatabase db;
    // Three records to a minute, so pages end inside a run of equal times.
    std::vector<std::string> before;
    for (int i = 0; i < 30; ++i) {
        const std::string id = "R" + std::to_string(i);
        // i / 3 puts three records in one minute. The first page of 7 is R29 to R23, which leaves
        // R22 and R21 of minute 7 for the next page.
        db.Add({id, "0101", "", At(2024, 3, 5, 10, i / 3)});
        before.push_back(id);
    }
    std::vector<std::string> seen;
    TRecordPosition position;
    const TRecordPosition* after = nullptr;
    for (int pageNo = 0;; ++pageNo) {
        const TRecordPage page = db.Manager->QueryIssueCardRecords({}, after, 7);
        ASSERT_TRUE(page.Ok) << page.Error;
        for (const TIssueCardRecord& r : page.Records)
            seen.push_back(r.RegisterId);
        if (page.Records.empty())
            break;
        // Newer records, and one with the very time the page ended on.
        db.Add({"N" + std::to_string(pageNo), "0101", "", At(2024, 3, 6, 0, pageNo)});
        // Its id is higher than that of the page's last record, so at an equal time it sorts
        // before it, in the part already read. A position holding just the time could not place
        // it.
        db.Add({"S" + std::to_string(pageNo), "0101", "", page.Records.back().OpratingTime});
        // The page dies at the end of this pass, so the position is copied to a variable that
        // lives on, and after points to that.
        position = page.Next;
        after = &position;
    }
    std::vector<std::string> expected(before.rbegin(), before.rend());
    // Within one minute the later-added record (higher id) comes first.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

TEST(RecordQueryFailure, MissingTableGivesTheMessageAndAnEmptyPage)
{
    TempDir dir;
    const std::string file = dir.File("Client.db");
    SqliteExec(file, "create table T_Room(RoomNo text, LastCheckInTime text);");
    TDoorlockRecordManager manager(MakeRecordStore(file), nullptr);
    const TRecordPage page = manager.QueryIssueCardRecords({}, nullptr, 10);
    EXPECT_FALSE(page.Ok);
    EXPECT_NE(page.Error.find("T_IssueCardRecord"), std::string::npos) << page.Error;
    std::string error;
    // -1 marks the failure, since 0 is a valid count.
    EXPECT_EQ(manager.CountIssueCardRecords({}, &error), -1);
    EXPECT_NE(error.find("T_IssueCardRecord"), std::string::npos) << error;
}

TEST(RecordQueryValues, RecordComesBackAsStored)
{
    TRecordsDatabase db;
    // The times differ from one another, so two swapped columns would show, and the half second
    // checks that milliseconds are kept.
    db.Manager->AddIssueCardRecord(Gbk("登记1"), "87654321", Gbk("0312"), 3, At(2024, 3, 4, 14, 0),
                                   At(2024, 3, 5, 14, 30), At(2024, 3, 6, 12, 0), true, Gbk("王五"),
                                   At(2024, 3, 5, 14, 31, 2, 500));
    const TRecordPage page = db.Manager->QueryIssueCardRecords({}, nullptr, 10);
    ASSERT_TRUE(page.Ok) << page.Error;
    ASSERT_EQ(page.Records.size(), 1u);
    const TIssueCardRecord& r = page.Records[0];
    EXPECT_EQ(r.RegisterId, Gbk("登记1"));
    EXPECT_EQ(r.CardNo, "87654321");
    EXPECT_EQ(r.RoomNo, Gbk("0312"));
    EXPECT_EQ(r.CardType, 3);
    EXPECT_EQ(FormatStoredDateTime(r.LastCheckInTime), "2024-03-04 14:00:00.000");
    EXPECT_EQ(FormatStoredDateTime(r.CheckInTime), "2024-03-05 14:30:00.000");
    EXPECT_EQ(FormatStoredDateTime(r.CheckOutTime), "2024-03-06 12:00:00.000");
    EXPECT_TRUE(r.IsCopy);
    EXPECT_EQ(r.GuestName, Gbk("王五"));
    EXPECT_EQ(FormatStoredDateTime(r.OpratingTime), "2024-03-05 14:31:02.500");
}

} // namespace
} // namespace doorlock

// The card records' query, count and deletion against a real PostgreSQL server: the same
// table of cases as on Client.db, with the same answers.
#include "platform/CodePageUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/postgres/RecordStoreFactoryUnit.h"
#include "tests/support/PgTestCluster.h"
#include "tests/support/RecordQueryCases.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace doorlock {
namespace {

using Ids = std::vector<std::string>;

// A database of its own on the shared cluster, with the record manager on it.
class TPgRecordsDatabase {
public:
    // ConnInfo is declared before Manager and so is ready when the store is made from it. There is
    // no log, so failures show only in what the calls return.
    TPgRecordsDatabase()
        : ConnInfo(SharedCluster().CreateDatabase()),
          Manager(std::make_unique<TDoorlockRecordManager>(MakeRecordStore("unused-Client.db", ConnInfo), nullptr))
    {
    }

    // Derives the other times from the operating time, in days: the last check-in is 12 hours
    // earlier, the check-in 6 hours earlier and the check-out one day later. Texts go in as GBK,
    // as the manager expects.
    void Add(const TTestRecord& r)
    {
        Manager->AddIssueCardRecord(Gbk(r.RegisterId), Gbk(r.CardNo), Gbk(r.RoomNo), r.CardType, r.OpratingTime - 0.5,
                                    r.OpratingTime - 0.25, r.OpratingTime + 1, r.IsCopy, Gbk(r.GuestName),
                                    r.OpratingTime);
    }

    // Keeps the query's own order, so callers can compare order as well as content.
    Ids All()
    {
        const TRecordPage page = Manager->QueryIssueCardRecords({}, nullptr, 1000);
        Ids ids;
        for (const TIssueCardRecord& r : page.Records)
            ids.push_back(r.RegisterId);
        return ids;
    }

    std::string ConnInfo;
    std::unique_ptr<TDoorlockRecordManager> Manager;
};

// One database with the records for every case, made once for the suite: the cases only read.
class PgRecordQuery : public ::testing::TestWithParam<TQueryCase> {
protected:
    static void SetUpTestSuite()
    {
        // A static member, since gtest makes a new fixture object for every case.
        Db = std::make_unique<TPgRecordsDatabase>();
        for (const TTestRecord& r : QueryRecords())
            Db->Add(r);
    }
    static void TearDownTestSuite() { Db.reset(); }

    static std::unique_ptr<TPgRecordsDatabase> Db;
};

std::unique_ptr<TPgRecordsDatabase> PgRecordQuery::Db;

TEST_P(PgRecordQuery, ListsTheMatchingRecordsNewestFirstAndCountsThem)
{
    const TQueryCase& c = GetParam();
    const TRecordQuery query = QueryFor(c);
    // The limit of 100 must stay above the largest expected list, or the page would be cut short
    // while the count is not.
    const TRecordPage page = Db->Manager->QueryIssueCardRecords(query, nullptr, 100);
    ASSERT_TRUE(page.Ok) << page.Error;
    Ids got;
    for (const TIssueCardRecord& r : page.Records)
        got.push_back(r.RegisterId);
    EXPECT_EQ(got, c.expected);
    std::string error;
    EXPECT_EQ(Db->Manager->CountIssueCardRecords(query, &error), static_cast<int64_t>(c.expected.size())) << error;
}

TEST_P(PgRecordQuery, PagesOfTwoJoinUpWithoutGapOrDuplicate)
{
    const TQueryCase& c = GetParam();
    const TRecordQuery query = QueryFor(c);
    Ids got;
    // Holds a copy of the page's end, because the page itself is gone by the next turn; after
    // points here, and is null only for the first page.
    TRecordPosition position;
    const TRecordPosition* after = nullptr;
    // At most 20 pages of two, so 40 records; a position that never advanced would end in a failed
    // comparison and not in an endless loop.
    for (int pageNo = 0; pageNo < 20; ++pageNo) {
        const TRecordPage page = Db->Manager->QueryIssueCardRecords(query, after, 2);
        ASSERT_TRUE(page.Ok) << page.Error;
        if (page.Records.empty())
            break;
        for (const TIssueCardRecord& r : page.Records)
            got.push_back(r.RegisterId);
        position = page.Next;
        after = &position;
    }
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PgRecordQuery, ::testing::ValuesIn(QueryCases()), RowName);

TEST(PgRecordDeletion, DeletesOnlyRecordsBeforeTheTimeAtMostTheLimitAtATime)
{
    TPgRecordsDatabase db;
    const TDateTime boundary = At(2024, 3, 1, 12, 0, 0, 0);
    // The three records lie one millisecond before, exactly at and one millisecond after the
    // boundary, as a day has 86400000 ms.
    db.Add({"Older", "0101", "", boundary - 1.0 / 86400000});
    db.Add({"Boundary", "0101", "", boundary});
    db.Add({"Newer", "0101", "", boundary + 1.0 / 86400000});
    for (int i = 0; i < 4; ++i)
        db.Add({"Old" + std::to_string(i), "0102", "", At(2023, 1, 1 + i)});

    // Five of the seven records are older than the boundary: Older and Old0 to Old3. With a limit
    // of 3 the calls delete 3, then 2, then 0.
    EXPECT_EQ(db.Manager->DeleteIssueCardRecordsBefore(boundary, 3), 3);
    EXPECT_EQ(db.All().size(), 4u);
    EXPECT_EQ(db.Manager->DeleteIssueCardRecordsBefore(boundary, 3), 2);
    EXPECT_EQ(db.Manager->DeleteIssueCardRecordsBefore(boundary, 3), 0);
    // The record exactly at the boundary stays, and the newest comes first.
    EXPECT_EQ(db.All(), (Ids{"Newer", "Boundary"}));
}

} // namespace
} // namespace doorlock

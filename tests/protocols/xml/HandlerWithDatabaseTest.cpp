// Request handling with both database switches on, against a real Client.db: what a new
// card stores is what a copy reads back, and every attempt is recorded.
#include "records/postgres/RecordStoreFactoryUnit.h"
#include "platform/CodePageUnit.h"
#include "protocols/xml/XmlConnectionUnit.h"
#include "tests/support/FixedClock.h"
#include "tests/support/MemoryConnection.h"
#include "tests/support/ServiceObjects.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace doorlock {

namespace {

// Issues cards against an SQLite file and reads the tables back through a connection of the test's
// own. SetUp creates the schema and puts a real record store behind the service objects, Handle
// answers one request, and Rows returns what a query finds. The requests differ just in register
// id and copy flag, so other differences between the stored rows come from the clock and the
// driver, which the test changes between calls.
std::string IssueRequest(const std::string& registerId, bool copy)
{
    // The first child is called Id here, which does no harm because children are read by position.
    // The apostrophe in the guest's name must come back from the database unchanged.
    return "<Request type=\"IssueCard\"><Id/><RegisterId>" + registerId +
           "</RegisterId><BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomNo>03</RoomNo>"
           "<GuestName>O'Brien</GuestName><CheckInDate>2024-03-05</CheckInDate><CheckInTime>09:00</CheckInTime>"
           "<CheckOutDate>2024-03-07</CheckOutDate><CheckOutTime>12:00</CheckOutTime><IsCopy>" +
           (copy ? "1" : "0") + "</IsCopy></Request>";
}

class HandlerWithDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(dir.File("Client.db").c_str(), &raw), SQLITE_OK);
        db.reset(raw);
        // The tables are created before the record manager opens the same file, so they are there
        // for its first statement.
        ASSERT_EQ(sqlite3_exec(db.get(), ReadFileBytes(DOORLOCK_SCHEMA_FILE).c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
        objects.Records =
            std::make_unique<TDoorlockRecordManager>(MakeRecordStore(dir.File("Client.db")), objects.Log.get());
        // This test looks at the tables instead of a recording store's calls.
        objects.Database = nullptr;
        objects.Records->Open();
        objects.Settings.UseNativeDoorlockDb = true;
        objects.Settings.SaveDoorlockRecord = true;
        // Ten minutes set the stored start apart from the clock. DelayMinutes2 is not set here,
        // and the check-out is expected at the requested 12:00.
        objects.Settings.DelayMinutes = 10;
    }

    std::string Handle(const std::string& request)
    {
        TMemoryConnection connection;
        AnswerXmlRequest(connection, objects.Desk(), Utf8RequestToCp936(request));
        return connection.Sent;
    }

    // The rows of a query, each row's columns joined by "|".
    std::vector<std::string> Rows(const std::string& sql)
    {
        std::vector<std::string> rows;
        sqlite3_stmt* statement = nullptr;
        // EXPECT is used because googletest's ASSERT macros need a void function. After a failed
        // prepare the statement is null, the loop is skipped and the result is empty.
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        while (statement && sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // SQLite gives a null pointer for an SQL NULL, which becomes the text "NULL" and
                // so differs from an empty string.
                const auto* text = sqlite3_column_text(statement, i);
                row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
        return rows;
    }

    TempDir dir;
    TRecordingDoorlock driver;
    TFixedClock clock{EncodeDate(2024, 3, 5)};
    // Takes the driver and the clock declared above, so those have to be constructed first. Moving
    // the clock later also moves the time the handler sees.
    TServiceObjects objects{dir, &driver, clock.Clock()};
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close};
};

TEST_F(HandlerWithDatabase, NewCardStoresItsStartACopyReadsItBackAndEveryAttemptIsRecorded)
{
    clock.Set(EncodeDate(2024, 3, 5) + EncodeTime(14, 30, 0, 0));
    driver.WrittenCardNo = 2024030514300103;
    EXPECT_NE(Handle(IssueRequest("R1", false)).find("<ResultCode>200</ResultCode>"), std::string::npos);
    EXPECT_EQ(Rows("select RoomNo, LastCheckInTime from T_Room"),
              std::vector<std::string>{"010203|2024-03-05 14:20:00.000"});

    // Later the same day a copy starts at exactly the stored time and leaves it as it was.
    clock.Set(EncodeDate(2024, 3, 5) + EncodeTime(16, 0, 0, 0));
    driver.WrittenCardNo = 2024030516000103;
    EXPECT_NE(Handle(IssueRequest("R1", true)).find("<ResultCode>200</ResultCode>"), std::string::npos);
    // Stops the test here if a call is missing, since the next check indexes the second one.
    ASSERT_EQ(driver.Calls.size(), 2u);
    // A start worked out afresh would be 16:00 less 10 minutes, 15:50. Finding 14:20 in both
    // places proves that it was read from the room.
    EXPECT_NE(driver.Calls[1].find("|2024-03-05 14:20:00.000|2024-03-05 14:20:00.000|"), std::string::npos)
        << driver.Calls[1];
    EXPECT_EQ(Rows("select RoomNo, LastCheckInTime from T_Room"),
              std::vector<std::string>{"010203|2024-03-05 14:20:00.000"});

    // A write the encoder refuses is still recorded, with card number 0.
    driver.WriteResult = false;
    EXPECT_NE(Handle(IssueRequest("R2", false)).find("<ResultCode>500</ResultCode>"), std::string::npos);

    // Sorting by rowid returns the attempts in the order they were added. CheckInTime is the
    // requested 09:00 less 10 minutes in all three rows, while LastCheckInTime is the card's
    // actual start: 14:20 for the first card and its copy, 15:50 for the refused one.
    EXPECT_EQ(Rows("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, "
                   "GuestName, OpratingTime from T_IssueCardRecord order by rowid"),
              (std::vector<std::string>{"R1|2024030514300103|010203|1|2024-03-05 14:20:00.000|2024-03-05 08:50:00.000|"
                                        "2024-03-07 12:00:00.000|0|O'Brien|2024-03-05 14:30:00.000",
                                        "R1|2024030516000103|010203|1|2024-03-05 14:20:00.000|2024-03-05 08:50:00.000|"
                                        "2024-03-07 12:00:00.000|1|O'Brien|2024-03-05 16:00:00.000",
                                        "R2|0|010203|1|2024-03-05 15:50:00.000|2024-03-05 08:50:00.000|"
                                        "2024-03-07 12:00:00.000|0|O'Brien|2024-03-05 16:00:00.000"}));
    // The failed new card did not replace the room's time.
    EXPECT_EQ(Rows("select LastCheckInTime from T_Room"), std::vector<std::string>{"2024-03-05 14:20:00.000"});
}

} // namespace

} // namespace doorlock

#pragma once
// The records the query tests add, and the filters with what each must list, newest first:
// one table for Client.db and for PostgreSQL.
#include "platform/DateTimeUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "tests/support/TestSupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace doorlock {

inline TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0)
{
    return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, ms);
}

// One record; texts are UTF-8 here and reach the manager as CP936, like the server's.
struct TTestRecord {
    std::string RegisterId;
    std::string RoomNo;
    std::string GuestName;
    TDateTime OpratingTime = 0;
    bool IsCopy = false;
    std::string CardNo = "12345678";
    int32_t CardType = 1;
};

// Rooms and names full of the characters a LIKE pattern or a quoted statement would take
// for something else; two records share an operating time, and two lie either side of a
// midnight.
inline const std::vector<TTestRecord>& QueryRecords()
{
    static const std::vector<TTestRecord> records = {
        {"A", "0101", "张三", At(2024, 3, 5, 0, 0, 0, 0)},
        {"B", "01%1", "Li_Si", At(2024, 3, 4, 23, 59, 59, 999)},
        {"C", "0102", "O'Brien \"x\"", At(2024, 3, 5, 12, 0, 0, 0)},
        {"D", "0201", "50%off", At(2024, 3, 6, 0, 0, 0, 0)},
        {"E", "01_2", "a\\b", At(2024, 3, 5, 12, 0, 0, 0)},
        {"F", "0a01", "张三丰", At(2024, 3, 3, 8, 0, 0, 0)},
        {"G", "0A01", "", At(2024, 3, 2, 8, 0, 0, 0)},
    };
    return records;
}

struct TQueryCase {
    const char* name;
    std::string room;
    TDateTime from = 0;
    TDateTime to = 0;
    std::string guest;
    std::vector<std::string> expected;
};

inline std::vector<TQueryCase> QueryCases()
{
    const TDateTime mar5 = At(2024, 3, 5);
    const TDateTime mar6 = At(2024, 3, 6);
    return {
        {"Everything", "", 0, 0, "", {"D", "E", "C", "A", "B", "F", "G"}},
        {"RoomPrefix", "01", 0, 0, "", {"E", "C", "A", "B"}},
        {"RoomPrefixWithPercentIsLiteral", "01%", 0, 0, "", {"B"}},
        {"RoomPrefixWithUnderscoreIsLiteral", "01_", 0, 0, "", {"E"}},
        {"RoomPrefixCaseCounts", "0a", 0, 0, "", {"F"}},
        {"RoomPrefixWholeKey", "0102", 0, 0, "", {"C"}},
        {"RoomPrefixLongerThanKey", "01021", 0, 0, "", {}},
        {"RoomPrefixQuote", "'", 0, 0, "", {}},
        {"FromMidnightIncludesIt", "", mar5, 0, "", {"D", "E", "C", "A"}},
        {"ToMidnightExcludesIt", "", 0, mar5, "", {"B", "F", "G"}},
        {"OneDay", "", mar5, mar6, "", {"E", "C", "A"}},
        {"FromAfterToIsEmpty", "", mar6, mar5, "", {}},
        {"GuestChinese", "", 0, 0, "张三", {"A", "F"}},
        {"GuestInside", "", 0, 0, "三丰", {"F"}},
        {"GuestPercentIsLiteral", "", 0, 0, "%", {"D"}},
        {"GuestUnderscoreIsLiteral", "", 0, 0, "_", {"B"}},
        {"GuestQuotes", "", 0, 0, "'Brien \"x\"", {"C"}},
        {"GuestBackslash", "", 0, 0, "\\", {"E"}},
        {"AllFilters", "01", mar5, mar6, "'", {"C"}},
        // The whole of the last day a date can name ends in year 10000, which no stored time reaches.
        {"ToTheLastDayOf9999ListsEverything", "", 0, At(9999, 12, 31) + 1, "", {"D", "E", "C", "A", "B", "F", "G"}},
    };
}

// The case's filter as the record manager takes it (texts in CP936).
inline TRecordQuery QueryFor(const TQueryCase& c)
{
    TRecordQuery query;
    query.RoomPrefix = Gbk(c.room);
    query.HasFrom = c.from != 0;
    query.From = c.from;
    query.HasTo = c.to != 0;
    query.To = c.to;
    query.GuestText = Gbk(c.guest);
    return query;
}

} // namespace doorlock

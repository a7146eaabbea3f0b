/*
 * Builds one shared table of argument sets for a parameterised test, each with the result it must
 * give. Every refused row differs from the row Valid in exactly one argument, so a wrong result
 * points to a single check. A new refusal should keep to that, or one check could hide another.
 */
#pragma once
// The arguments of W03_Card that the simulated encoder accepts or refuses (-4), one named row
// each: checked on libCardWR.so and again on its Windows build through the Wine bridge.
#include <ostream>
#include <vector>

namespace doorlock {

struct WriteCase {
    const char* name;
    // The arguments stay text so that malformed ones such as "", "+1" or "1a" can be passed on
    // unchanged.
    const char* counter;
    const char* start;
    const char* end;
    const char* systemCode;
    const char* flag;
    int expected;
};
// GoogleTest finds this overload through the namespace and prints the row's name in failures;
// without it a row would show as raw bytes.
inline void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

inline const std::vector<WriteCase>& SimulatedWriteCases()
{
    // Some rows get past a simpler check: "2024-03-0514" has the right twelve characters but not
    // all digits, and "202302291420" is twelve digits but names 29 February in a year without one,
    // while LeapDay has the same day in 2024 and is accepted.
    static const std::vector<WriteCase> cases{
        {"Valid", "1", "202403051420", "202403071230", "AB12", "1", 1},
        {"CopyFlag", "2", "202403051420", "202403071230", "AB12", "0", 1},
        {"LeapDay", "1", "202402290000", "202402292359", "AB12", "1", 1},
        {"CounterWithLeadingZero", "007", "202403051420", "202403071230", "AB12", "0", 1},
        {"StartBeforeEndIsNotRequired", "1", "202403071230", "202403051420", "AB12", "1", 1},
        {"CounterZero", "0", "202403051420", "202403071230", "AB12", "1", -4},
        {"CounterNegative", "-1", "202403051420", "202403071230", "AB12", "1", -4},
        {"CounterSigned", "+1", "202403051420", "202403071230", "AB12", "1", -4},
        {"CounterEmpty", "", "202403051420", "202403071230", "AB12", "1", -4},
        {"CounterNotDigits", "1a", "202403051420", "202403071230", "AB12", "1", -4},
        {"StartElevenDigits", "1", "20240305142", "202403071230", "AB12", "1", -4},
        {"StartThirteenDigits", "1", "2024030514200", "202403071230", "AB12", "1", -4},
        {"StartWithSeparators", "1", "2024-03-0514", "202403071230", "AB12", "1", -4},
        {"StartMonth13", "1", "202413051420", "202403071230", "AB12", "1", -4},
        {"StartMonth00", "1", "202400051420", "202403071230", "AB12", "1", -4},
        {"StartDay00", "1", "202403001420", "202403071230", "AB12", "1", -4},
        {"StartNoLeapDay", "1", "202302291420", "202403071230", "AB12", "1", -4},
        {"StartApril31", "1", "202404311420", "202403071230", "AB12", "1", -4},
        {"StartHour24", "1", "202403052400", "202403071230", "AB12", "1", -4},
        {"StartMinute60", "1", "202403051460", "202403071230", "AB12", "1", -4},
        {"StartYear0", "1", "000003051420", "202403071230", "AB12", "1", -4},
        {"EndInvalid", "1", "202403051420", "202403321230", "AB12", "1", -4},
        {"EndEmpty", "1", "202403051420", "", "AB12", "1", -4},
        {"SystemCodeThree", "1", "202403051420", "202403071230", "AB1", "1", -4},
        {"SystemCodeFive", "1", "202403051420", "202403071230", "AB123", "1", -4},
        {"SystemCodeEmpty", "1", "202403051420", "202403071230", "", "1", -4},
        {"FlagTwo", "1", "202403051420", "202403071230", "AB12", "2", -4},
        {"FlagEmpty", "1", "202403051420", "202403071230", "AB12", "", -4},
        {"FlagWord", "1", "202403051420", "202403071230", "AB12", "true", -4},
    };
    return cases;
}

} // namespace doorlock

#pragma once
// The request bodies, refusals and outcomes of the OPERA door-lock call that the tests check,
// shared with opera-samples, which prints every body they make for the schema check against
// Oracle's own document (check-opera-schema.py).
#include "platform/DateTimeUnit.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace doorlock {

// Sets TZ for the life of the object, as a deployment would.
class TLocalZone {
public:
    explicit TLocalZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        if (old)
            Old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TLocalZone()
    {
        if (Old)
            setenv("TZ", Old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TLocalZone(const TLocalZone&) = delete;
    TLocalZone& operator=(const TLocalZone&) = delete;

private:
    std::optional<std::string> Old;
};

// The zone the request and answer tables are read in, and their "now".
inline constexpr const char* OperaCaseZone = "Asia/Shanghai";
TDateTime OperaCaseNow();

// A New key for room 0412 from 14:00 on 4 January 2027 to 12:00 on the 6th, as OPERA sends it.
nlohmann::json OperaBaseRequest();

using TRequestEdit = std::function<void(nlohmann::json&)>;

struct TRefusalCase {
    const char* name;
    std::string Body; // the body as sent; empty: OperaBaseRequest() changed by Edit
    TRequestEdit Edit;
    int Status;
    const char* ErrorCode;
    const char* ErrorPath;
};
const std::vector<TRefusalCase>& OperaRefusalCases();
std::string BodyOf(const TRefusalCase& row);

// A request the reader accepts, and what this lock makes of it: "issue new|copy ROOM START END
// REG", "read", "remove ROOM", or "UR <words the answer's text contains>".
struct TDecisionCase {
    const char* name;
    TRequestEdit Edit;
    const char* Expected;
};
const std::vector<TDecisionCase>& OperaDecisionCases();

// Every body the cases make, each with the schema definition it must (or must not) meet:
// requests that are read and requests refused by a schema check, the answer of every
// decision and outcome, and the error body of every refusal.
struct TOperaSample {
    std::string Definition; // "roomKeysOutbound", "roomKeysOutboundDetails", "exceptionDetailType"
    bool Valid;
    std::string Name;
    std::string Json;
};
std::vector<TOperaSample> OperaSamples();

} // namespace doorlock

/*
 * Renders the server's status model as one JSON object in UTF-8. Each encoder becomes an entry,
 * with its id and station converted from code page 936, and the list is then wrapped with the
 * version, the FIAS link state and the number of waiting spool items.
 */
#include "protocols/opera/KeyApiStatusUnit.h"

#include "platform/CodePageUnit.h"
#include "protocols/opera/OperaTimeUnit.h"

#include <nlohmann/json.hpp>

namespace doorlock {

namespace {

const char* StateName(TEncoderActivity activity)
{
    // An activity other than the two named is reported as idle.
    switch (activity) {
    case TEncoderActivity::Busy: return "busy";
    case TEncoderActivity::Unreachable: return "unreachable";
    default: return "idle";
    }
}

} // namespace

std::string BuildKeyApiStatus(const TServerStatus& status, const std::string& version)
{
    nlohmann::json encoders = nlohmann::json::array();
    for (const TEncoderStatus& encoder : status.Encoders) {
        nlohmann::json entry = {{"id", Cp936ToUtf8(encoder.Id)},
                                {"station", Cp936ToUtf8(encoder.Station)},
                                {"state", StateName(encoder.Activity)},
                                {"lastResult", nullptr},
                                {"lastResultTime", nullptr}};
        // Both keys start as null and are filled together, so a time appears only beside a result.
        if (encoder.LastResult != TEncoderResult::None) {
            entry["lastResult"] = encoder.LastResult == TEncoderResult::Ok ? "ok" : "failed";
            entry["lastResultTime"] = FormatOperaDateTime(encoder.LastResultTime);
        }
        encoders.push_back(std::move(entry));
    }
    const nlohmann::json body = {
        {"version", version},
        {"encoders", std::move(encoders)},
        {"fias", status.FiasLink.empty() ? nlohmann::json(nullptr) : nlohmann::json(status.FiasLink)},
        {"spooled", status.Spool.Waiting},
    };
    // dump() throws on text that is not UTF-8, and version and FiasLink go in unconverted.
    return body.dump();
}

} // namespace doorlock

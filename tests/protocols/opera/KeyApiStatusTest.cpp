/*
 * Feeds a TServerStatusModel step by step and checks the JSON that BuildKeyApiStatus makes from
 * each Snapshot. The parsed values are compared, not the text, so key order and spacing do not
 * matter.
 */
#include "protocols/opera/KeyApiStatusUnit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace doorlock {
namespace {

TEST(KeyApiStatus, TellsTheEncodersTheLinkAndTheSpoolFromTheModel)
{
    ::setenv("TZ", "Asia/Shanghai", 1);
    TServerStatusModel model;
    model.SetEncoders(
        {TEncoderStatus{"1", "local"}, TEncoderStatus{"2", "10.0.0.2:8886"}, TEncoderStatus{"3", "local"}});
    // Results are reported by station, not by encoder id: one call for local sets encoders 1 and 3
    // alike, while encoder 2 keeps its own. The +08:00 in the expected times follows from TZ.
    model.EncoderDone("local", true, EncodeDateTime({2025, 3, 14, 9, 20, 5, 0}));
    model.EncoderUnreachable("10.0.0.2:8886", EncodeDateTime({2025, 3, 14, 9, 21, 0, 0}));
    model.SetSpool({true, 4});
    nlohmann::json status = nlohmann::json::parse(BuildKeyApiStatus(model.Snapshot(), "1.2.0"));
    EXPECT_EQ(status, nlohmann::json::parse(R"({"version":"1.2.0","fias":null,"spooled":4,"encoders":[
        {"id":"1","station":"local","state":"idle","lastResult":"ok","lastResultTime":"2025-03-14T09:20:05+08:00"},
        {"id":"2","station":"10.0.0.2:8886","state":"unreachable","lastResult":"failed",
         "lastResultTime":"2025-03-14T09:21:00+08:00"},
        {"id":"3","station":"local","state":"idle","lastResult":"ok","lastResultTime":"2025-03-14T09:20:05+08:00"}]})"));

    model.EncoderBusy("local");
    model.SetFiasState("up", "");
    status = nlohmann::json::parse(BuildKeyApiStatus(model.Snapshot(), "1.2.0"));
    EXPECT_EQ(status["fias"], "up");
    EXPECT_EQ(status["encoders"][0]["state"], "busy");
    // No EncoderDone or EncoderUnreachable has reached this model, so both result fields must read
    // as null.
    TServerStatusModel fresh;
    fresh.SetEncoders({TEncoderStatus{"1", "local"}});
    status = nlohmann::json::parse(BuildKeyApiStatus(fresh.Snapshot(), "1.2.0"));
    EXPECT_TRUE(status["encoders"][0]["lastResult"].is_null());
    EXPECT_TRUE(status["encoders"][0]["lastResultTime"].is_null());
}

} // namespace
} // namespace doorlock

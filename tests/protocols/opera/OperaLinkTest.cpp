// OPERA's calls through the one dispatch: a call waits behind the encoder's work of any link,
// is answered BY when it has waited the API's busy time, and RY when the stop finds it waiting;
// the call at the encoder finishes and gets its answer.
#include "protocols/opera/OperaLinkUnit.h"

#include "tests/support/FixedClock.h"
#include "tests/support/Gate.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/ServiceObjects.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <thread>

namespace doorlock {
namespace {

using namespace std::chrono_literals;

std::string NewKey(const std::string& room)
{
    return nlohmann::json{{"keyType", "New"},
                          {"encoderId", "1"},
                          {"encoderTerminal", "FD1"},
                          {"roomId", room},
                          {"keyValidityEnd", "2030-03-16T12:00:00"},
                          {"keyRequestTime", "2030-03-14T09:20:00"},
                          {"roomKeyType", "HardKey"},
                          {"keyUserType", "Guest"}}
        .dump();
}

std::string Code(const TOperaHttpAnswer& answer)
{
    const nlohmann::json json = nlohmann::json::parse(answer.Body);
    return json.at("responseCode").get<std::string>() + " " + json.value("responseText", "");
}

class OperaLink : public ::testing::Test {
protected:
    OperaLink()
    {
        driver.DuringWrite = [this] {
            if (++writes == 1)
                gate.Pass();
        };
    }
    ~OperaLink() override { gate.Open(); }

    TempDir dir;
    TRecordingDoorlock driver;
    TServiceObjects objects{dir, &driver};
    TGate gate;
    std::atomic<int> writes{0};
    TEncoderDispatch dispatch;
    TOperaKeyService service{{{"1", true, {}, {}}}, objects.Desk(), objects.Layout(), objects.Log.get(), objects.Clock};
};

TEST_F(OperaLink, ACallThatWaitedTheBusyTimeIsAnsweredBusyAndNeverReachesTheEncoder)
{
    TOperaLink link(dispatch, service, 300ms);
    auto first = std::async(std::launch::async, [&] { return link.RoomKeys(NewKey("0101")); });
    ASSERT_TRUE(gate.WaitForArrival());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Code(link.RoomKeys(NewKey("0102"))), "BY Encoder busy, try again");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
    gate.Open();
    EXPECT_EQ(Code(first.get()), "OK Key issued");
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(Code(link.RoomKeys(NewKey("0103"))), "OK Key issued");
}

TEST_F(OperaLink, TheStopAnswersTheWaitingRetryAndLetsTheOneAtTheEncoderFinish)
{
    TOperaLink link(dispatch, service, 10s);
    auto first = std::async(std::launch::async, [&] { return link.RoomKeys(NewKey("0101")); });
    ASSERT_TRUE(gate.WaitForArrival());
    auto second = std::async(std::launch::async, [&] { return link.RoomKeys(NewKey("0102")); });
    // The second call is in the encoder's queue before the stop begins: reading and deciding
    // it takes well under this.
    std::this_thread::sleep_for(300ms);
    auto stopped = std::async(std::launch::async, [&] { return link.Stop(std::chrono::steady_clock::now() + 5s); });
    EXPECT_EQ(Code(second.get()), "RY Server stopping, retry");
    gate.Open();
    EXPECT_EQ(Code(first.get()), "OK Key issued");
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(writes.load(), 1);
    // After the stop no call reaches the encoder.
    EXPECT_EQ(Code(link.RoomKeys(NewKey("0103"))), "RY Server stopping, retry");
    EXPECT_EQ(writes.load(), 1);
}

} // namespace
} // namespace doorlock

/*
 * Feeds a TServerStatusModel through its setters and checks three results: the status line built
 * from a snapshot, the state shown for an encoder, and the calls made to subscribers. The status
 * line cases start from the same port and encoder and differ in what their feed function adds. The
 * encoder test replays a sequence of reports against a single model, so each expectation depends
 * on the steps before it. The listener test counts notifications before and after unsubscribing.
 */
#include "status/ServerStatusUnit.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace doorlock {

namespace {

struct TStatusLineCase {
    const char* name;
    std::function<void(TServerStatusModel&)> feed;
    std::string expected;
};
// GoogleTest finds this by argument lookup and prints the case name in failures, rather than the
// raw bytes of the struct.
inline void PrintTo(const TStatusLineCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusLine : public ::testing::TestWithParam<TStatusLineCase> {};

// The status line as the server has always sent it; the encoders' states never appear in it.
TEST_P(StatusLine, IsBuiltFromTheModel)
{
    // Port and encoder are set before the case's own feed, so "listening on port 8886" opens each
    // expected line and the rest comes from the feed.
    TServerStatusModel model;
    model.SetPort(8886);
    model.SetEncoders({TEncoderStatus{"1", "local"}});
    GetParam().feed(model);
    EXPECT_EQ(ServiceStatusText(model.Snapshot()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLine,
    ::testing::Values(
        TStatusLineCase{"Bare", [](TServerStatusModel&) {}, "listening on port 8886"},
        TStatusLineCase{"EncoderBusy", [](TServerStatusModel& m) { m.EncoderBusy("local"); }, "listening on port 8886"},
        TStatusLineCase{"Simulator", [](TServerStatusModel& m) { m.SetSimulatedEncoder(true); },
                        "listening on port 8886; simulated encoder, no card is cut"},
        TStatusLineCase{"FiasUp", [](TServerStatusModel& m) { m.SetFiasState("up", ""); },
                        "listening on port 8886; FIAS link up"},
        TStatusLineCase{"FiasDownWithReason", [](TServerStatusModel& m) { m.SetFiasState("down", "closed by peer"); },
                        "listening on port 8886; FIAS link down: closed by peer"},
        TStatusLineCase{"SpoolingNothingYet",
                        [](TServerStatusModel& m) {
                            // With the database away the part appears even at a count of zero.
                            m.SetSpool({true, 0});
                        },
                        "listening on port 8886; shared database away, 0 card records spooled"},
        TStatusLineCase{"RecordsStillWaiting",
                        [](TServerStatusModel& m) {
                            // The flag is false here, but three records still wait, so the line
                            // goes on reporting the database as away until they are gone.
                            m.SetSpool({false, 3});
                        },
                        "listening on port 8886; shared database away, 3 card records spooled"},
        TStatusLineCase{"KeyApi", [](TServerStatusModel& m) { m.SetKeyApiPort(8443); },
                        "listening on port 8886; key API on port 8443"},
        TStatusLineCase{"Everything",
                        [](TServerStatusModel& m) {
                            m.SetSimulatedEncoder(true);
                            // An empty reason leaves out the colon: "FIAS link connecting",
                            // against "FIAS link down: closed by peer".
                            m.SetFiasState("connecting", "");
                            m.SetKeyApiPort(8443);
                            m.SetSpool({true, 12});
                        },
                        "listening on port 8886; simulated encoder, no card is cut; FIAS link connecting; key API on "
                        "port 8443; shared database away, 12 card records spooled"}),
    RowName);

// What each encoder shows as its station reports: a station that cannot be reached stays
// unreachable through a new attempt's failure and is idle again after a success.
TEST(EncoderStates, FollowTheReports)
{
    TServerStatusModel model;
    model.SetEncoders({TEncoderStatus{"1", "local"}, TEncoderStatus{"2", "10.0.0.2:8886"}});
    struct TStep {
        // The report to make, followed by what the remote encoder must show right after it.
        std::function<void()> report;
        TEncoderActivity activity;
        TEncoderResult result;
        TDateTime when;
    };
    // The steps hold references to this string and to the model, so both have to outlive the
    // vector. The string matches the second encoder's station and thereby picks the encoder that
    // changes.
    const std::string remote = "10.0.0.2:8886";
    const std::vector<TStep> steps{
        {[&] { model.EncoderBusy(remote); }, TEncoderActivity::Busy, TEncoderResult::None, 0},
        {[&] { model.EncoderUnreachable(remote, 1.5); }, TEncoderActivity::Unreachable, TEncoderResult::Failed, 1.5},
        {[&] { model.EncoderBusy(remote); }, TEncoderActivity::Busy, TEncoderResult::Failed, 1.5},
        {[&] { model.EncoderUnreachable(remote, 2.5); }, TEncoderActivity::Unreachable, TEncoderResult::Failed, 2.5},
        {[&] { model.EncoderBusy(remote); }, TEncoderActivity::Busy, TEncoderResult::Failed, 2.5},
        {[&] { model.EncoderDone(remote, true, 3.5); }, TEncoderActivity::Idle, TEncoderResult::Ok, 3.5},
        {[&] { model.EncoderDone(remote, false, 4.5); }, TEncoderActivity::Idle, TEncoderResult::Failed, 4.5},
    };
    // A Busy report changes the activity but keeps the last result and its time: after the failure
    // at 1.5 the encoder is Busy with Failed and 1.5 until the next failure moves it to 2.5.
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i].report();
        const TServerStatus status = model.Snapshot();
        ASSERT_EQ(status.Encoders.size(), 2u);
        EXPECT_EQ(status.Encoders[1].Activity, steps[i].activity) << i;
        EXPECT_EQ(status.Encoders[1].LastResult, steps[i].result) << i;
        EXPECT_EQ(status.Encoders[1].LastResultTime, steps[i].when) << i;
        EXPECT_EQ(status.Encoders[0], (TEncoderStatus{"1", "local"})) << "another station's reports leave it alone";
    }
}

TEST(StatusListeners, HearEveryChangeAndNothingAfterTheyLeave)
{
    TServerStatusModel model;
    // The callback holds a reference to this counter, so it is declared before the subscription.
    int heard = 0;
    const int id = model.Subscribe([&heard] { ++heard; });
    model.SetPort(8886);
    model.SetPort(8886); // no change
    model.SetFiasState("up", "");
    // The first SetPort and the FIAS state count, the repeated port does not: 1 + 0 + 1 = 2.
    EXPECT_EQ(heard, 2);
    model.Unsubscribe(id);
    // Going from 8886 to 0 is a real change, so a listener still subscribed would have raised the
    // count to 3.
    model.SetPort(0);
    EXPECT_EQ(heard, 2);
}

} // namespace

} // namespace doorlock

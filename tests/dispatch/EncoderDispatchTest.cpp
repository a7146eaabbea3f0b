// The dispatch with the jobs of two links: one encoder in arrival order whichever link a job
// came on, other encoders meanwhile, each link's own busy time, and the stops of one link and
// of the whole.
#include "dispatch/EncoderDispatchUnit.h"
#include "tests/support/Gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace doorlock {
namespace {

using namespace std::chrono_literals;
using SteadyClock = TEncoderDispatch::SteadyClock;
using TTrace = std::vector<std::string>;

constexpr auto Wait = 20s;

class EncoderDispatchTest : public ::testing::Test {
protected:
    ~EncoderDispatchTest() override
    {
        // A failed test must not leave a worker at a gate for the dispatch's end.
        gate.Open();
        stationGate.Open();
    }

    // A job that writes what becomes of it into the trace; its Carry holds at the gate, when
    // there is one, and tells whether its station cancel was raised then.
    TEncoderJob Job(const TFiasEncoder& encoder, const std::string& name, TGate* hold = nullptr,
                    std::chrono::milliseconds busyWait = 10s)
    {
        TEncoderJob job;
        job.Encoder = encoder;
        job.BusyWait = busyWait;
        job.Connection = 1;
        job.Carry = [this, name, hold](int stationCancel) {
            Note("start " + name);
            if (hold)
                hold->Pass();
            pollfd cancel{stationCancel, POLLIN, 0};
            Note("end " + name + (::poll(&cancel, 1, 0) == 1 ? " cancelled" : ""));
            return TEncoderOutcome{TEncoderEvent::Done, [this, name] { Note("deliver " + name); }};
        };
        job.Busy = [this, name] { Note("busy " + name); };
        job.Stopped = [this, name] { Note("stopped " + name); };
        return job;
    }
    void Note(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        trace.push_back(line);
        changed.notify_all();
    }
    bool WaitForNote(const std::string& line)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, Wait, [&] { return std::find(trace.begin(), trace.end(), line) != trace.end(); });
    }
    TTrace Trace()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return trace;
    }

    const TFiasEncoder local{"1", true, {}, {}};
    const TFiasEncoder station{"2", false, "192.0.2.1", "4001"};
    std::mutex mutex;
    std::condition_variable changed;
    TTrace trace;
    TGate gate, stationGate;
    TEncoderDispatch dispatch;
    const TEncoderDispatch::TLinkId a = dispatch.AddLink(), b = dispatch.AddLink();
};

TEST_F(EncoderDispatchTest, OneEncoderTakesBothLinksInArrivalOrderAnotherWorksMeanwhile)
{
    dispatch.Submit(a, Job(local, "a1", &gate));
    ASSERT_TRUE(gate.WaitForArrival());
    dispatch.Submit(b, Job(local, "b1"));
    dispatch.Submit(a, Job(local, "a2"));
    dispatch.Submit(b, Job(station, "b2"));
    ASSERT_TRUE(WaitForNote("deliver b2"));
    EXPECT_EQ(Trace(), (TTrace{"start a1", "start b2", "end b2", "deliver b2"}));
    gate.Open();
    EXPECT_TRUE(dispatch.WaitIdle(SteadyClock::now() + Wait));
    EXPECT_EQ(Trace(), (TTrace{"start a1", "start b2", "end b2", "deliver b2", "end a1", "deliver a1", "start b1",
                               "end b1", "deliver b1", "start a2", "end a2", "deliver a2"}));
}

// A link whose thread waits for the answer anyway has its job carried out on that thread when
// the encoder is idle, answered before the call returns; while it runs, that encoder's next
// jobs wait their turn whichever way they came, and another encoder's job is carried out.
TEST_F(EncoderDispatchTest, AJobCarriedOutOnItsLinksThreadKeepsTheEncodersOrder)
{
    std::thread::id carriedOn;
    TEncoderJob first = Job(local, "a1");
    first.Carry = [&carriedOn, carry = first.Carry](int stationCancel) {
        carriedOn = std::this_thread::get_id();
        return carry(stationCancel);
    };
    EXPECT_TRUE(dispatch.SubmitOrCarry(a, std::move(first)));
    EXPECT_EQ(carriedOn, std::this_thread::get_id());
    EXPECT_EQ(Trace(), (TTrace{"start a1", "end a1", "deliver a1"}));

    std::thread held([&] { dispatch.SubmitOrCarry(a, Job(local, "a2", &gate)); });
    ASSERT_TRUE(gate.WaitForArrival());
    dispatch.Submit(b, Job(local, "b1"));
    EXPECT_TRUE(dispatch.SubmitOrCarry(b, Job(local, "b2")));   // waits: returns at once
    EXPECT_TRUE(dispatch.SubmitOrCarry(b, Job(station, "b3"))); // its encoder is idle
    const TTrace before{"start a1", "end a1", "deliver a1", "start a2", "start b3", "end b3", "deliver b3"};
    EXPECT_EQ(Trace(), before);
    gate.Open();
    held.join();
    EXPECT_TRUE(dispatch.WaitIdle(SteadyClock::now() + Wait));
    TTrace all = before;
    all.insert(all.end(),
               {"end a2", "deliver a2", "start b1", "end b1", "deliver b1", "start b2", "end b2", "deliver b2"});
    EXPECT_EQ(Trace(), all);
}

// Both wait behind a job at the encoder: the one whose link's busy time has passed is answered
// busy by its own link and never starts; the other link's job, with time left, starts next.
TEST_F(EncoderDispatchTest, EachLinkHasItsOwnBusyTime)
{
    dispatch.Submit(a, Job(local, "a0", &gate));
    ASSERT_TRUE(gate.WaitForArrival());
    dispatch.Submit(a, Job(local, "a1", nullptr, 100ms));
    dispatch.Submit(b, Job(local, "b1", nullptr, 400ms));
    const SteadyClock::time_point later = SteadyClock::now() + 250ms;
    dispatch.ExpireWaiting(b, later); // a1 is overdue, but not b's to answer
    EXPECT_EQ(Trace(), (TTrace{"start a0"}));
    dispatch.ExpireWaiting(a, later);
    EXPECT_EQ(Trace(), (TTrace{"start a0", "busy a1"}));
    EXPECT_FALSE(dispatch.NextExpiry(a));
    ASSERT_TRUE(dispatch.NextExpiry(b));
    EXPECT_GT(*dispatch.NextExpiry(b), later);
    gate.Open();
    EXPECT_TRUE(dispatch.WaitIdle(SteadyClock::now() + Wait));
    EXPECT_EQ(Trace(), (TTrace{"start a0", "busy a1", "end a0", "deliver a0", "start b1", "end b1", "deliver b1"}));
}

// The stop of the whole: the job at the encoder finishes and delivers, every link's waiting
// jobs and those that come later are stopped; afterwards jobs are taken again.
TEST_F(EncoderDispatchTest, StopLetsTheJobAtTheEncoderFinishAndStopsTheWaitingOnes)
{
    dispatch.Submit(a, Job(local, "a1", &gate));
    ASSERT_TRUE(gate.WaitForArrival());
    dispatch.Submit(b, Job(local, "b1"));
    dispatch.Submit(a, Job(local, "a2"));
    dispatch.BeginStop();
    EXPECT_FALSE(dispatch.Submit(b, Job(station, "b2")));
    gate.Open();
    EXPECT_TRUE(dispatch.WaitIdle(SteadyClock::now() + Wait));
    EXPECT_TRUE(dispatch.Join(SteadyClock::now() + Wait));
    EXPECT_EQ(Trace(), (TTrace{"start a1", "stopped b1", "stopped a2", "stopped b2", "end a1", "deliver a1"}));
    EXPECT_TRUE(dispatch.Submit(b, Job(station, "b3")));
    EXPECT_TRUE(WaitForNote("deliver b3"));
}

// One link's stop: its waiting and later jobs are stopped and its station exchanges cancelled;
// the other link's jobs, at the same encoder and at another, go on untouched.
TEST_F(EncoderDispatchTest, ALinksStopLeavesTheOtherLinksJobsAlone)
{
    dispatch.Submit(b, Job(station, "b0", &stationGate));
    ASSERT_TRUE(stationGate.WaitForArrival());
    dispatch.Submit(a, Job(local, "a1", &gate));
    ASSERT_TRUE(gate.WaitForArrival());
    dispatch.Submit(b, Job(local, "b1"));
    dispatch.Submit(a, Job(local, "a2"));
    dispatch.BeginStop(a);
    dispatch.CancelStations(a);
    EXPECT_FALSE(dispatch.Submit(a, Job(local, "a3")));
    EXPECT_TRUE(dispatch.Submit(b, Job(local, "b2")));
    stationGate.Open();
    ASSERT_TRUE(WaitForNote("deliver b0"));
    gate.Open();
    EXPECT_TRUE(dispatch.WaitIdle(a, SteadyClock::now() + Wait));
    EXPECT_TRUE(dispatch.Join(a, SteadyClock::now() + Wait));
    EXPECT_TRUE(dispatch.WaitIdle(SteadyClock::now() + Wait));
    EXPECT_EQ(Trace(),
              (TTrace{"start b0", "start a1", "stopped a2", "stopped a3", "end b0", "deliver b0", "end a1 cancelled",
                      "deliver a1", "start b1", "end b1", "deliver b1", "start b2", "end b2", "deliver b2"}));
    // The link takes jobs again after its stop.
    EXPECT_TRUE(dispatch.Submit(a, Job(station, "a4")));
    EXPECT_TRUE(WaitForNote("deliver a4"));
}

// A link whose job does not come back from the encoder in time leaves it behind: it never
// delivers to the link that has gone, and the other link's job behind it still runs.
TEST_F(EncoderDispatchTest, AJobLeftBehindByItsLinkNeverDelivers)
{
    dispatch.Submit(a, Job(local, "a1", &gate));
    ASSERT_TRUE(gate.WaitForArrival());
    dispatch.Submit(b, Job(local, "b1"));
    dispatch.BeginStop(a);
    EXPECT_FALSE(dispatch.Join(a, SteadyClock::now() + 100ms));
    EXPECT_FALSE(dispatch.Running(a, 1));
    gate.Open();
    ASSERT_TRUE(WaitForNote("deliver b1"));
    EXPECT_EQ(Trace(), (TTrace{"start a1", "end a1", "start b1", "end b1", "deliver b1"}));
}

} // namespace
} // namespace doorlock

// What the dispatch tells of the encoders' jobs: begun, and how they ended, for another
// station that cannot be reached and then can, and for the local encoder.
#include "listener/ListenerUnit.h"
#include "protocols/fias/FiasDispatchUnit.h"
#include "protocols/fias/FiasRecordUnit.h"
#include "protocols/xml/XmlConnectionUnit.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/ServiceObjects.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace doorlock {
namespace {

using namespace std::chrono_literals;
using TEvent = TEncoderEvent;

// The switch has no default, so a compiler can warn when an event is added without a name here.
const char* EventName(TEvent event)
{
    switch (event) {
    case TEvent::Busy: return "busy";
    case TEvent::Done: return "done";
    case TEvent::Failed: return "failed";
    case TEvent::Unreachable: return "unreachable";
    }
    return "?";
}

class FiasDispatchEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Encoder 1 is local. Encoder 2 belongs to a station on a loopback port where nothing
        // listens until the test starts a listener.
        settings.Encoders = {{"1", true, {}, {}}, {"2", false, "127.0.0.1", std::to_string(stationPort)}};
        keys = std::make_shared<TFiasKeyService>(settings, objects.Desk(), objects.Layout(), objects.Log.get(),
                                                 objects.Clock);
        // The answer is kept as its record text. The mutex is needed because the test's thread
        // waits on the same list.
        dispatch = std::make_unique<TFiasDispatch>(shared, keys, 10s, [this](uint64_t, TFiasRecord answer) {
            std::lock_guard<std::mutex> lock(mutex);
            answers.push_back(BuildFiasRecord(answer));
            answered.notify_all();
        });
        shared.SetEncoderSink([this](const TFiasEncoder& encoder, TEvent event) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(encoder.Kc + " " + EventName(event));
        });
    }

    // The record's answer, once the dispatch has carried it out.
    std::string Carry(const std::string& text)
    {
        TFiasKeyService::TPrepared prepared = keys->Prepare(ParseFiasRecord(text).Record);
        EXPECT_TRUE(prepared.Job) << text;
        std::unique_lock<std::mutex> lock(mutex);
        // Counting before Submit keeps a quick answer from being missed. The lock is let go in
        // between because the callbacks take the same mutex.
        const size_t before = answers.size();
        lock.unlock();
        dispatch->Submit(1, std::move(*prepared.Job));
        lock.lock();
        // The condition guards against waking without an answer. After 20 seconds the wait ends
        // and "(none)" fails the comparison, so a lost answer does not hang the test.
        answered.wait_for(lock, 20s, [&] { return answers.size() > before; });
        return answers.size() > before ? answers.back() : "(none)";
    }

    TempDir dir, stationDir;
    TRecordingDoorlock driver, stationDriver;
    // Members are initialised in the order they are declared, so the directories and drivers have
    // to stay above the objects built from them.
    TServiceObjects objects{dir, &driver};
    TServiceObjects station{stationDir, &stationDriver};
    const int stationPort = FreeLoopbackPort();
    TFiasSettings settings;
    std::shared_ptr<TFiasKeyService> keys;
    TEncoderDispatch shared;
    std::unique_ptr<TFiasDispatch> dispatch;
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::string> answers, events;
};

TEST_F(FiasDispatchEvents, StationThatCannotBeReachedThenCanAndTheLocalEncoder)
{
    // The answer still carries the request's KC and WS, so the sender can match it to its request.
    EXPECT_EQ(Carry("KZ|WSFO3|KC2|"), "KZ|ASRY|CTEncoder station not reachable, retry|KC2|WSFO3|");

    // The other station comes up: its door-lock listener over a desk of its own.
    TCardDesk& stationDesk = station.Desk();
    TTcpListener listener([&stationDesk](TConnection& connection) { ServeXmlConnection(connection, stationDesk); },
                          station.Log.get());
    listener.SetPort(stationPort);
    listener.Activate();
    // rfind from position 0 is a test for the beginning; the rest of the text is left open.
    EXPECT_EQ(Carry("KZ|WSFO3|KC2|").rfind("KZ|ASOK|", 0), 0u);

    // The local encoder's failure is answered with RY, just like the unreachable station, so it is
    // the events below that tell the two apart.
    driver.ReadResult = false;
    EXPECT_EQ(Carry("KZ|WSFO1|KC1|").rfind("KZ|ASRY|", 0), 0u);

    std::lock_guard<std::mutex> lock(mutex);
    // Each job gives "busy" and then one ending. Carry waits for answers only, so a job's ending
    // has to be reported before its answer for the last entry to be here.
    EXPECT_EQ(events, (std::vector<std::string>{"2 busy", "2 unreachable", "2 busy", "2 done", "1 busy", "1 failed"}));
}

} // namespace
} // namespace doorlock

#pragma once
// The jobs of every link on their way to the site's encoders. Each encoder (the local one, or
// one other station) has its own queue and its own worker thread: jobs for different encoders
// are carried out at the same time, jobs for one encoder one at a time in arrival order,
// whichever link they came on. A link's thread hands jobs in (or, when it waits for the answer
// anyway, carries one out itself on an idle encoder: SubmitOrCarry); the answers go back
// through each job's own callbacks, so a link never waits on another's encoder, and a slow or
// unreachable station holds up only its own queue.
//
// One dispatch serves all links, so that two links never drive one encoder at the same time.
// Each link stops on its own (its waiting jobs, its station exchanges, its jobs left behind)
// without touching the jobs of another; the owner stops the dispatch as a whole once every
// link has stopped taking work.
#include "config/FiasSettingsUnit.h"
#include "dispatch/StationUnit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace doorlock {

// What became of an encoder's job, for whoever shows the encoders' states.
enum class TEncoderEvent {
    Busy,        // a job starts on it
    Done,        // the job succeeded
    Failed,      // it did not
    Unreachable, // its station could not be connected to
};

// How a carried-out job went, as its Carry tells it.
struct TEncoderOutcome {
    TEncoderEvent Event = TEncoderEvent::Failed; // Done, Failed or Unreachable
    // Hands the job's answer on. Called on the thread that carried out the job, under the
    // dispatch's lock, in the same step that ends the job, so that whoever sees no job of a
    // connection running finds all of its answers handed on; never for a job its link left
    // behind (Join). It must be quick and must not call back into the dispatch. May be empty.
    std::function<void()> Deliver;
};

// One job for one encoder. Exactly one of Carry, Busy and Stopped is called for it (none when
// it is dropped with DropWaiting).
struct TEncoderJob {
    // The encoder of the site's encoder map; its Name() chooses the queue.
    TFiasEncoder Encoder;
    // How long the job may wait for its encoder without starting (its link's busy time).
    std::chrono::milliseconds BusyWait{0};
    // The link's own bookkeeping: the connection the job came on.
    uint64_t Connection = 0;
    // On the encoder's worker (or the link's thread, SubmitOrCarry): the work itself. stationCancel is a
    // TStationCancel's descriptor, raised when the stop gives up on the exchanges with other stations.
    std::function<TEncoderOutcome(int stationCancel)> Carry;
    // Instead of Carry, on the thread that calls ExpireWaiting or WithdrawWaiting: the job has
    // waited its BusyWait, or its connection was replaced; it never reaches the encoder.
    std::function<void()> Busy;
    // Instead of Carry, on the thread that begins the stop or submits: the job was still
    // waiting when its link's or the dispatch's stop began, or came after it.
    std::function<void()> Stopped;
};

class TEncoderDispatch {
public:
    using SteadyClock = std::chrono::steady_clock;
    using TLinkId = uint64_t;
    // Called on the thread that carries out the job, without the dispatch's lock; it must be quick.
    using TEncoderSink = std::function<void(const TFiasEncoder& encoder, TEncoderEvent event)>;

    TEncoderDispatch() = default;
    ~TEncoderDispatch(); // stops the whole and ends the workers, leaving behind those stuck in a call
    TEncoderDispatch(const TEncoderDispatch&) = delete;
    TEncoderDispatch& operator=(const TEncoderDispatch&) = delete;

    // Who hears of the encoders' jobs; set before the first Submit.
    void SetEncoderSink(TEncoderSink sink) { core->EncoderSink = std::move(sink); }

    // A link that hands in jobs; its jobs are told apart from those of the other links. Throws
    // Exception when its station cancel cannot be made.
    TLinkId AddLink();
    // The link is gone: its waiting jobs are dropped. Its jobs left behind never deliver.
    void RemoveLink(TLinkId link);

    // Queues the job behind the others of its encoder. When the link's or the dispatch's stop
    // has begun, the job is refused: its Stopped is called and the result is false.
    bool Submit(TLinkId link, TEncoderJob job);
    // As Submit, but when the job's encoder has no job running or waiting, the job is carried
    // out at once on the calling thread, and this returns after it has been handed on. For a
    // link whose thread waits for the answer anyway: it saves two hand-overs between threads
    // and keeps the order of arrival, since no other job of that encoder can start meanwhile.
    bool SubmitOrCarry(TLinkId link, TEncoderJob job);
    // Takes the link's jobs that have waited their BusyWait without starting out of their
    // queues and calls their Busy, in the order of the encoders' names and of arrival.
    void ExpireWaiting(TLinkId link, SteadyClock::time_point now);
    // When the link's next waiting job's time is up; nothing when none of its jobs waits.
    std::optional<SteadyClock::time_point> NextExpiry(TLinkId link) const;
    // Drops the link's waiting jobs of a connection, calling nothing: their answers could
    // reach no one.
    void DropWaiting(TLinkId link, uint64_t connection);
    // Takes the link's waiting jobs of a connection out of their queues and calls their Busy.
    void WithdrawWaiting(TLinkId link, uint64_t connection);
    // Whether a job of the link's connection is being carried out (and not left behind).
    bool Running(TLinkId link, uint64_t connection) const;

    // The link's stop. From now on no job of the link starts: its waiting ones get Stopped,
    // its new ones are refused; its running ones finish. The other links go on.
    void BeginStop(TLinkId link);
    // Ends the link's exchanges with other stations under way at once.
    void CancelStations(TLinkId link);
    // Waits until no job of the link runs or waits, at most until the deadline; true then.
    bool WaitIdle(TLinkId link, SteadyClock::time_point deadline);
    // Waits for the link's running jobs until the deadline; one still running then is left
    // behind: it finishes on the thread that carries it out, but never delivers. The link takes jobs again
    // afterwards. False when a job was left behind.
    bool Join(TLinkId link, SteadyClock::time_point deadline);

    // The stop of the whole, in the same steps for every link at once.
    void BeginStop();
    void CancelStations();
    bool WaitIdle(SteadyClock::time_point deadline);
    // Ends the worker threads, waiting for running jobs until the deadline (those their link
    // left behind are not waited for); a worker still in its job then is left behind and
    // never delivers. Takes jobs again afterwards. False when a worker was left behind.
    bool Join(SteadyClock::time_point deadline);

private:
    struct TLinkState {
        TStationCancel Cancel; // shared with the link's jobs under way, which poll on it
        bool Stopping = false;
    };
    struct TEntry {
        TLinkId Link = 0;
        std::shared_ptr<TLinkState> State;
        TEncoderJob Job;
        SteadyClock::time_point Due; // when it has waited its BusyWait
    };
    struct TQueue {
        std::deque<TEntry> Waiting;
        bool Running = false;
        TLinkId RunningLink = 0;
        uint64_t RunningConnection = 0;
        bool LeftBehind = false; // the running job never delivers; set under both mutexes
        bool Abandoned = false;  // the worker was left behind by Join; set under both mutexes
        std::condition_variable Work;
        std::thread Worker;
    };
    // What the workers use; a worker left behind keeps it.
    struct TCore {
        TEncoderSink EncoderSink;
        mutable std::mutex mutex;
        std::condition_variable idle;
        std::map<std::string, std::shared_ptr<TQueue>> queues; // by encoder name
        std::map<TLinkId, std::shared_ptr<TLinkState>> links;
        TLinkId lastLink = 0;
        bool refusing = false; // the stop of the whole has begun
        bool ending = false;   // the workers are to end
        // Taken around each delivery and encoder event after a job, so that a worker left
        // behind never calls them once Join has returned.
        std::mutex sinkMutex;
    };
    const std::shared_ptr<TCore> core = std::make_shared<TCore>();

    bool HandIn(TLinkId link, TEncoderJob job, bool carryWhenIdle);
    // The queue's worker, created with the queue.
    static std::shared_ptr<TQueue> MakeQueue(const std::shared_ptr<TCore>& core);
    static void Work(const std::shared_ptr<TCore>& core, TQueue& queue);
    // Carries out the entry as the queue's running job and hands its answer on. Called with
    // the lock held and the queue idle; returns with it held again.
    static void Carry(const std::shared_ptr<TCore>& core, TQueue& queue, TEntry entry,
                      std::unique_lock<std::mutex>& lock);
};

} // namespace doorlock

#pragma once
// The key records on their way to the encoders. Each encoder (the local one, or one other
// station) has its own queue and its own worker thread: records for different encoders are
// carried out at the same time, records for one encoder one at a time in arrival order. The
// link's thread only hands records in and takes answers out, so reading the link never waits
// on an encoder, and a slow or unreachable station holds up only its own queue.
#include "protocols/fias/FiasKeyServiceUnit.h"
#include "protocols/fias/FiasStationUnit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace doorlock {

class TFiasDispatch {
public:
    using SteadyClock = std::chrono::steady_clock;
    // Receives each carried-out record's answer, on the worker's thread, with the connection
    // the record came on. It is called under the dispatch's lock, so it must be quick and must
    // not call back into the dispatch.
    using TAnswerSink = std::function<void(uint64_t connection, TFiasRecord answer)>;

    // What became of an encoder's job, for whoever shows the encoders' states.
    enum class TEncoderEvent {
        Busy,        // a job starts on it
        Done,        // the job's answer is OK
        Failed,      // any other answer
        Unreachable, // its station could not be connected to
    };
    // Called on the worker's thread, without the dispatch's lock; it must be quick.
    using TEncoderSink = std::function<void(const TFiasEncoder& encoder, TEncoderEvent event)>;

    // The workers share the key service, so that a worker left behind at a stop (an encoder
    // call that never returns) still has it when the call does return.
    TFiasDispatch(std::shared_ptr<TFiasKeyService> keys, std::chrono::milliseconds busyWait, TAnswerSink sink);
    ~TFiasDispatch(); // ends the workers, leaving behind those that do not end within a while
    TFiasDispatch(const TFiasDispatch&) = delete;
    TFiasDispatch& operator=(const TFiasDispatch&) = delete;

    // Who hears of the encoders' jobs; set before the first Submit.
    void SetEncoderSink(TEncoderSink sink) { core->EncoderSink = std::move(sink); }

    // Queues the job behind the others of its encoder; dropped when the stop has begun.
    void Submit(uint64_t connection, TFiasKeyJob job);
    // Takes the jobs that have waited busyWait without starting out of their queues: each is
    // answered BY and never reaches the encoder. The answers, with their connections.
    std::vector<std::pair<uint64_t, TFiasRecord>> ExpireWaiting(SteadyClock::time_point now);
    // When the next waiting job's time is up; nothing when none waits.
    std::optional<SteadyClock::time_point> NextExpiry() const;
    // Drops the waiting jobs of a connection that has ended: their answers could reach no one,
    // and the management system asks again on its next connection.
    void DropWaiting(uint64_t connection);
    // Takes the waiting jobs of a connection out of their queues, each answered BY: the
    // connection was replaced and its records must not hold up the new one's.
    std::vector<std::pair<uint64_t, TFiasRecord>> WithdrawWaiting(uint64_t connection);
    // Whether a job of the connection is being carried out; when not, the answers of its jobs
    // have all gone to the sink.
    bool Running(uint64_t connection) const;

    // From now on no job starts: the waiting ones are dropped, the running ones finish.
    void BeginStop();
    // Ends the exchanges with other stations under way: their jobs are answered at once
    // (RY) instead of waiting for a station that may never answer.
    void CancelStations();
    // Waits until no job runs, at most until the deadline; true when none runs.
    bool WaitIdle(SteadyClock::time_point deadline);
    // Ends the worker threads, waiting for running jobs until the deadline; a worker still in
    // its job then is left behind (its answer goes nowhere). Takes jobs again afterwards.
    // False when a worker was left behind.
    bool Join(SteadyClock::time_point deadline);

private:
    struct TEntry {
        uint64_t Connection = 0;
        TFiasKeyJob Job;
        SteadyClock::time_point Arrived;
    };
    struct TQueue {
        std::deque<TEntry> Waiting;
        bool Running = false;
        uint64_t RunningConnection = 0;
        bool Abandoned = false; // left behind by Join; set under both mutexes of the core
        std::condition_variable Work;
        std::thread Worker;
    };
    // What the workers use; a worker left behind keeps it.
    struct TCore {
        TCore(std::shared_ptr<TFiasKeyService> keys, std::chrono::milliseconds busyWait, TAnswerSink sink)
            : Keys(std::move(keys)), BusyWait(busyWait), Sink(std::move(sink))
        {
        }
        const std::shared_ptr<TFiasKeyService> Keys;
        const std::chrono::milliseconds BusyWait;
        const TAnswerSink Sink;
        TEncoderSink EncoderSink;
        TStationCancel StationCancel;

        mutable std::mutex mutex;
        std::condition_variable idle;
        std::map<std::string, std::shared_ptr<TQueue>> queues; // by encoder name
        bool refusing = false;                                 // the stop has begun
        bool ending = false;                                   // the workers are to end
        // Taken around each call of the sink, so that a worker left behind never calls it
        // once Join has returned.
        std::mutex sinkMutex;
    };
    const std::shared_ptr<TCore> core;

    static void Work(const std::shared_ptr<TCore>& core, TQueue& queue);
};

} // namespace doorlock

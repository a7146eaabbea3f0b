#pragma once
// The key records on their way to the encoders. Each encoder (the local one, or one other
// station) has its own queue and its own worker thread: records for different encoders are
// carried out at the same time, records for one encoder one at a time in arrival order. The
// link's thread only hands records in and takes answers out, so reading the link never waits
// on an encoder, and a slow or unreachable station holds up only its own queue.
#include "fias/FiasKeyServiceUnit.h"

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
    // the record came on.
    using TAnswerSink = std::function<void(uint64_t connection, TFiasRecord answer)>;

    TFiasDispatch(TFiasKeyService& keys, std::chrono::milliseconds busyWait, TAnswerSink sink);
    ~TFiasDispatch(); // ends the workers
    TFiasDispatch(const TFiasDispatch&) = delete;
    TFiasDispatch& operator=(const TFiasDispatch&) = delete;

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

    // From now on no job starts: the waiting ones are dropped, the running ones finish.
    void BeginStop();
    // Waits until no job runs, at most until the deadline; true when none runs.
    bool WaitIdle(SteadyClock::time_point deadline);
    // Ends the worker threads (waiting for running jobs) and takes jobs again afterwards.
    void Join();

private:
    struct TEntry {
        uint64_t Connection = 0;
        TFiasKeyJob Job;
        SteadyClock::time_point Arrived;
    };
    struct TQueue {
        std::deque<TEntry> Waiting;
        bool Running = false;
        std::condition_variable Work;
        std::thread Worker;
    };

    TFiasKeyService& Keys;
    const std::chrono::milliseconds BusyWait;
    const TAnswerSink Sink;

    mutable std::mutex mutex;
    std::condition_variable idle;
    std::map<std::string, std::unique_ptr<TQueue>> queues; // by encoder name
    bool refusing = false;                                 // the stop has begun
    bool ending = false;                                   // the workers are to end

    void Work(TQueue& queue);
};

} // namespace doorlock

#pragma once
// The FIAS link's key records on their way to the encoders, through the dispatch the server
// shares between its links (dispatch/EncoderDispatchUnit): records for different encoders are
// carried out at the same time, records for one encoder one at a time in arrival order,
// together with the jobs of the other links. The link's thread only hands records in and
// takes answers out, so reading the link never waits on an encoder.
#include "dispatch/EncoderDispatchUnit.h"
#include "protocols/fias/FiasKeyServiceUnit.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace doorlock {

class TFiasDispatch {
public:
    using SteadyClock = TEncoderDispatch::SteadyClock;
    // Receives each carried-out record's answer, on the worker's thread, with the connection
    // the record came on. It is called under the dispatch's lock, so it must be quick and must
    // not call back into the dispatch.
    using TAnswerSink = std::function<void(uint64_t connection, TFiasRecord answer)>;

    // One link of the shared dispatch, which must outlive this one. The jobs share the key
    // service, so that a job left behind at a stop (an encoder call that never returns) still
    // has it when the call does return.
    TFiasDispatch(TEncoderDispatch& shared, std::shared_ptr<TFiasKeyService> keys, std::chrono::milliseconds busyWait,
                  TAnswerSink sink);
    ~TFiasDispatch(); // stops this link's jobs, leaving behind those that do not end within a while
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
    // Takes the waiting jobs of a connection out of their queues, each answered BY: the
    // connection was replaced and its records must not hold up the new one's.
    std::vector<std::pair<uint64_t, TFiasRecord>> WithdrawWaiting(uint64_t connection);
    // Whether a job of the connection is being carried out; when not, the answers of its jobs
    // have all gone to the sink.
    bool Running(uint64_t connection) const;

    // From now on no job of this link starts: the waiting ones are dropped, the running ones
    // finish. The other links' jobs go on.
    void BeginStop();
    // Ends this link's exchanges with other stations under way: their jobs are answered at
    // once (RY) instead of waiting for a station that may never answer.
    void CancelStations();
    // Waits until no job of this link runs, at most until the deadline; true when none runs.
    bool WaitIdle(SteadyClock::time_point deadline);
    // Waits for this link's running jobs until the deadline; a job still at its encoder then
    // is left behind (its answer goes nowhere). Takes jobs again afterwards. False when a job
    // was left behind.
    bool Join(SteadyClock::time_point deadline);

private:
    TEncoderDispatch& Shared;
    const TEncoderDispatch::TLinkId Link;
    const std::shared_ptr<TFiasKeyService> Keys;
    const std::chrono::milliseconds BusyWait;
    const TAnswerSink Sink;
    // The BY answers of the jobs that ExpireWaiting or WithdrawWaiting took out, collected by
    // their Busy callbacks on the calling thread.
    std::mutex busyMutex;
    std::vector<std::pair<uint64_t, TFiasRecord>> busyAnswers;

    std::vector<std::pair<uint64_t, TFiasRecord>> TakeBusy();
};

} // namespace doorlock

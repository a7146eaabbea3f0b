#include "protocols/fias/FiasDispatchUnit.h"

#include <exception>

namespace doorlock {

namespace {

// How long the destructor waits for this link's running jobs when no stop came before it.
constexpr auto DestructorJoinWait = std::chrono::seconds(2);

TEncoderEvent EventOf(const TFiasRecord& answer)
{
    if (TFiasKeyService::StationUnreachable(answer))
        return TEncoderEvent::Unreachable;
    return answer.Value("AS") == "OK" ? TEncoderEvent::Done : TEncoderEvent::Failed;
}

} // namespace

TFiasDispatch::TFiasDispatch(TEncoderDispatch& shared, std::shared_ptr<TFiasKeyService> keys,
                             std::chrono::milliseconds busyWait, TAnswerSink sink)
    : Shared(shared), Link(shared.AddLink()), Keys(std::move(keys)), BusyWait(busyWait), Sink(std::move(sink))
{
}

TFiasDispatch::~TFiasDispatch()
{
    BeginStop();
    CancelStations();
    Join(SteadyClock::now() + DestructorJoinWait);
    Shared.RemoveLink(Link);
}

void TFiasDispatch::Submit(uint64_t connection, TFiasKeyJob job)
{
    auto shared = std::make_shared<const TFiasKeyJob>(std::move(job));
    TEncoderJob work;
    work.Encoder = shared->Encoder;
    work.BusyWait = BusyWait;
    work.Connection = connection;
    // The job keeps the key service and the sink by value: a job left behind at the stop
    // outlives this object, though it never delivers.
    work.Carry = [keys = Keys, sink = Sink, shared, connection](int stationCancel) {
        auto answer = std::make_shared<TFiasRecord>();
        try {
            *answer = keys->Carry(*shared, stationCancel);
        } catch (const std::exception& error) {
            // The desk answers the encoder's own faults; whatever else goes wrong still gets
            // the record its answer rather than ending the program.
            *answer = keys->Failed(*shared, error.what());
        }
        return TEncoderOutcome{EventOf(*answer), [sink, connection, answer] { sink(connection, std::move(*answer)); }};
    };
    work.Busy = [this, shared, connection] {
        TFiasRecord answer = Keys->Busy(*shared);
        std::lock_guard<std::mutex> lock(busyMutex);
        busyAnswers.emplace_back(connection, std::move(answer));
    };
    // A record not started at the stop never reaches the encoder, and gets no answer: the
    // link ends with LE, and the management system asks again on its next link.
    Shared.Submit(Link, std::move(work));
}

std::vector<std::pair<uint64_t, TFiasRecord>> TFiasDispatch::TakeBusy()
{
    std::lock_guard<std::mutex> lock(busyMutex);
    return std::exchange(busyAnswers, {});
}

std::vector<std::pair<uint64_t, TFiasRecord>> TFiasDispatch::ExpireWaiting(SteadyClock::time_point now)
{
    Shared.ExpireWaiting(Link, now);
    return TakeBusy();
}

std::optional<TFiasDispatch::SteadyClock::time_point> TFiasDispatch::NextExpiry() const
{
    return Shared.NextExpiry(Link);
}

void TFiasDispatch::DropWaiting(uint64_t connection)
{
    Shared.DropWaiting(Link, connection);
}

std::vector<std::pair<uint64_t, TFiasRecord>> TFiasDispatch::WithdrawWaiting(uint64_t connection)
{
    Shared.WithdrawWaiting(Link, connection);
    return TakeBusy();
}

bool TFiasDispatch::Running(uint64_t connection) const
{
    return Shared.Running(Link, connection);
}

void TFiasDispatch::BeginStop()
{
    Shared.BeginStop(Link);
}

void TFiasDispatch::CancelStations()
{
    Shared.CancelStations(Link);
}

bool TFiasDispatch::WaitIdle(SteadyClock::time_point deadline)
{
    return Shared.WaitIdle(Link, deadline);
}

bool TFiasDispatch::Join(SteadyClock::time_point deadline)
{
    return Shared.Join(Link, deadline);
}

} // namespace doorlock

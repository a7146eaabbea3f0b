#include "protocols/opera/OperaLinkUnit.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace doorlock {

namespace {

// The answer a call's thread waits for, handed over by whichever callback ends the job.
struct TPendingAnswer {
    std::mutex Mutex;
    std::condition_variable Ready;
    std::optional<TOperaHttpAnswer> Answer;

    void Set(TOperaHttpAnswer answer)
    {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            if (!Answer)
                Answer = std::move(answer);
        }
        Ready.notify_all();
    }
};

} // namespace

TOperaLink::TOperaLink(TEncoderDispatch& dispatch, TOperaKeyService& service, std::chrono::milliseconds busyWait)
    : Dispatch(dispatch), Service(service), BusyWait(busyWait), Link(dispatch.AddLink())
{
}

TOperaLink::~TOperaLink()
{
    Dispatch.RemoveLink(Link);
}

TOperaHttpAnswer TOperaLink::RoomKeys(const std::string& body)
{
    TOperaKeyService::TPrepared prepared = Service.Prepare(body);
    if (!prepared.Job)
        return *prepared.Answer;
    auto pending = std::make_shared<TPendingAnswer>();
    auto job = std::make_shared<const TOperaJob>(std::move(*prepared.Job));
    TOperaKeyService& service = Service;
    TEncoderJob work;
    work.Encoder = job->Encoder;
    work.BusyWait = BusyWait;
    work.Connection = nextCall.fetch_add(1);
    work.Carry = [pending, job, &service](int stationCancel) {
        TOperaHttpAnswer answer = service.Carry(*job, stationCancel);
        TEncoderOutcome outcome;
        outcome.Event = answer.StationUnreachable ? TEncoderEvent::Unreachable
                        : answer.EncoderOk        ? TEncoderEvent::Done
                                                  : TEncoderEvent::Failed;
        outcome.Deliver = [pending, answer = std::move(answer)]() mutable { pending->Set(std::move(answer)); };
        return outcome;
    };
    work.Busy = [pending, job, &service] { pending->Set(service.Busy(*job)); };
    work.Stopped = [pending, job, &service] { pending->Set(service.Stopping(*job)); };
    // On an idle encoder the job is carried out here and now; otherwise it waits its turn.
    Dispatch.SubmitOrCarry(Link, std::move(work));

    // The call's own thread takes the jobs whose time is up, its own among them. The
    // dispatch's lock is never taken while the answer's is held: the dispatch hands answers
    // over under its own.
    for (;;) {
        const std::optional<TEncoderDispatch::SteadyClock::time_point> next = Dispatch.NextExpiry(Link);
        // At least five looks a second, so that the stop's give-up time is seen.
        const auto soon = TEncoderDispatch::SteadyClock::now() + std::chrono::milliseconds(200);
        const auto until = next ? std::min(*next, soon) : soon;
        {
            std::unique_lock<std::mutex> lock(pending->Mutex);
            if (pending->Ready.wait_until(lock, until, [&] { return pending->Answer.has_value(); }))
                return *pending->Answer;
        }
        const auto now = TEncoderDispatch::SteadyClock::now();
        if (stopping.load() && now.time_since_epoch().count() >= giveUpAt.load())
            return Service.Stopping(*job);
        Dispatch.ExpireWaiting(Link, now);
    }
}

bool TOperaLink::Stop(TEncoderDispatch::SteadyClock::time_point deadline)
{
    giveUpAt.store((deadline + std::chrono::seconds(1)).time_since_epoch().count());
    stopping.store(true);
    Dispatch.BeginStop(Link);
    if (Dispatch.WaitIdle(Link, deadline))
        return true;
    // A call still at another station after the wait: given up, answered RY.
    Dispatch.CancelStations(Link);
    return Dispatch.WaitIdle(Link, deadline + std::chrono::seconds(1));
}

} // namespace doorlock

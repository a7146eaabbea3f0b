#include "dispatch/EncoderDispatchUnit.h"

#include <algorithm>
#include <vector>

namespace doorlock {

namespace {

// How long the destructor waits for running jobs when no stop came before it.
constexpr auto DestructorJoinWait = std::chrono::seconds(2);

void CallEach(std::vector<std::function<void()>>& calls)
{
    for (const std::function<void()>& call : calls)
        if (call)
            call();
}

} // namespace

TEncoderDispatch::~TEncoderDispatch()
{
    BeginStop();
    CancelStations();
    Join(SteadyClock::now() + DestructorJoinWait);
}

TEncoderDispatch::TLinkId TEncoderDispatch::AddLink()
{
    auto state = std::make_shared<TLinkState>();
    std::lock_guard<std::mutex> lock(core->mutex);
    const TLinkId link = ++core->lastLink;
    core->links.emplace(link, std::move(state));
    return link;
}

void TEncoderDispatch::RemoveLink(TLinkId link)
{
    std::lock_guard<std::mutex> lock(core->mutex);
    for (auto& [name, queue] : core->queues)
        std::erase_if(queue->Waiting, [link](const TEntry& entry) { return entry.Link == link; });
    core->links.erase(link);
}

bool TEncoderDispatch::Submit(TLinkId link, TEncoderJob job)
{
    return HandIn(link, std::move(job), false);
}

bool TEncoderDispatch::SubmitOrCarry(TLinkId link, TEncoderJob job)
{
    return HandIn(link, std::move(job), true);
}

bool TEncoderDispatch::HandIn(TLinkId link, TEncoderJob job, bool carryWhenIdle)
{
    {
        std::unique_lock<std::mutex> lock(core->mutex);
        const auto state = core->links.find(link);
        if (!core->refusing && !core->ending && state != core->links.end() && !state->second->Stopping) {
            std::shared_ptr<TQueue>& queued = core->queues[job.Encoder.Name()];
            if (!queued)
                queued = MakeQueue(core);
            const std::shared_ptr<TQueue> queue = queued; // kept even if Join takes the queues away
            const SteadyClock::time_point due = SteadyClock::now() + job.BusyWait;
            TEntry entry{link, state->second, std::move(job), due};
            if (carryWhenIdle && !queue->Running && queue->Waiting.empty()) {
                Carry(core, *queue, std::move(entry), lock);
            } else {
                queue->Waiting.push_back(std::move(entry));
                queue->Work.notify_one();
            }
            return true;
        }
    }
    if (job.Stopped)
        job.Stopped();
    return false;
}

void TEncoderDispatch::ExpireWaiting(TLinkId link, SteadyClock::time_point now)
{
    std::vector<std::function<void()>> busy;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        // Each link has its own busy time, so a job with time left may stand before one
        // whose time is up.
        for (auto& [name, queue] : core->queues)
            std::erase_if(queue->Waiting, [&](TEntry& entry) {
                if (entry.Link != link || now < entry.Due)
                    return false;
                busy.push_back(std::move(entry.Job.Busy));
                return true;
            });
    }
    CallEach(busy);
}

std::optional<TEncoderDispatch::SteadyClock::time_point> TEncoderDispatch::NextExpiry(TLinkId link) const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    std::optional<SteadyClock::time_point> next;
    for (const auto& [name, queue] : core->queues)
        for (const TEntry& entry : queue->Waiting)
            if (entry.Link == link)
                next = next ? std::min(*next, entry.Due) : entry.Due;
    return next;
}

void TEncoderDispatch::DropWaiting(TLinkId link, uint64_t connection)
{
    std::lock_guard<std::mutex> lock(core->mutex);
    for (auto& [name, queue] : core->queues)
        std::erase_if(queue->Waiting,
                      [&](const TEntry& entry) { return entry.Link == link && entry.Job.Connection == connection; });
}

void TEncoderDispatch::WithdrawWaiting(TLinkId link, uint64_t connection)
{
    std::vector<std::function<void()>> busy;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        for (auto& [name, queue] : core->queues)
            std::erase_if(queue->Waiting, [&](TEntry& entry) {
                if (entry.Link != link || entry.Job.Connection != connection)
                    return false;
                busy.push_back(std::move(entry.Job.Busy));
                return true;
            });
    }
    CallEach(busy);
}

bool TEncoderDispatch::Running(TLinkId link, uint64_t connection) const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    for (const auto& [name, queue] : core->queues)
        if (queue->Running && !queue->LeftBehind && queue->RunningLink == link &&
            queue->RunningConnection == connection)
            return true;
    return false;
}

void TEncoderDispatch::BeginStop(TLinkId link)
{
    std::vector<std::function<void()>> stopped;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (const auto state = core->links.find(link); state != core->links.end())
            state->second->Stopping = true;
        for (auto& [name, queue] : core->queues)
            std::erase_if(queue->Waiting, [&](TEntry& entry) {
                if (entry.Link != link)
                    return false;
                stopped.push_back(std::move(entry.Job.Stopped));
                return true;
            });
    }
    CallEach(stopped);
}

void TEncoderDispatch::CancelStations(TLinkId link)
{
    std::lock_guard<std::mutex> lock(core->mutex);
    if (const auto state = core->links.find(link); state != core->links.end())
        state->second->Cancel.Raise();
}

bool TEncoderDispatch::WaitIdle(TLinkId link, SteadyClock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(core->mutex);
    return core->idle.wait_until(lock, deadline, [&] {
        for (const auto& [name, queue] : core->queues) {
            if (queue->Running && !queue->LeftBehind && queue->RunningLink == link)
                return false;
            if (std::any_of(queue->Waiting.begin(), queue->Waiting.end(),
                            [link](const TEntry& entry) { return entry.Link == link; }))
                return false;
        }
        return true;
    });
}

bool TEncoderDispatch::Join(TLinkId link, SteadyClock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(core->mutex);
    const auto runs = [&](const TQueue& queue) {
        return queue.Running && !queue.LeftBehind && queue.RunningLink == link;
    };
    core->idle.wait_until(lock, deadline, [&] {
        return std::none_of(core->queues.begin(), core->queues.end(),
                            [&](const auto& named) { return runs(*named.second); });
    });
    bool allEnded = true;
    {
        std::lock_guard<std::mutex> sinkLock(core->sinkMutex);
        for (auto& [name, queue] : core->queues)
            if (runs(*queue)) {
                queue->LeftBehind = true;
                allEnded = false;
            }
    }
    if (const auto state = core->links.find(link); state != core->links.end()) {
        state->second->Stopping = false;
        state->second->Cancel.Lower();
    }
    return allEnded;
}

void TEncoderDispatch::BeginStop()
{
    std::vector<std::function<void()>> stopped;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->refusing = true;
        for (auto& [name, queue] : core->queues) {
            for (TEntry& entry : queue->Waiting)
                stopped.push_back(std::move(entry.Job.Stopped));
            queue->Waiting.clear();
        }
    }
    CallEach(stopped);
}

void TEncoderDispatch::CancelStations()
{
    std::lock_guard<std::mutex> lock(core->mutex);
    for (auto& [link, state] : core->links)
        state->Cancel.Raise();
}

bool TEncoderDispatch::WaitIdle(SteadyClock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(core->mutex);
    return core->idle.wait_until(lock, deadline, [this] {
        for (const auto& [name, queue] : core->queues)
            if ((queue->Running && !queue->LeftBehind) || !queue->Waiting.empty())
                return false;
        return true;
    });
}

bool TEncoderDispatch::Join(SteadyClock::time_point deadline)
{
    std::map<std::string, std::shared_ptr<TQueue>> ended;
    bool allEnded = true;
    {
        std::unique_lock<std::mutex> lock(core->mutex);
        core->ending = true;
        for (auto& [name, queue] : core->queues)
            queue->Work.notify_all();
        // A worker leaves its loop as soon as it is not in a job.
        core->idle.wait_until(lock, deadline, [this] {
            for (const auto& [name, queue] : core->queues)
                if (queue->Running && !queue->LeftBehind)
                    return false;
            return true;
        });
        std::lock_guard<std::mutex> sinkLock(core->sinkMutex);
        for (auto& [name, queue] : core->queues)
            if (queue->Running) {
                queue->Abandoned = true;
                queue->LeftBehind = true;
                allEnded = false;
            }
        ended.swap(core->queues);
    }
    // The workers take the mutex to leave their loop, so they are joined without it.
    for (auto& [name, queue] : ended) {
        if (!queue->Worker.joinable())
            continue;
        if (queue->Abandoned)
            queue->Worker.detach(); // it holds the core and its queue; its answer goes nowhere
        else
            queue->Worker.join();
    }
    std::lock_guard<std::mutex> lock(core->mutex);
    core->ending = false;
    core->refusing = false;
    for (auto& [link, state] : core->links) {
        state->Stopping = false;
        state->Cancel.Lower();
    }
    return allEnded;
}

std::shared_ptr<TEncoderDispatch::TQueue> TEncoderDispatch::MakeQueue(const std::shared_ptr<TCore>& core)
{
    auto queue = std::make_shared<TQueue>();
    queue->Worker = std::thread([shared = core, created = queue] { Work(shared, *created); });
    return queue;
}

void TEncoderDispatch::Work(const std::shared_ptr<TCore>& core, TQueue& queue)
{
    std::unique_lock<std::mutex> lock(core->mutex);
    for (;;) {
        // A job carried out on its link's thread (SubmitOrCarry) runs without the worker.
        queue.Work.wait(lock, [&] {
            return core->ending || queue.Abandoned || (!core->refusing && !queue.Running && !queue.Waiting.empty());
        });
        if (core->ending || queue.Abandoned)
            return;
        TEntry entry = std::move(queue.Waiting.front());
        queue.Waiting.pop_front();
        Carry(core, queue, std::move(entry), lock);
    }
}

void TEncoderDispatch::Carry(const std::shared_ptr<TCore>& core, TQueue& queue, TEntry entry,
                             std::unique_lock<std::mutex>& lock)
{
    queue.Running = true;
    queue.LeftBehind = false;
    queue.RunningLink = entry.Link;
    queue.RunningConnection = entry.Job.Connection;
    lock.unlock();
    if (core->EncoderSink)
        core->EncoderSink(entry.Job.Encoder, TEncoderEvent::Busy);
    TEncoderOutcome outcome;
    try {
        outcome = entry.Job.Carry(entry.State->Cancel.Fd());
    } catch (...) {
        // A link answers its own faults inside Carry; whatever still escapes ends the job
        // as failed rather than the thread that carries it out.
        outcome = TEncoderOutcome{};
    }
    {
        std::lock_guard<std::mutex> sinkLock(core->sinkMutex);
        if (core->EncoderSink && !queue.Abandoned)
            core->EncoderSink(entry.Job.Encoder, outcome.Event);
    }
    // The answer is handed on in the same step that ends the job, so that whoever sees no job
    // of a connection running finds all of its answers already handed on.
    lock.lock();
    {
        std::lock_guard<std::mutex> sinkLock(core->sinkMutex);
        if (!queue.LeftBehind && outcome.Deliver)
            outcome.Deliver();
    }
    queue.Running = false;
    queue.LeftBehind = false;
    core->idle.notify_all();
    // Jobs that came while one was carried out on its link's thread are the worker's; when the
    // worker carried it out itself, it looks again without being told.
    if (!queue.Waiting.empty())
        queue.Work.notify_one();
}

} // namespace doorlock

#include "protocols/fias/FiasDispatchUnit.h"

#include <exception>

namespace doorlock {

namespace {

// How long the destructor waits for running jobs when no stop came before it.
constexpr auto DestructorJoinWait = std::chrono::seconds(2);

} // namespace

TFiasDispatch::TFiasDispatch(std::shared_ptr<TFiasKeyService> keys, std::chrono::milliseconds busyWait,
                             TAnswerSink sink)
    : core(std::make_shared<TCore>(std::move(keys), busyWait, std::move(sink)))
{
}

TFiasDispatch::~TFiasDispatch()
{
    BeginStop();
    CancelStations();
    Join(SteadyClock::now() + DestructorJoinWait);
}

void TFiasDispatch::Submit(uint64_t connection, TFiasKeyJob job)
{
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->refusing || core->ending)
        return;
    std::shared_ptr<TQueue>& queue = core->queues[job.Encoder.Name()];
    if (!queue) {
        queue = std::make_shared<TQueue>();
        queue->Worker = std::thread([shared = core, created = queue] { Work(shared, *created); });
    }
    queue->Waiting.push_back(TEntry{connection, std::move(job), SteadyClock::now()});
    queue->Work.notify_one();
}

std::vector<std::pair<uint64_t, TFiasRecord>> TFiasDispatch::ExpireWaiting(SteadyClock::time_point now)
{
    std::vector<TEntry> expired;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        for (auto& [name, queue] : core->queues) {
            // Arrival order: once one has time left, so have the ones behind it.
            while (!queue->Waiting.empty() && now >= queue->Waiting.front().Arrived + core->BusyWait) {
                expired.push_back(std::move(queue->Waiting.front()));
                queue->Waiting.pop_front();
            }
        }
    }
    std::vector<std::pair<uint64_t, TFiasRecord>> answers;
    for (const TEntry& entry : expired)
        answers.emplace_back(entry.Connection, core->Keys->Busy(entry.Job));
    return answers;
}

std::optional<TFiasDispatch::SteadyClock::time_point> TFiasDispatch::NextExpiry() const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    std::optional<SteadyClock::time_point> next;
    for (const auto& [name, queue] : core->queues)
        if (!queue->Waiting.empty()) {
            const SteadyClock::time_point due = queue->Waiting.front().Arrived + core->BusyWait;
            next = next ? std::min(*next, due) : due;
        }
    return next;
}

void TFiasDispatch::DropWaiting(uint64_t connection)
{
    std::lock_guard<std::mutex> lock(core->mutex);
    for (auto& [name, queue] : core->queues)
        std::erase_if(queue->Waiting, [connection](const TEntry& entry) { return entry.Connection == connection; });
}

std::vector<std::pair<uint64_t, TFiasRecord>> TFiasDispatch::WithdrawWaiting(uint64_t connection)
{
    std::vector<TEntry> withdrawn;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        for (auto& [name, queue] : core->queues) {
            std::deque<TEntry> kept;
            for (TEntry& entry : queue->Waiting)
                (entry.Connection == connection ? withdrawn.emplace_back(std::move(entry))
                                                : kept.emplace_back(std::move(entry)));
            queue->Waiting.swap(kept);
        }
    }
    std::vector<std::pair<uint64_t, TFiasRecord>> answers;
    for (const TEntry& entry : withdrawn)
        answers.emplace_back(entry.Connection, core->Keys->Busy(entry.Job));
    return answers;
}

bool TFiasDispatch::Running(uint64_t connection) const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    for (const auto& [name, queue] : core->queues)
        if (queue->Running && queue->RunningConnection == connection)
            return true;
    return false;
}

void TFiasDispatch::BeginStop()
{
    std::lock_guard<std::mutex> lock(core->mutex);
    core->refusing = true;
    for (auto& [name, queue] : core->queues)
        queue->Waiting.clear();
}

void TFiasDispatch::CancelStations()
{
    core->StationCancel.Raise();
}

bool TFiasDispatch::WaitIdle(SteadyClock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(core->mutex);
    return core->idle.wait_until(lock, deadline, [this] {
        for (const auto& [name, queue] : core->queues)
            if (queue->Running || !queue->Waiting.empty())
                return false;
        return true;
    });
}

bool TFiasDispatch::Join(SteadyClock::time_point deadline)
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
                if (queue->Running)
                    return false;
            return true;
        });
        std::lock_guard<std::mutex> sinkLock(core->sinkMutex);
        for (auto& [name, queue] : core->queues)
            if (queue->Running) {
                queue->Abandoned = true;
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
    core->StationCancel.Lower();
    return allEnded;
}

void TFiasDispatch::Work(const std::shared_ptr<TCore>& core, TQueue& queue)
{
    std::unique_lock<std::mutex> lock(core->mutex);
    for (;;) {
        queue.Work.wait(lock,
                        [&] { return core->ending || queue.Abandoned || (!core->refusing && !queue.Waiting.empty()); });
        if (core->ending || queue.Abandoned)
            return;
        TEntry entry = std::move(queue.Waiting.front());
        queue.Waiting.pop_front();
        queue.Running = true;
        queue.RunningConnection = entry.Connection;
        lock.unlock();
        if (core->EncoderSink)
            core->EncoderSink(entry.Job.Encoder, TEncoderEvent::Busy);
        TFiasRecord answer;
        try {
            answer = core->Keys->Carry(entry.Job, core->StationCancel.Fd());
        } catch (const std::exception& error) {
            // The desk answers the encoder's own faults; whatever else goes wrong still gets
            // the record its answer rather than ending the program.
            answer = core->Keys->Failed(entry.Job, error.what());
        }
        if (core->EncoderSink)
            core->EncoderSink(entry.Job.Encoder, TFiasKeyService::StationUnreachable(answer)
                                                     ? TEncoderEvent::Unreachable
                                                 : answer.Value("AS") == "OK" ? TEncoderEvent::Done
                                                                              : TEncoderEvent::Failed);
        // The answer is handed on in the same step that ends the job, so that whoever sees
        // no job of a connection running finds all of its answers already handed on.
        lock.lock();
        queue.Running = false;
        {
            std::lock_guard<std::mutex> sinkLock(core->sinkMutex);
            if (!queue.Abandoned)
                core->Sink(entry.Connection, std::move(answer));
        }
        core->idle.notify_all();
    }
}

} // namespace doorlock

/*
 * Carries key jobs from the submitting thread to one worker thread per encoder name, and hands
 * each answer to the sink. Submit creates the queue and its worker on first use; a job then leaves
 * its queue by being run in Work, expired, or dropped. One mutex guards the map, the queues and
 * both stop flags, and is released while a job runs. Stopping goes through BeginStop, optionally
 * WaitIdle, then Join, which also resets the flags.
 */
#include "fias/FiasDispatchUnit.h"

#include <exception>

namespace doorlock {

TFiasDispatch::TFiasDispatch(TFiasKeyService& keys, std::chrono::milliseconds busyWait, TAnswerSink sink)
    : Keys(keys), BusyWait(busyWait), Sink(std::move(sink))
{
}

TFiasDispatch::~TFiasDispatch()
{
    BeginStop();
    Join();
}

void TFiasDispatch::Submit(uint64_t connection, TFiasKeyJob job)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (refusing || ending)
        return;
    // The name is read here because job is moved from further down.
    std::unique_ptr<TQueue>& queue = queues[job.Encoder.Name()];
    if (!queue) {
        queue = std::make_unique<TQueue>();
        TQueue& created = *queue;
        // The worker keeps a reference to its queue; the map holds pointers, so the queue stays at
        // its address when other encoders are added. The new thread blocks on the mutex until
        // Submit returns.
        created.Worker = std::thread([this, &created] { Work(created); });
    }
    queue->Waiting.push_back(TEntry{connection, std::move(job), SteadyClock::now()});
    queue->Work.notify_one();
}

std::vector<std::pair<uint64_t, TFiasRecord>> TFiasDispatch::ExpireWaiting(SteadyClock::time_point now)
{
    std::vector<TEntry> expired;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [name, queue] : queues) {
            // Arrival order: once one has time left, so have the ones behind it.
            while (!queue->Waiting.empty() && now >= queue->Waiting.front().Arrived + BusyWait) {
                expired.push_back(std::move(queue->Waiting.front()));
                queue->Waiting.pop_front();
            }
        }
    }
    // The answers are built after the mutex is released, so Keys.Busy holds up neither Submit nor
    // the workers.
    std::vector<std::pair<uint64_t, TFiasRecord>> answers;
    for (const TEntry& entry : expired)
        answers.emplace_back(entry.Connection, Keys.Busy(entry.Job));
    return answers;
}

std::optional<TFiasDispatch::SteadyClock::time_point> TFiasDispatch::NextExpiry() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::optional<SteadyClock::time_point> next;
    for (const auto& [name, queue] : queues)
        if (!queue->Waiting.empty()) {
            // The front entry is the oldest in its queue. With a BusyWait of 5000 ms, one that
            // arrived at 1000 is due at 6000, and ExpireWaiting takes it at exactly that time.
            const SteadyClock::time_point due = queue->Waiting.front().Arrived + BusyWait;
            next = next ? std::min(*next, due) : due;
        }
    return next;
}

void TFiasDispatch::DropWaiting(uint64_t connection)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [name, queue] : queues)
        std::erase_if(queue->Waiting, [connection](const TEntry& entry) { return entry.Connection == connection; });
}

void TFiasDispatch::BeginStop()
{
    std::lock_guard<std::mutex> lock(mutex);
    refusing = true;
    for (auto& [name, queue] : queues)
        queue->Waiting.clear();
}

bool TFiasDispatch::WaitIdle(SteadyClock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    return idle.wait_until(lock, deadline, [this] {
        for (const auto& [name, queue] : queues)
            if (queue->Running || !queue->Waiting.empty())
                return false;
        return true;
    });
}

void TFiasDispatch::Join()
{
    // Declared ahead of the final lock, so the old queues are destroyed only after the mutex is
    // released.
    std::map<std::string, std::unique_ptr<TQueue>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // While this is set Submit returns early, so the map gains no queues during the joining
        // loop.
        ending = true;
        for (auto& [name, queue] : queues)
            queue->Work.notify_all();
    }
    // The workers take the mutex to leave their loop, so they are joined without it.
    for (auto& [name, queue] : queues)
        if (queue->Worker.joinable())
            queue->Worker.join();
    std::lock_guard<std::mutex> lock(mutex);
    ended.swap(queues);
    ending = false;
    refusing = false;
}

void TFiasDispatch::Work(TQueue& queue)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        queue.Work.wait(lock, [&] { return ending || (!refusing && !queue.Waiting.empty()); });
        if (ending)
            return;
        TEntry entry = std::move(queue.Waiting.front());
        queue.Waiting.pop_front();
        queue.Running = true;
        lock.unlock();
        TFiasRecord answer;
        try {
            answer = Keys.Carry(entry.Job);
        } catch (const std::exception& error) {
            // The desk answers the encoder's own faults; whatever else goes wrong still gets
            // the record its answer rather than ending the program.
            answer = Keys.Failed(entry.Job, error.what());
        }
        // The sink runs without the mutex but before Running is cleared, so once WaitIdle returns
        // true the finished jobs' answers have been handed over.
        Sink(entry.Connection, std::move(answer));
        lock.lock();
        queue.Running = false;
        idle.notify_all();
    }
}

} // namespace doorlock

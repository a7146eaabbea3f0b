#pragma once
// Holds every thread that passes it until the test opens it, and lets the test wait until
// one has arrived: a request kept inside the handler or the encoder at a chosen moment.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace doorlock {

class TGate {
public:
    void Pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        arrived = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    // False when nothing arrived within the limit.
    bool WaitForArrival(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return arrived; });
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    bool open = false;
};

} // namespace doorlock

#pragma once
// What the recording fakes keep: one line of text per call, in order, each with whether a
// watched lock was held at that moment. Fakes can share one log, so that a test sees the
// order of the driver's and the database's calls together.
#include "platform/DateTimeUnit.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace doorlock {

// Whether any thread holds the mutex. Asked from another thread, since try_lock on a mutex
// that the caller owns is undefined.
inline bool LockHeld(std::mutex& mutex)
{
    bool held = true;
    std::thread probe([&] {
        if (mutex.try_lock()) {
            held = false;
            mutex.unlock();
        }
    });
    probe.join();
    return held;
}

// A time as the fakes record it, to the millisecond.
inline std::string Stamp(TDateTime t)
{
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
}

class TCallLog {
public:
    TCallLog() = default; // watches no lock
    explicit TCallLog(std::mutex& watchedLock) : watched(&watchedLock) {}

    void Add(const std::string& text) { calls.push_back({text, watched && LockHeld(*watched)}); }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const auto& call : calls)
            texts.push_back(call.Text);
        return texts;
    }
    // Whether the watched lock was held at every call.
    bool AllUnderLock() const
    {
        for (const auto& call : calls)
            if (!call.UnderLock)
                return false;
        return true;
    }
    size_t Count() const { return calls.size(); }

private:
    struct TCall {
        std::string Text;
        bool UnderLock;
    };
    std::mutex* watched = nullptr;
    std::vector<TCall> calls;
};

// The recording half of a fake: its own calls in Calls, and in a shared log when it has one.
class TCallRecorder {
public:
    std::vector<std::string> Calls;

protected:
    explicit TCallRecorder(TCallLog* sharedLog) : shared(sharedLog) {}
    void Record(const std::string& text)
    {
        Calls.push_back(text);
        if (shared)
            shared->Add(text);
    }

private:
    TCallLog* const shared;
};

} // namespace doorlock

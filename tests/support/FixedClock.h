#pragma once
// Clocks for the objects under test, so that "now" is exact: one that always gives the same
// moment, and one whose moment the test moves. The second may be read from other threads
// (a server's, a link's) while the test sets it.
#include "platform/DateTimeUnit.h"

#include <mutex>

namespace doorlock {

// A clock that always gives the moment.
inline TClock FixedAt(TDateTime moment)
{
    return [moment] { return moment; };
}

// A clock that gives the moment last set. It must outlive every object it was handed to.
class TFixedClock {
public:
    explicit TFixedClock(TDateTime start) : moment(start) {}
    TFixedClock(const TFixedClock&) = delete;
    TFixedClock& operator=(const TFixedClock&) = delete;

    void Set(TDateTime value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        moment = value;
    }
    TDateTime Get() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return moment;
    }
    // The clock to hand to the objects under test.
    TClock Clock() const
    {
        return [this] { return Get(); };
    }

private:
    mutable std::mutex mutex;
    TDateTime moment;
};

} // namespace doorlock

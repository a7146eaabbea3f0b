#pragma once
// The one lock that request handling, the test dialog's card operations and the options
// dialog's change of the port name share, so at most one card operation runs at a time.
#include <mutex>

namespace doorlock {

extern std::mutex RequestLock;

} // namespace doorlock

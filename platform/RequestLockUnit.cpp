#include "platform/RequestLockUnit.h"

namespace doorlock {

std::mutex RequestLock;

} // namespace doorlock

#include "RequestLockUnit.h"

namespace doorlock {

std::mutex RequestLock;

} // namespace doorlock

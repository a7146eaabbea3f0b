#include "RequestLockUnit.h"

std::mutex RequestLock;

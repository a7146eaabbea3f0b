/*
 * Defines the program-wide driver pointer, null until other code assigns it.
 */
#include "driver/BaseDoorlockUnit.h"

namespace doorlock {

TBaseDoorlock* Doorlock = nullptr;

} // namespace doorlock

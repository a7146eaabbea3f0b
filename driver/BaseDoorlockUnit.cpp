#include "BaseDoorlockUnit.h"

TBaseDoorlock* Doorlock = nullptr;

#pragma once
// The windows' glue to the program's process-wide objects: the context that the test dialog
// and the listener's request handling use, filled from what start-up created.
#include "driver/BaseDoorlockUnit.h"
#include "doorlock_service/DoorlockContextUnit.h"
#include "storage/DoorlockRecordManagerUnit.h"
#include "storage/LogFileUnit.h"
#include "platform/RequestLockUnit.h"
#include "storage/SysOptionUnit.h"

namespace doorlock {

inline TDoorlockContext ProcessContext()
{
    TDoorlockContext context;
    context.Driver = Doorlock;
    context.RecordManager = DoorlockRecordManager.get();
    context.Settings = SysOption.get();
    context.Log = LogFile.get();
    context.RequestLock = &RequestLock;
    return context;
}

} // namespace doorlock

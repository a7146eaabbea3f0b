#pragma once
// The process-wide objects that the dialogs use, pointed at a temporary directory and at
// recording fakes that share one call log (so their order shows) noting whether RequestLock
// was held at each call; message boxes are caught. Everything is put back at the end.
#include "tests/support/CallLog.h"
#include "storage/DoorlockRecordManagerUnit.h"
#include "storage/LogFileUnit.h"
#include "storage/OptionUnit.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/RecordingRecordStore.h"
#include "platform/RequestLockUnit.h"
#include "storage/SysOptionUnit.h"
#include "tests/support/TestSupport.h"
#include "dialogs/UiSupportUnit.h"

#include <memory>
#include <vector>

namespace doorlock {

inline bool RequestLockHeld()
{
    return LockHeld(RequestLock);
}

class TDialogGlobals {
public:
    TDialogGlobals()
    {
        Option = std::make_unique<TOption>(dir.File("Option.ini"));
        Option->Load();
        SysOption = std::make_unique<TSysOption>(dir.File("Option.ini"));
        SysOption->Load();
        LogFile = std::make_unique<TLogFile>(dir.File("test.LOG"));
        auto store = std::make_unique<TRecordingRecordStore>(&calls);
        Database = store.get();
        DoorlockRecordManager = std::make_unique<TDoorlockRecordManager>(std::move(store), nullptr);
        Doorlock = &Driver;
        SetMessageBoxInterceptor([this](const TMessageRecord& box) { Messages.push_back(box); });
    }
    ~TDialogGlobals()
    {
        SetMessageBoxInterceptor(nullptr);
        Doorlock = nullptr;
        DoorlockRecordManager.reset();
        LogFile.reset();
        SysOption.reset();
        Option.reset();
        Clock::Reset();
    }
    TDialogGlobals(const TDialogGlobals&) = delete;
    TDialogGlobals& operator=(const TDialogGlobals&) = delete;

    TempDir dir;
    TCallLog calls{RequestLock};
    TRecordingDoorlock Driver{calls};
    TRecordingRecordStore* Database = nullptr;
    std::vector<TMessageRecord> Messages;
};

} // namespace doorlock

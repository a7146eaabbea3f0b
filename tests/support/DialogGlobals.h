#pragma once
// The objects that the dialogs use, pointed at a temporary directory and at recording fakes
// that share one call log (so their order shows) noting whether the request lock was held at
// each call, with a card desk over them; message boxes are caught. The log and the desk read
// the given clock. Everything is put back at the end.
#include "cards/CardDeskUnit.h"
#include "ui/UiSupportUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "platform/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "tests/support/CallLog.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/RecordingRecordStore.h"
#include "tests/support/TestSupport.h"
#include "ui/logic/DoorlockTestLogicUnit.h"

#include <QCoreApplication>

#include <memory>
#include <mutex>
#include <vector>

namespace doorlock {

class TDialogGlobals {
public:
    explicit TDialogGlobals(TClock clock) : Clock(std::move(clock))
    {
        Option = std::make_unique<TOption>(dir.File("Option.ini"));
        Option->Load();
        SysOption = std::make_unique<TSysOption>(dir.File("Option.ini"));
        SysOption->Load();
        LogFile = std::make_unique<TLogFile>(dir.File("test.LOG"), Clock);
        auto store = std::make_unique<TRecordingRecordStore>(&calls);
        Database = store.get();
        DoorlockRecordManager = std::make_unique<TDoorlockRecordManager>(std::move(store), nullptr);
        // The window tests have an application whose boxes can be caught; the logic tests
        // run without one.
        if (QCoreApplication::instance())
            catcher =
                std::make_unique<TMessageBoxCatcher>([this](const TMessageRecord& box) { Messages.push_back(box); });
    }
    ~TDialogGlobals()
    {
        catcher.reset();
        desk.reset();
        DoorlockRecordManager.reset();
        LogFile.reset();
        SysOption.reset();
        Option.reset();
    }
    TDialogGlobals(const TDialogGlobals&) = delete;
    TDialogGlobals& operator=(const TDialogGlobals&) = delete;

    // The desk over the objects below, made at the first call; with WithoutDriver, a desk
    // that has no driver.
    TCardDesk& Desk()
    {
        if (!desk)
            desk = std::make_unique<TCardDesk>(withoutDriver ? nullptr : &Driver, DoorlockRecordManager.get(),
                                               SysOption.get(), LogFile.get(), RequestLock, Clock);
        return *desk;
    }
    // The desk as the test dialog works on it.
    TTestDesk TestDesk() { return {Desk(), !withoutDriver, SysOption != nullptr, Clock}; }
    void WithoutDriver()
    {
        withoutDriver = true;
        desk.reset();
    }
    bool RequestLockHeld() { return LockHeld(RequestLock); }

    const TClock Clock;
    TempDir dir;
    std::mutex RequestLock;
    TCallLog calls{RequestLock};
    TRecordingDoorlock Driver{calls};
    std::unique_ptr<TOption> Option;
    std::unique_ptr<TSysOption> SysOption;
    std::unique_ptr<TLogFile> LogFile;
    std::unique_ptr<TDoorlockRecordManager> DoorlockRecordManager;
    TRecordingRecordStore* Database = nullptr;
    std::vector<TMessageRecord> Messages;
    std::unique_ptr<TMessageBoxCatcher> catcher;

private:
    bool withoutDriver = false;
    std::unique_ptr<TCardDesk> desk;
};

} // namespace doorlock

#pragma once
// The objects that request handling uses: the log in a temporary directory, default
// settings, a recording database and the given driver, handed to the code under test as a
// card desk of its own, so that no test sees another's. The log and the desk read the given
// clock (the system's when none is given).
#include "cards/CardDeskUnit.h"
#include "encoder/CardNumberLayoutUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "platform/LogFileUnit.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/RecordingRecordStore.h"
#include "config/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <memory>
#include <mutex>

namespace doorlock {

class TServiceObjects {
public:
    TServiceObjects(const TempDir& dir, TBaseDoorlock* driver, TClock clock = Now)
        : Log(std::make_unique<TLogFile>(dir.File("20240305.LOG"), clock)), Settings(dir.File("Option.ini")),
          Driver(driver), Clock(std::move(clock))
    {
        auto store = std::make_unique<TRecordingRecordStore>();
        Database = store.get();
        Records = std::make_unique<TDoorlockRecordManager>(std::move(store), nullptr);
    }

    // The desk over the objects, made at the first call: a test replaces a driver or the
    // database before it asks for the desk.
    TCardDesk& Desk()
    {
        if (!desk)
            desk = std::make_unique<TCardDesk>(Driver, Records.get(), &Settings, Log.get(), RequestLock, Clock);
        return *desk;
    }
    // The driver's card-number layout, made at the first call as the desk is.
    const TCardNumberLayout& Layout()
    {
        if (!layout)
            layout = std::make_unique<TDriverCardNumberLayout>(Driver);
        return *layout;
    }

    std::unique_ptr<TLogFile> Log;
    TSysOption Settings;
    std::unique_ptr<TDoorlockRecordManager> Records;
    TRecordingRecordStore* Database = nullptr; // Records' store while it is the recording one
    TBaseDoorlock* Driver;
    const TClock Clock;
    std::mutex RequestLock;

private:
    std::unique_ptr<TCardDesk> desk;
    std::unique_ptr<TDriverCardNumberLayout> layout;
};

} // namespace doorlock

#pragma once
// The objects that request handling uses: the log in a temporary directory, default
// settings, a recording database and the given driver, handed to the code under test as a
// card desk of its own, so that no test sees another's.
#include "cards/CardDeskUnit.h"
#include "storage/LogFileUnit.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/RecordingRecordManager.h"
#include "storage/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <memory>
#include <mutex>

namespace doorlock {

class TServiceObjects {
public:
    TServiceObjects(const TempDir& dir, TBaseDoorlock* driver)
        : Log(std::make_unique<TLogFile>(dir.File("20240305.LOG"))), Settings(dir.File("Option.ini")), Driver(driver)
    {
        auto manager = std::make_unique<TRecordingRecordManager>();
        Database = manager.get();
        Records = std::move(manager);
    }

    // The desk over the objects, made at the first call: a test replaces a driver or the
    // database before it asks for the desk.
    TCardDesk& Desk()
    {
        if (!desk)
            desk = std::make_unique<TCardDesk>(Driver, Records.get(), &Settings, Log.get(), RequestLock);
        return *desk;
    }

    std::unique_ptr<TLogFile> Log;
    TSysOption Settings;
    std::unique_ptr<TDoorlockRecordManager> Records;
    TRecordingRecordManager* Database = nullptr; // Records while it is the recording one
    TBaseDoorlock* Driver;
    std::mutex RequestLock;

private:
    std::unique_ptr<TCardDesk> desk;
};

} // namespace doorlock

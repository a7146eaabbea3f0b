#pragma once
// A real record manager on a recording card database (TRecordingRecordStore), side by side
// with what the store recorded: the calls its callers caused in Calls (and in a shared log
// when given), the rooms' times in Stored. Owners that keep the manager themselves make it
// from a TRecordingRecordStore directly.
#include "records/DoorlockRecordManagerUnit.h"
#include "tests/support/RecordingRecordStore.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace doorlock {

class TRecordingRecordManager {
public:
    explicit TRecordingRecordManager(TCallLog* sharedLog = nullptr)
        : TRecordingRecordManager(new TRecordingRecordStore(sharedLog))
    {
    }

    // The store belongs to Manager, declared last, so these stay valid while it lives.
    TRecordingRecordStore& Store;
    std::vector<std::string>& Calls;
    std::map<std::string, TDateTime>& Stored;
    TDoorlockRecordManager Manager;

private:
    explicit TRecordingRecordManager(TRecordingRecordStore* store)
        : Store(*store), Calls(store->Calls), Stored(store->Stored),
          Manager(std::unique_ptr<TRecordStore>(store), nullptr)
    {
    }
};

} // namespace doorlock

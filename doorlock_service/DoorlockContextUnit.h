#pragma once
// The collaborators that card operations work with: the encoder driver, the card database,
// the settings, the log and the request lock. The program's start-up fills one context from
// the objects it creates and hands it to request handling, card issuing and the test
// dialog, so none of them reaches for a process-wide variable; tests build their own.
#include <mutex>

namespace doorlock {

class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;
class TLogFile;

struct TDoorlockContext {
    TBaseDoorlock* Driver = nullptr;                 // null: no card is written or read
    TDoorlockRecordManager* RecordManager = nullptr; // null: no card database
    const TSysOption* Settings = nullptr;            // null: every setting at its default
    TLogFile* Log = nullptr;                         // null: nothing is logged
    // Serialises card operations: held by a connection for its whole request and by the test
    // dialog around each card operation. Never null in a running program.
    std::mutex* RequestLock = nullptr;
};

} // namespace doorlock

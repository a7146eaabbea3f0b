// libFuzzer target: the whole request path in memory, no socket. The input is what a client
// sends; it arrives in two reads on a memory connection, the XML front end's server of one
// connection reads it to the zero byte and hands it to the real message handler, which
// drives a recording driver and a recording card database. The input's length picks the
// database switches and whether the driver succeeds, so every input is a request as it is.
// Whatever the bytes: the request lock is free again, the driver is called at most once,
// the connection is closed exactly once and last, and the reply is either absent or exactly
// one <DoorResponse>...</DoorResponse> followed by one zero byte, with card number 0 when
// the driver failed.
#include "cards/CardDeskUnit.h"
#include "tests/support/CallLog.h"
#include "protocols/xml/XmlConnectionUnit.h"
#include "tests/support/MemoryConnection.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/RecordingRecordManager.h"
#include "config/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace doorlock {
namespace {

bool OneReply(const std::string& sent)
{
    const std::string open = "<DoorResponse>", close = "</DoorResponse>";
    return sent.size() > open.size() + close.size() && sent.rfind(open, 0) == 0 &&
           sent.compare(sent.size() - close.size() - 1, close.size(), close) == 0 &&
           sent.find('\0') == sent.size() - 1 && Occurrences(sent, open) == 1 && Occurrences(sent, close) == 1;
}

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace
} // namespace doorlock

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace doorlock;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const bool driverSucceeds = size & 4;
    TRecordingDoorlock driver;
    driver.WriteResult = driver.ReadResult = driver.EraseResult = driverSucceeds;
    driver.CardNoOnFailure = 777; // a careless driver's number must never reach the reply
    TRecordingRecordManager database;
    TSysOption settings("Option.ini"); // never loaded or saved
    settings.UseNativeDoorlockDb = size & 1;
    settings.SaveDoorlockRecord = size & 2;
    std::mutex requestLock;
    TCardDesk desk(&driver, &database.Manager, &settings, nullptr, requestLock);

    TMemoryConnection connection({bytes.substr(0, size / 2), bytes.substr(size / 2)});
    ServeXmlConnection(connection, desk);

    Check(!LockHeld(requestLock));
    Check(driver.Calls.size() <= 1);
    Check(std::count(connection.Events.begin(), connection.Events.end(), "close") == 1);
    Check(connection.Events.back() == "close");
    Check(connection.Sent.empty() || OneReply(connection.Sent));
    Check(driverSucceeds || connection.Sent.empty() || connection.Sent.find("<CardNo>0</CardNo>") != std::string::npos);
    return 0;
}

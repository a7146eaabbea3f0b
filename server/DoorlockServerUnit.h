#pragma once
// The door-lock server: the settings, the log, the card records, the encoder driver, the card
// desk, the encoders' dispatch, the XML listener, the FIAS key link and the record retention,
// made and started in their order and stopped in the reverse one. The daemon runs it on its own; the window
// program builds the same object and shows it. Nothing here knows a window.
#include "cards/CardDeskUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/CardNumberLayoutUnit.h"
#include "platform/DateTimeUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "platform/LogFileUnit.h"
#include "config/FiasSettingsUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "status/ServerStatusUnit.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace doorlock {

class TEncoderDispatch;
class TKeyApiServer;
class TOperaKeyService;
class TOperaLink;
struct TKeyApiSettingsRead;
class TFiasLink;
struct TFiasSettingsRead;
class TRecordRetention;
class TTcpListener;
enum class TFiasLinkState;

// How long an orderly stop waits, after the listener's own stop, for card work still inside
// the encoder, so that a card written by the encoder still gets its record.
constexpr std::chrono::milliseconds ServerStopGrace{30000};

// What the log says (in UTF-8; written in CP936) while the encoder is the simulator; the status
// line's words for it are SimulatedEncoderState (status/ServerStatusUnit).
inline constexpr const char* SimulatedEncoderLogLine = "模拟发卡器: 不制作实体卡";

struct TServerOptions {
    // The folder of Option.ini, the log and Client.db, ending with "/".
    std::string DataDirectory;
    // The log follows the calendar (a service runs for months) instead of staying in the file of
    // the day the program started.
    bool DailyLog = false;
    // The initial administrator password, already taken from the environment; empty: none.
    std::string InitialPassword;
    // The version the FIAS link announces.
    std::string Version;
    // Makes the encoder driver from the loaded settings, the log and the server's clock, which
    // outlive it; the request lock is the one the driver's options dialog must take; it may
    // return none (no card is written or read). Empty: the encoder library's driver.
    std::function<std::unique_ptr<TBaseDoorlock>(TOption& option, TLogFile& log, std::mutex& requestLock,
                                                 const TClock& clock)>
        CreateDriver;
};

class TDoorlockServer {
public:
    // Start-up up to the listener: the log, the settings, the card database (a failure costs
    // one log line), the record retention, the driver with its port opened. Every part that
    // reads the time reads it from the clock.
    explicit TDoorlockServer(const TServerOptions& options, TClock clock = Now);
    // Stops what still runs (Stop), then takes everything down in the reverse order.
    ~TDoorlockServer();
    TDoorlockServer(const TDoorlockServer&) = delete;
    TDoorlockServer& operator=(const TDoorlockServer&) = delete;

    // The door-lock listener on SysOption's port, peers and idle time-out. Throws ESocketError
    // when it cannot start. Sets InterfaceKind to 1.
    void StartListener();
    // The listener's bound port while it is active, else 0.
    int ListenerPort() const;
    // The FIAS key link when Option.ini configures one: its problems are logged, an unusable
    // link is logged and the server runs on without it. Its state goes into the status.
    void StartFias();

    // Who hears the server's status line (empty: nobody); set after READY=1, which said
    // "listening on port N", and before StartFias. Called from any thread.
    void SetStatusHook(std::function<void(const std::string& text)> hook);
    // "listening on port N", then "; "-separated states: that the encoder is the simulator,
    // the FIAS link's, and the spool's while card records wait for the shared database (from
    // the status model, with the port and the spool looked at now).
    std::string StatusText();
    // Brings the port and the spool's state into the status model and sends the status line
    // when it changed since the last one sent. Safe from any thread.
    void UpdateStatus();
    // What the server's status is: the port, the FIAS link, the encoders, the spool.
    TServerStatusModel& Status() { return statusModel; }
    bool FiasRunning() const { return fiasLink != nullptr; }
    // OPERA Cloud's door-lock API when [KeyApi] configures one: its problems are logged, an API
    // that cannot start (no certificate, a port in use) costs one log line and the server runs
    // on without it. Its port goes into the status.
    void StartKeyApi();
    // The key API's port while it serves, else 0.
    int KeyApiPort() const;
    // SIGHUP (systemctl reload): the key API reads its certificate and key again; nothing
    // else of the settings is read again.
    void Reload();

    // The orderly stop, in its order: card work that has not begun is refused from now on; the
    // listener stops accepting and closes its connections; then the FIAS link ends, and the
    // encoders' dispatch after every link has stopped taking work. Throws
    // ESocketError "Terminate Thread Timeout" when connection threads outlive the listener's
    // wait (the rest of the stop has run all the same). Runs once; later calls do nothing.
    void StopListener();
    void StopFias();
    void Stop();
    // Waits up to grace for card work still running (connections, the desk); true when none is
    // left. After false the objects that work uses cannot be destroyed under it.
    bool WaitForWork(std::chrono::milliseconds grace = ServerStopGrace) const;
    // Connection threads still running.
    int RunningConnections() const;

    // The card desk, the one way to the encoder.
    TCardDesk& Desk() { return *desk; }
    // The one way of every link to the site's encoders.
    TEncoderDispatch& Dispatch() { return *dispatch; }
    // The clock every part of the server reads the time from.
    const TClock& Clock() const { return clock; }

    // The one lock of card operations: the card desk's, the options dialog's and the record
    // retention's. First, so that it outlives everything that takes it.
    std::mutex RequestLock;
    // The objects of the door-lock interface, named as the system's design names them.
    std::unique_ptr<TLogFile> LogFile;
    std::unique_ptr<TOption> Option;
    std::unique_ptr<TSysOption> SysOption;
    std::unique_ptr<TDoorlockRecordManager> DoorlockRecordManager;
    std::unique_ptr<TBaseDoorlock> Doorlock;
    // 0 until the listener has been started; 1 (door lock) from then on.
    int InterfaceKind = 0;

private:
    const TServerOptions Options;
    const TClock clock;
    // Before the desk and the link, which feed it from their threads.
    TServerStatusModel statusModel;
    std::unique_ptr<TCardDesk> desk;
    // Shared by the links, so that one encoder does one job at a time whichever link it came
    // on; after the desk, which its jobs use.
    std::unique_ptr<TEncoderDispatch> dispatch;
    // The driver's card numbers, for the FIAS link.
    std::unique_ptr<TDriverCardNumberLayout> cardNumbers;
    std::unique_ptr<TRecordRetention> retention;
    std::unique_ptr<TTcpListener> listener;
    std::unique_ptr<TFiasSettingsRead> fiasSettings;
    std::unique_ptr<TFiasLink> fiasLink;
    // The key API: its settings, the calls' service, their link to the dispatch and the HTTPS
    // server, destroyed in the reverse order.
    std::unique_ptr<TKeyApiSettingsRead> keyApiSettings;
    std::vector<TFiasEncoder> siteEncoders;
    std::unique_ptr<TOperaKeyService> operaKeys;
    std::unique_ptr<TOperaLink> operaLink;
    std::unique_ptr<TKeyApiServer> keyApi;
    bool listenerStopped = false;

    // The end of the dispatch once the links have stopped: the calls still at an encoder
    // finish, the waiting jobs get their links' answers.
    void StopDispatch();
    // The key API's stop: the calls waiting for an encoder answered RY, those at an encoder
    // finished, the HTTPS server closed.
    void StopKeyApi();
    // The driver's encoder cuts no card (the simulated encoder library); looked at once.
    bool simulatedEncoder = false;
    std::function<void(const std::string& text)> statusHook;
    std::mutex statusMutex;
    std::string statusSent;
};

} // namespace doorlock

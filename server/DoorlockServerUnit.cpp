#include "server/DoorlockServerUnit.h"

#include "dispatch/EncoderDispatchUnit.h"
#include "protocols/opera/KeyApiServerUnit.h"
#include "protocols/opera/KeyApiStatusUnit.h"
#include "protocols/opera/OperaKeyServiceUnit.h"
#include "protocols/opera/OperaLinkUnit.h"
#include "encoder/VardaneKX3DoorlockUnit.h"
#include "protocols/fias/FiasLinkUnit.h"
#include "config/FiasSettingsUnit.h"
#include "config/ConfigUnit.h"
#include "listener/ListenerUnit.h"
#include "protocols/xml/XmlConnectionUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "platform/ExceptionsUnit.h"
#include "records/RecordRetentionUnit.h"
#include "records/postgres/RecordStoreFactoryUnit.h"

#include <thread>

namespace doorlock {

namespace {

// At the stop, how long the dispatch waits for calls still at an encoder after the links' own
// stops, and then for those given up at a station.
constexpr std::chrono::milliseconds DispatchStopWait{5000};
constexpr std::chrono::milliseconds DispatchJoinWait{2000};
// The key API: how long a call may take to reach another station and to get its reply, within
// OPERA's 20 s for the whole call; at the stop, how long its calls at an encoder get.
constexpr std::chrono::milliseconds KeyApiStationConnect{5000};
constexpr std::chrono::milliseconds KeyApiStationReply{14000};
constexpr std::chrono::milliseconds KeyApiStopWait{5000};

} // namespace

TDoorlockServer::TDoorlockServer(const TServerOptions& options, TClock serverClock)
    : Options(options), clock(std::move(serverClock))
{
    const std::string& dir = options.DataDirectory;
    // 1. The log first, so every later step can write to it.
    if (options.DailyLog)
        LogFile = std::make_unique<TLogFile>(TLogFile::TDaily{dir}, clock);
    else
        LogFile = std::make_unique<TLogFile>(LogFileNameFor(dir, clock()), clock);
    // 2. to 4. Settings and the card data: every section of Option.ini from one reading of it,
    // the FIAS link's too, which starts later.
    TConfig config = ReadConfig(dir + "Option.ini", options.InitialPassword, dir);
    Option = std::make_unique<TOption>(std::move(config.Option));
    SysOption = std::make_unique<TSysOption>(std::move(config.SysOption));
    fiasSettings = std::make_unique<TFiasSettingsRead>(std::move(config.Fias));
    keyApiSettings = std::make_unique<TKeyApiSettingsRead>(std::move(config.KeyApi));
    siteEncoders = config.Encoders.Encoders;
    // 5. The local card database; a failure costs one log line and the program runs on.
    // Writes for a shared database that cannot be reached wait in Spool.db beside Client.db.
    DoorlockRecordManager = std::make_unique<TDoorlockRecordManager>(
        MakeRecordStore(dir + "Client.db", Option->DatabaseUrl, dir + "Spool.db", LogFile.get()), LogFile.get());
    DoorlockRecordManager->Open();
    // Card records past RecordKeepDays go now and once a day, beside the requests.
    retention = std::make_unique<TRecordRetention>(*DoorlockRecordManager, RequestLock, Option->RecordKeepDays,
                                                   LogFile.get(), clock);
    // 7. The encoder driver; the result of OpenPort is not looked at. A maker may give none:
    // then no card is written or read.
    if (options.CreateDriver)
        Doorlock = options.CreateDriver(*Option, *LogFile, RequestLock, clock);
    else
        Doorlock = std::make_unique<TVardaneKX3Doorlock>(Option.get(), LogFile.get(), clock);
    if (Doorlock)
        Doorlock->OpenPort();
    // Cards "written" by the simulator exist only in its state files: said once in the log and
    // in every status line, so that nobody takes the installation for one that cuts cards.
    simulatedEncoder = Doorlock && Doorlock->SimulatedEncoder();
    if (simulatedEncoder)
        WriteLog(LogFile.get(), Utf8ToCp936(SimulatedEncoderLogLine));
    desk = std::make_unique<TCardDesk>(Doorlock.get(), DoorlockRecordManager.get(), SysOption.get(), LogFile.get(),
                                       RequestLock, clock);
    cardNumbers = std::make_unique<TDriverCardNumberLayout>(Doorlock.get());
    dispatch = std::make_unique<TEncoderDispatch>();
    // The local encoder's work is told by the desk, which every front end goes through.
    dispatch->SetEncoderSink([this](const TFiasEncoder& encoder, TEncoderEvent event) {
        if (encoder.Local)
            return;
        if (event == TEncoderEvent::Busy)
            statusModel.EncoderBusy(encoder.Name());
        else if (event == TEncoderEvent::Unreachable)
            statusModel.EncoderUnreachable(encoder.Name(), clock());
        else
            statusModel.EncoderDone(encoder.Name(), event == TEncoderEvent::Done, clock());
    });
    // The encoders are the site's encoder map, which every link reaches.
    statusModel.SetSimulatedEncoder(simulatedEncoder);
    std::vector<TEncoderStatus> encoders;
    for (const TFiasEncoder& encoder : config.Encoders.Encoders)
        encoders.push_back(TEncoderStatus{encoder.Kc, encoder.Name()});
    statusModel.SetEncoders(std::move(encoders));
    desk->SetServeObserver([this](bool serving, bool ok) {
        const std::string local = TFiasEncoder{}.Name();
        if (serving)
            statusModel.EncoderBusy(local);
        else
            statusModel.EncoderDone(local, ok, clock());
    });
}

TDoorlockServer::~TDoorlockServer()
{
    try {
        Stop();
    } catch (...) {
        // A timed-out listener stop has stopped what it could; the owner decided to go on.
    }
    // 9. The port closed and the driver gone; then the reverse order of steps 5 to 1.
    dispatch.reset();
    desk.reset();
    cardNumbers.reset();
    if (Doorlock)
        Doorlock->ClosePort();
    InterfaceKind = 0;
    Doorlock.reset();
    retention.reset();
    DoorlockRecordManager.reset();
    SysOption.reset();
    Option.reset();
    LogFile.reset();
}

void TDoorlockServer::StartListener()
{
    TCardDesk& cards = *desk;
    listener =
        std::make_unique<TTcpListener>([&cards](TConnection& connection) { ServeXmlConnection(connection, cards); },
                                       LogFile.get());
    listener->SetPort(SysOption->DoorlockPortNo);
    listener->SetAllowedClients(SysOption->AllowedClients);
    listener->SetIdleTimeout(std::chrono::seconds(SysOption->IdleTimeoutSeconds));
    listenerStopped = false;
    InterfaceKind = 1;
    listener->Activate();
}

int TDoorlockServer::ListenerPort() const
{
    return listener && listener->Active() ? listener->Port() : 0;
}

void TDoorlockServer::StartFias()
{
    if (fiasLink)
        return;
    const TFiasSettingsRead& read = *fiasSettings;
    for (const std::string& problem : read.Problems)
        WriteLog(LogFile.get(), "FIAS " + problem);
    if (!read.Settings)
        return;
    TFiasSettings settings = *read.Settings;
    settings.Version = Options.Version;
    // Listen mode admits the management system's peers as the door-lock listener does.
    settings.AllowedClients = SysOption->AllowedClients;
    TFiasLinkEvents events;
    // Called on the link's thread.
    events.OnState = [this](TFiasLinkState state, const std::string& reason) {
        statusModel.SetFiasState(FiasLinkStateText(state), reason);
        UpdateStatus();
    };
    try {
        auto link = std::make_unique<TFiasLink>(settings, *desk, *cardNumbers, *dispatch, LogFile.get(), clock,
                                                std::move(events));
        link->Start();
        fiasLink = std::move(link);
    } catch (const std::exception& e) {
        WriteLog(LogFile.get(), std::string("FIAS ") + e.what());
    }
}

void TDoorlockServer::StartKeyApi()
{
    if (keyApi)
        return;
    const TKeyApiSettingsRead& read = *keyApiSettings;
    for (const std::string& problem : read.Problems)
        WriteLog(LogFile.get(), "OPERA " + problem);
    if (!read.Settings)
        return;
    // Another station's reply must come within OPERA's budget of 20 s for the whole call.
    operaKeys = std::make_unique<TOperaKeyService>(siteEncoders, *desk, *cardNumbers, LogFile.get(), clock,
                                                   KeyApiStationConnect, KeyApiStationReply);
    operaLink = std::make_unique<TOperaLink>(*dispatch, *operaKeys, read.Settings->BusyWait);
    TKeyApiHandlers handlers;
    TOperaLink& link = *operaLink;
    handlers.RoomKeys = [&link](const std::string&, const std::string& body, const std::string&) {
        const TOperaHttpAnswer answer = link.RoomKeys(body);
        return TKeyApiAnswer{answer.Status, answer.Body};
    };
    handlers.Status = [this] {
        UpdateStatus();
        return BuildKeyApiStatus(statusModel.Snapshot(), Options.Version);
    };
    try {
        auto server = std::make_unique<TKeyApiServer>(*read.Settings, LogFile.get(), std::move(handlers), clock);
        server->Start();
        keyApi = std::move(server);
    } catch (const std::exception& e) {
        WriteLog(LogFile.get(), std::string("OPERA key API not started: ") + e.what());
        operaLink.reset();
        operaKeys.reset();
        return;
    }
    statusModel.SetKeyApiPort(keyApi->Port());
    UpdateStatus();
}

int TDoorlockServer::KeyApiPort() const
{
    return keyApi ? keyApi->Port() : 0;
}

void TDoorlockServer::StopKeyApi()
{
    if (!operaLink)
        return;
    try {
        // The calls waiting for an encoder are answered RY at once, those at an encoder get their
        // answer out; then the server closes its connections.
        operaLink->Stop(std::chrono::steady_clock::now() + KeyApiStopWait);
        if (keyApi)
            keyApi->Stop();
    } catch (const std::exception& e) {
        WriteLog(LogFile.get(), std::string("OPERA ") + e.what());
    }
    statusModel.SetKeyApiPort(0);
    keyApi.reset();
    operaLink.reset();
    operaKeys.reset();
}

void TDoorlockServer::StopListener()
{
    // Card work still waiting for the lock is refused from here on: the stop closes the
    // connections and links it would answer on.
    desk->BeginStop();
    if (listenerStopped || !listener)
        return;
    listenerStopped = true;
    listener->Deactivate();
}

void TDoorlockServer::StopFias()
{
    desk->BeginStop();
    if (fiasLink)
        fiasLink->Stop();
    fiasLink.reset();
}

void TDoorlockServer::Stop()
{
    // The link ends also when the listener's stop timed out; then the time-out is reported.
    struct TFiasLast {
        TDoorlockServer& Server;
        ~TFiasLast()
        {
            Server.StopFias();
            Server.StopDispatch();
        }
    } fiasLast{*this};
    // Card work that has not begun is refused from here on, and the key API, which has its own
    // connections, stops taking calls first and answers those still waiting.
    desk->BeginStop();
    StopKeyApi();
    StopListener();
}

void TDoorlockServer::StopDispatch()
{
    if (!dispatch)
        return;
    dispatch->BeginStop();
    if (!dispatch->WaitIdle(std::chrono::steady_clock::now() + DispatchStopWait))
        dispatch->CancelStations();
    dispatch->Join(std::chrono::steady_clock::now() + DispatchJoinWait);
}

void TDoorlockServer::SetStatusHook(std::function<void(const std::string& text)> hook)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    statusHook = std::move(hook);
    statusSent = "listening on port " + std::to_string(ListenerPort());
}

std::string TDoorlockServer::StatusText()
{
    // The port and the spool change with no event of their own: they are looked at here.
    statusModel.SetPort(ListenerPort());
    if (DoorlockRecordManager) {
        const TSpoolState spool = DoorlockRecordManager->SpoolState();
        statusModel.SetSpool(TSpoolStatus{spool.Spooling, spool.Waiting});
    }
    return ServiceStatusText(statusModel.Snapshot());
}

void TDoorlockServer::UpdateStatus()
{
    const std::string text = StatusText();
    std::lock_guard<std::mutex> lock(statusMutex);
    if (!statusHook || ListenerPort() == 0 || text == statusSent)
        return;
    statusSent = text;
    statusHook(text);
}

int TDoorlockServer::RunningConnections() const
{
    return listener ? listener->RunningConnections() : 0;
}

bool TDoorlockServer::WaitForWork(std::chrono::milliseconds grace) const
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        if (RunningConnections() == 0 && desk->BusyFor() == std::chrono::steady_clock::duration::zero())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void TDoorlockServer::Reload()
{
    // Only the key API has anything to read again; the rest of Option.ini is read at start.
    if (keyApi && keyApi->ReloadCertificate())
        WriteLog(LogFile.get(), "OPERA key API certificate read again");
}

} // namespace doorlock

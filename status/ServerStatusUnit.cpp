/*
 * Holds the server's state under a mutex and tells subscribers when it really changed. Each setter
 * hands a small edit to Update, which applies it and calls the listeners only if the result
 * differs. A listener is given no data and takes a Snapshot to see the new state.
 * ServiceStatusText makes its line from whatever status it is handed and needs no lock.
 */
#include "status/ServerStatusUnit.h"

namespace doorlock {

std::string ServiceStatusText(const TServerStatus& status)
{
    std::string text = "listening on port " + std::to_string(status.Port);
    if (status.SimulatedEncoder)
        text += "; " + std::string(SimulatedEncoderState);
    if (!status.FiasState.empty())
        text += "; " + status.FiasState;
    if (status.KeyApiPort > 0)
        text += "; key API on port " + std::to_string(status.KeyApiPort);
    // Either condition shows this part: records may still wait once Spooling is false, and
    // Spooling with none waiting says 0.
    if (status.Spool.Spooling || status.Spool.Waiting > 0)
        text += "; shared database away, " + std::to_string(status.Spool.Waiting) + " card records spooled";
    return text;
}

TServerStatus TServerStatusModel::Snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return status;
}

template <class Change>
void TServerStatusModel::Update(Change&& change)
{
    {
        // This lock ends with the block, before the listeners run, so that a listener can call
        // Snapshot without a deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        const TServerStatus before = status;
        change(status);
        // Setting the same value again, as a periodic caller does, wakes nobody.
        if (status == before)
            return;
    }
    std::lock_guard<std::mutex> lock(listenersMutex);
    for (const auto& [id, listener] : listeners)
        listener();
}

void TServerStatusModel::SetPort(int port)
{
    Update([port](TServerStatus& s) { s.Port = port; });
}

void TServerStatusModel::SetFiasState(const std::string& link, const std::string& reason)
{
    Update([&](TServerStatus& s) {
        s.FiasLink = link;
        // Link "down" with reason "closed by peer" gives "FIAS link down: closed by peer"; an
        // empty reason drops the colon too.
        s.FiasState = "FIAS link " + link + (reason.empty() ? "" : ": " + reason);
    });
}

void TServerStatusModel::SetSimulatedEncoder(bool simulated)
{
    Update([simulated](TServerStatus& s) { s.SimulatedEncoder = simulated; });
}

void TServerStatusModel::SetSpool(const TSpoolStatus& spool)
{
    Update([&spool](TServerStatus& s) { s.Spool = spool; });
}

void TServerStatusModel::SetKeyApiPort(int port)
{
    Update([port](TServerStatus& s) { s.KeyApiPort = port; });
}

void TServerStatusModel::SetEncoders(std::vector<TEncoderStatus> encoders)
{
    Update([&encoders](TServerStatus& s) { s.Encoders = std::move(encoders); });
}

void TServerStatusModel::EncoderBusy(const std::string& station)
{
    // Encoders that share the station are all marked; an unknown station changes nothing, so no
    // listener is called.
    Update([&station](TServerStatus& s) {
        for (TEncoderStatus& encoder : s.Encoders)
            if (encoder.Station == station)
                encoder.Activity = TEncoderActivity::Busy;
    });
}

void TServerStatusModel::EncoderDone(const std::string& station, bool ok, TDateTime when)
{
    Update([&](TServerStatus& s) {
        for (TEncoderStatus& encoder : s.Encoders)
            if (encoder.Station == station) {
                encoder.Activity = TEncoderActivity::Idle;
                encoder.LastResult = ok ? TEncoderResult::Ok : TEncoderResult::Failed;
                encoder.LastResultTime = when;
            }
    });
}

void TServerStatusModel::EncoderUnreachable(const std::string& station, TDateTime when)
{
    Update([&](TServerStatus& s) {
        for (TEncoderStatus& encoder : s.Encoders)
            if (encoder.Station == station) {
                encoder.Activity = TEncoderActivity::Unreachable;
                encoder.LastResult = TEncoderResult::Failed;
                encoder.LastResultTime = when;
            }
    });
}

int TServerStatusModel::Subscribe(TListener listener)
{
    std::lock_guard<std::mutex> lock(listenersMutex);
    const int id = nextId++;
    // Ids only grow, so an old id cannot remove a later listener.
    listeners.emplace(id, std::move(listener));
    return id;
}

void TServerStatusModel::Unsubscribe(int id)
{
    // Update holds this lock through its calls, so the erase waits for a round in progress.
    std::lock_guard<std::mutex> lock(listenersMutex);
    listeners.erase(id);
}

} // namespace doorlock

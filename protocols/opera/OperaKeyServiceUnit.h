#pragma once
// OPERA Cloud's key calls mapped onto the card desk: a body is first read and decided here with
// no encoder touched (Prepare); what passes is carried out on the encoder its encoderId names
// (Carry): the local one through the card desk, under its request lock, with the XML rules for
// start times, copies and DelayMinutes, the card records and the room times; another station's
// through that station's door-lock listener. Every answer is a roomKeysOutboundDetails body
// (HTTP 201), but for a body refused outright (400, 413).
#include "config/FiasSettingsUnit.h"
#include "platform/DateTimeUnit.h"
#include "protocols/opera/RoomKeyRequestUnit.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace doorlock {

class TCardDesk;
class TCardNumberLayout;
class TLogFile;

// A call that passed its checks: what to do, and on which encoder.
struct TOperaJob {
    TRoomKeyRequest Request;
    TKeyJob Job;
    TFiasEncoder Encoder;
};

// An HTTP answer: its status and its JSON body (UTF-8).
struct TOperaHttpAnswer {
    int Status = 201;
    std::string Body;
    // For the encoders' states: whether the encoder did its part (a read that found another
    // room's card did), and whether its station could not be reached.
    bool EncoderOk = true;
    bool StationUnreachable = false;
};

class TOperaKeyService {
public:
    // encoders: the site's encoder map; stationConnect and stationReply bound an exchange with
    // another station. The desk, the layout and the log (null: none) must outlive the service.
    TOperaKeyService(std::vector<TFiasEncoder> encoders, TCardDesk& desk, const TCardNumberLayout& layout,
                     TLogFile* log, TClock clock, std::chrono::milliseconds stationConnect = std::chrono::seconds(5),
                     std::chrono::milliseconds stationReply = std::chrono::seconds(20));

    struct TPrepared {
        std::optional<TOperaHttpAnswer> Answer; // a refusal (400, 413) or a UR answer already
        std::optional<TOperaJob> Job;           // otherwise the work for the encoder
    };
    TPrepared Prepare(const std::string& body);
    // Carries out the job on its encoder and gives its answer (201); waits for the encoder. A
    // raised stationCancel (a TStationCancel's descriptor) ends the wait for another station.
    TOperaHttpAnswer Carry(const TOperaJob& job, int stationCancel = -1);
    // The answer to a job that waited too long for its encoder and never reached it (BY).
    TOperaHttpAnswer Busy(const TOperaJob& job) const;
    // The answer to a job that had not reached its encoder when the server began to stop (RY).
    TOperaHttpAnswer Stopping(const TOperaJob& job) const;
    // Prepare and Carry in one, for a caller that does its own waiting.
    TOperaHttpAnswer Handle(const std::string& body);

private:
    const std::vector<TFiasEncoder> Encoders;
    TCardDesk& Desk;
    const TCardNumberLayout& Layout;
    TLogFile* const Log;
    const TClock Clock;
    const std::chrono::milliseconds StationConnect;
    const std::chrono::milliseconds StationReply;

    TOperaHttpAnswer CarryLocal(const TOperaJob& job);
    TOperaHttpAnswer CarryRemote(const TOperaJob& job, int stationCancel);
};

} // namespace doorlock

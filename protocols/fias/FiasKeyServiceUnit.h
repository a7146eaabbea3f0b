#pragma once
// Key records mapped onto the card operations the XML requests use: KR issues a new or a
// copy card, KZ reads the card on the encoder, KD answers (and erases the card of the room
// when so configured), KM is refused. Each request gives at most one answer record. A record
// is first checked here, with no encoder touched (Prepare); what passes is carried out on
// the encoder its KC names (Carry): the local one through the card desk, under its request
// lock, or another station's through that station's door-lock listener.
#include "cards/CardIssueUnit.h"
#include "protocols/fias/FiasRecordUnit.h"
#include "config/FiasSettingsUnit.h"
#include "platform/DateTimeUnit.h"

#include <optional>
#include <string>

namespace doorlock {

class TCardDesk;
class TCardNumberLayout;
class TLogFile;

// The texts (CP936) of the key service's own lines and of the card desk's lines for FIAS.
struct TFiasTexts {
    const std::string Prefix;
    const std::string Refused;
    const std::string EncoderError;
};
const TFiasTexts& FiasTexts();

// A key record that passed its checks: what to do, and on which encoder.
struct TFiasKeyJob {
    TFiasRecord Request;
    TFiasEncoder Encoder;
    TCardIssue Issue; // KR: the card as the record asks for it
    TFiasRoom Room;   // KR, KD: the room RN stands for
};

class TFiasKeyService {
public:
    // The desk carries out the local encoder's work; the layout of the driver's card numbers
    // says which rooms a card can be for and decodes the numbers other stations read; the
    // clock gives the moment a new card starts. All of them, and the log (null: no log), must
    // outlive the service.
    TFiasKeyService(const TFiasSettings& settings, TCardDesk& desk, const TCardNumberLayout& layout, TLogFile* log,
                    TClock clock);

    // True for the record types this service answers (KR, KD, KZ, KM).
    static bool IsKeyRecord(const std::string& type);

    struct TPrepared {
        std::optional<TFiasRecord> Answer; // the answer already: a refusal, or KD without erasing
        std::optional<TFiasKeyJob> Job;    // otherwise the work for the encoder
    };
    // Checks a key record without touching an encoder; neither answer nor job for a record
    // that is not a key record.
    TPrepared Prepare(const TFiasRecord& request);
    // Carries out the job on its encoder and gives its answer; waits for the encoder. A
    // raised stationCancel (a TStationCancel's descriptor) ends the wait for another station.
    TFiasRecord Carry(const TFiasKeyJob& job, int stationCancel = -1);
    // The answer to a job that waited too long for its encoder and never reached it.
    TFiasRecord Busy(const TFiasKeyJob& job) const;
    // The answer to a job whose carrying out failed with an error (logged).
    TFiasRecord Failed(const TFiasKeyJob& job, const std::string& error) const;
    // The answer to a key record that could not be read, from its type, KC and WS as far as
    // they could be found ("UR"); nothing when they could not.
    static std::optional<TFiasRecord> Unreadable(const TFiasRecord& salvaged, const std::string& why);

    // Whether an answer says that the job's station could not be connected to.
    static bool StationUnreachable(const TFiasRecord& answer);

    // Prepare and Carry in one, for a caller that does its own waiting.
    std::optional<TFiasRecord> Handle(const TFiasRecord& request);

private:
    const TFiasSettings Settings;
    TCardDesk& Desk;
    const TCardNumberLayout& Layout;
    TLogFile* const LogFile;
    const TClock Clock;

    TPrepared PrepareKeyRequest(const TFiasRecord& request, const TFiasEncoder& encoder);
    TPrepared PrepareKeyDelete(const TFiasRecord& request, const TFiasEncoder& encoder);
    TFiasRecord CarryLocal(const TFiasKeyJob& job);
    TFiasRecord CarryRemote(const TFiasKeyJob& job, int stationCancel);
};

// FIAS dates and times as the program's date-times. YYMMDD takes the century that puts the
// year nearest to the reference's; HHMMSS is a time of day. Nothing for text of any other form
// or a day or time that does not exist.
std::optional<double> ParseFiasDate(const std::string& yymmdd, double reference);
std::optional<double> ParseFiasTime(const std::string& hhmmss);

// The type, KC and WS of a record text that cannot be parsed as a whole: "KR|...|KC1|WSFO1|"
// gives a record of type KR with those two fields; fields are looked for only where a "|"
// ends the field before. Nothing when the type is not two letters or digits before a "|".
std::optional<TFiasRecord> SalvageFiasKeyFields(const std::string& text);

} // namespace doorlock

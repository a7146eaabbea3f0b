#pragma once
// Key records mapped onto the card operations the XML requests use: KR issues a new or a
// copy card, KZ reads the card on the encoder, KD answers (and erases the card when so
// configured), KM is refused. Each request gives at most one answer record. The card desk
// carries out the card work under its request lock, never held while the link waits.
#include "fias/FiasRecordUnit.h"
#include "fias/FiasSettingsUnit.h"

#include <optional>
#include <string>

namespace doorlock {

class TCardDesk;

class TFiasKeyService {
public:
    TFiasKeyService(const TFiasSettings& settings, TCardDesk& desk);

    // True for the record types this service answers (KR, KD, KZ, KM).
    static bool IsKeyRecord(const std::string& type);
    // The answer to a key record; nothing for any other record type.
    std::optional<TFiasRecord> Handle(const TFiasRecord& request);

private:
    const TFiasSettings Settings;
    TCardDesk& Desk;

    TFiasRecord KeyRequest(const TFiasRecord& request);
    TFiasRecord KeyRead(const TFiasRecord& request);
    TFiasRecord KeyDelete(const TFiasRecord& request);
};

// FIAS dates and times as the program's date-times. YYMMDD takes the century that puts the
// year nearest to the reference's; HHMMSS is a time of day. Nothing for text of any other form
// or a day or time that does not exist.
std::optional<double> ParseFiasDate(const std::string& yymmdd, double reference);
std::optional<double> ParseFiasTime(const std::string& hhmmss);

} // namespace doorlock

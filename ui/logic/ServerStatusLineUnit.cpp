/*
 * The line is built from left to right out of a status snapshot and words already in the window's
 * language, each part after the first led by the separator.
 */
#include "ui/logic/ServerStatusLineUnit.h"

#include "platform/CodePageUnit.h"

namespace doorlock {

std::string ServerStatusLine(const TServerStatus& status, const TServerStatusWords& words)
{
    // The middle dot is not ASCII, so it is converted to match the CP936 words around it.
    const std::string separator = Utf8ToCp936(" · ");
    std::string line = status.Port > 0 ? words.Port + " " + std::to_string(status.Port) : words.NotListening;
    if (!status.FiasLink.empty()) {
        // Any state other than "up" and "connecting" shows as down.
        const std::string& state = status.FiasLink == "up"           ? words.FiasUp
                                   : status.FiasLink == "connecting" ? words.FiasConnecting
                                                                     : words.FiasDown;
        line += separator + words.Fias + " " + state;
    }
    for (const TEncoderStatus& encoder : status.Encoders) {
        // With English words, a busy encoder 2 at station "front" might read "Encoder 2 (front)
        // Busy, OK 09:15:00".
        line += separator + words.Encoder + " " + encoder.Id;
        if (encoder.Station != "local")
            line += " (" + encoder.Station + ")";
        line += " " + (encoder.Activity == TEncoderActivity::Busy          ? words.Busy
                       : encoder.Activity == TEncoderActivity::Unreachable ? words.Unreachable
                                                                           : words.Idle);
        if (encoder.LastResult != TEncoderResult::None)
            line += ", " + (encoder.LastResult == TEncoderResult::Ok ? words.LastOk : words.LastFailed) + " " +
                    FormatDateTime("hh:nn:ss", encoder.LastResultTime);
    }
    // Shown also when nothing waits, as 0.
    line += separator + words.Spooled + " " + std::to_string(status.Spool.Waiting);
    return line;
}

} // namespace doorlock

#include "protocols/xml/XmlConnectionUnit.h"

#include "cards/CardDeskUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/LogFileUnit.h"
#include "protocols/xml/DoorlockMessageHandlerUnit.h"
#include "protocols/xml/XmlFramingUnit.h"

#include <optional>

namespace doorlock {

bool AnswerXmlRequest(TConnection& connection, TCardDesk& desk, const std::string& request)
{
    return desk.Serve([&](TCardSession& session) {
        TDoorlockMessageHandler handler;
        const std::optional<TResponse> response = handler.HandleMessage(session, request);
        if (response)
            SendReply(connection, ResponseToXml(*response));
        WriteLog(session.Log(), XmlTexts().Done);
    });
}

void ServeXmlConnection(TConnection& connection, TCardDesk& desk) noexcept
{
    try {
        const std::string request = Utf8RequestToCp936(ReceiveRequestFrame(connection));
        // A request read after the stop began is not handled: the stop has closed its
        // connection, so no reply can reach its client. (One that waits for the card desk
        // when the stop begins is the desk's to refuse.)
        if (!connection.Stopping())
            AnswerXmlRequest(connection, desk, request);
    } catch (...) {
        // Every failure ends the connection without a word: the peer gets no reply, and
        // nothing is shown or logged here.
    }
    try {
        connection.Close();
    } catch (...) {
    }
}

} // namespace doorlock

#pragma once
// Carries out one door-lock request within a card session: reads it, drives the encoder
// through the desk, logs its progress and gives the response to send, if any. Reading the
// request from the connection and writing the reply is the connection server's part
// (protocols/xml/XmlConnectionUnit).
#include <cstdint>
#include <optional>
#include <string>

namespace doorlock {

class TCardSession;
struct TRequestDocument;

// The XML front end's own texts (CP936): its log lines around a request and its replies'
// messages.
struct TXmlTexts {
    const std::string Received;
    const std::string Executing;
    const std::string Done;
    const std::string Issued;
    const std::string NotIssued;
    const std::string Read;
    const std::string NotRead;
    const std::string Erased;
    const std::string NotErased;
};
const TXmlTexts& XmlTexts();

struct TResponse {
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;
    int64_t CardNo = 0;
};

// The reply text (CP936) of a response.
std::string ResponseToXml(const TResponse& response);

class TDoorlockMessageHandler {
public:
    // Handles request (CP936 text) with the desk's request lock held (the session): logs it,
    // reads it and logs the step to the operation, then carries it out. The response to send;
    // none for a request type it does not know. The last log line is the caller's, after the
    // reply. Errors (a request that cannot be read, an IssueCard without all its values, a
    // date that cannot be read, an error inside the driver) are not caught: they reach the
    // caller, which closes without a reply.
    std::optional<TResponse> HandleMessage(TCardSession& session, const std::string& request);

private:
    // The card's data and its validity as the request wrote them.
    bool DoIssueCard(TCardSession& session, const TRequestDocument& request, int64_t& CardNo);
};

} // namespace doorlock

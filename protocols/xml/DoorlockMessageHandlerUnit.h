#pragma once
// Carries out one door-lock request: reads it, drives the encoder through the context's driver,
// keeps the card database up to date, logs its progress and sends at most one reply.
#include "platform/ConnectionUnit.h"

#include <cstdint>
#include <string>

namespace doorlock {

class TCardDesk;
class TCardSession;
struct TRequestDocument;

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
    explicit TDoorlockMessageHandler(TCardDesk& desk);
    // Holds the desk's request lock from the first log line to the last, so the lines of two
    // requests never mix. A request still waiting for the lock when the stop began is not
    // handled (no reply). Errors (a request that cannot be read, a date that cannot be read,
    // an error inside the driver) are not caught: they reach the caller, which closes without
    // a reply.
    void HandleMessage(TConnection& AThread, const std::u16string& Msg);

private:
    TCardDesk& Desk;
    void Handle(TCardSession& session, TConnection& AThread, const std::u16string& Msg);
    // Positions 1 to 10 of the request: the card's data and its validity as written.
    bool DoIssueCard(TCardSession& session, const TRequestDocument& request, int64_t& CardNo);
};

} // namespace doorlock

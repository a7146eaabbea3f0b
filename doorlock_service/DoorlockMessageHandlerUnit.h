#pragma once
// Carries out one door-lock request: reads it, drives the encoder through the context's driver,
// keeps the card database up to date, logs its progress and sends at most one reply.
#include "platform/ConnectionUnit.h"
#include "doorlock_service/DoorlockContextUnit.h"

#include <cstdint>
#include <string>

namespace doorlock {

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
    // The caller holds context.RequestLock while HandleMessage runs.
    explicit TDoorlockMessageHandler(const TDoorlockContext& context);
    // Errors (a request that cannot be read, a date that cannot be read, an error inside the
    // driver) are not caught: they reach the caller, which closes without a reply.
    void HandleMessage(TConnection& AThread, const std::u16string& Msg);

private:
    const TDoorlockContext Context;

    // Positions 1 to 10 of the request: the card's data, its validity shifted by the
    // settings, then the write and the database bookkeeping of IssueCard.
    bool DoIssueCard(const TRequestDocument& request, int64_t& CardNo);
    // False without a driver; CardNo is then left alone.
    bool DoReadCard(int64_t& CardNo);
    bool DoEraseCard();
    // Renders and sends the reply; a failed write is swallowed.
    void SendResponse(TConnection& AThread, const TResponse& response);
};

} // namespace doorlock

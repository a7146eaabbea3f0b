#pragma once
// The key API's calls on their way to the site's encoders: each call that passed its checks
// becomes a job of the one dispatch every link shares, and the call's thread waits for its
// answer. A call that waited the API's busy time without starting is answered BY and never
// reaches the encoder; one still waiting when the stop begins is answered RY.
#include "dispatch/EncoderDispatchUnit.h"
#include "protocols/opera/OperaKeyServiceUnit.h"

#include <atomic>
#include <chrono>
#include <string>

namespace doorlock {

class TOperaLink {
public:
    // The dispatch and the service must outlive the link.
    TOperaLink(TEncoderDispatch& dispatch, TOperaKeyService& service, std::chrono::milliseconds busyWait);
    ~TOperaLink();
    TOperaLink(const TOperaLink&) = delete;
    TOperaLink& operator=(const TOperaLink&) = delete;

    // One call's body to its answer; blocks until the encoder has carried it out, or it was
    // answered BY or RY.
    TOperaHttpAnswer RoomKeys(const std::string& body);
    // The stop: no call starts any more (the waiting ones are answered RY), the calls at an
    // encoder finish; waits for them until the deadline. A call still at its encoder then is
    // answered RY all the same, so that no caller waits for ever on an encoder that hangs.
    // False when one was still running.
    bool Stop(TEncoderDispatch::SteadyClock::time_point deadline);

private:
    TEncoderDispatch& Dispatch;
    TOperaKeyService& Service;
    const std::chrono::milliseconds BusyWait;
    const TEncoderDispatch::TLinkId Link;
    std::atomic<uint64_t> nextCall{1};
    // Set by Stop: the moment after which a call gives up waiting for its encoder.
    std::atomic<bool> stopping{false};
    std::atomic<TEncoderDispatch::SteadyClock::rep> giveUpAt{0};
};

} // namespace doorlock

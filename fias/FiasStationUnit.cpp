/*
 * Carries out card operations on another station by sending one request and waiting for one reply.
 * The three public functions only build the request text; Send does the exchange and turns every
 * outcome, exceptions from it included, into a TStationReply. Text is CP936 on the caller's side
 * and UTF-8 in the request, so it is converted on the way out and the result message on the way
 * back.
 */
#include "fias/FiasStationUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "tools/doorlock-client/DoorlockClientUnit.h"

#include <algorithm>
#include <exception>

namespace doorlock {

namespace {

// The wait is rounded up to whole seconds: 2500 ms becomes 3, and 0 becomes 1.
TStationReply Send(const TFiasEncoder& station, const std::string& request, std::chrono::milliseconds replyWait)
{
    TStationReply result;
    // The client waits in whole seconds; never less than one.
    const auto seconds = std::max<long long>(1, (replyWait.count() + 999) / 1000);
    std::string bytes;
    try {
        bytes = Exchange(station.Host, station.Port, request, static_cast<int>(seconds));
    } catch (const EConnectFailed& error) {
        result.Kind = TStationReply::TKind::Unreachable;
        result.Message = error.what();
        return result;
    } catch (const std::exception& error) {
        result.Kind = TStationReply::TKind::NoReply;
        result.Message = error.what();
        return result;
    }
    // A connection that worked can still bring an incomplete reply, which is reported as NoReply
    // and not as Failed, since the station's result is then unknown.
    const TReply reply = ReadReply(bytes);
    if (!reply.Received) {
        result.Kind = TStationReply::TKind::NoReply;
        result.Message = reply.Problem.empty() ? "no reply" : reply.Problem;
        return result;
    }
    // Only the exact text "200" counts as done; the card number and message are passed on for a
    // failure too.
    result.Kind = reply.ResultCode == "200" ? TStationReply::TKind::Done : TStationReply::TKind::Failed;
    result.CardNo = reply.CardNo;
    result.Message = Utf8ToCp936(reply.ResultMessage);
    return result;
}

} // namespace

TStationReply StationIssueCard(const TFiasEncoder& station, const TCardIssue& issue,
                               std::chrono::milliseconds replyWait)
{
    TIssueArguments args;
    // These five fields may hold Chinese text and need converting; the formatted times below are
    // plain digits and punctuation.
    args.RegisterId = Cp936ToUtf8(issue.RegisterId);
    args.BuildingCode = Cp936ToUtf8(issue.BuildingCode);
    args.FloorCode = Cp936ToUtf8(issue.FloorCode);
    args.RoomNo = Cp936ToUtf8(issue.RoomNo);
    args.GuestName = Cp936ToUtf8(issue.GuestName);
    // The station shifts the times by its own DelayMinutes, as for any XML request.
    args.CheckIn = FormatDateTime("yyyy-mm-dd hh:nn:ss", issue.CheckInTime);
    args.CheckOut = FormatDateTime("yyyy-mm-dd hh:nn:ss", issue.CheckOutTime);
    args.IsCopy = issue.IsCopy;
    return Send(station, IssueCardRequest(args), replyWait);
}

TStationReply StationReadCard(const TFiasEncoder& station, std::chrono::milliseconds replyWait)
{
    return Send(station, OperationRequest("ReadCard"), replyWait);
}

TStationReply StationEraseCard(const TFiasEncoder& station, std::chrono::milliseconds replyWait)
{
    return Send(station, OperationRequest("EraseCard"), replyWait);
}

} // namespace doorlock

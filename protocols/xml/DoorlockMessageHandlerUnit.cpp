#include "protocols/xml/DoorlockMessageHandlerUnit.h"

#include "cards/CardDeskUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "platform/LogFileUnit.h"
#include "protocols/xml/ReplyFramingUnit.h"
#include "protocols/xml/RequestReaderUnit.h"

namespace doorlock {

namespace {

// The hotel system's requests: outcome lines without prefix, the delays applied; an error
// inside the driver passes through (the connection closes without a reply).
const TCardCaller XmlCaller{.LinePrefix = "", .WritesOutcome = true, .AppliesDelays = true, .DriverErrorLine = {}};

void SetResult(TResponse& response, bool ok, const std::string& success, const std::string& failure)
{
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? success : failure;
}

void SendResponse(TConnection& AThread, const TResponse& response)
{
    SendReply(AThread, ResponseToXml(response));
}

} // namespace

std::string ResponseToXml(const TResponse& response)
{
    return "<DoorResponse><RequestID>" + response.RequestID + "</RequestID><ResultCode>" + response.ResultCode +
           "</ResultCode><ResultMessage>" + response.ResultMessage + "</ResultMessage><CardNo>" +
           std::to_string(response.CardNo) + "</CardNo></DoorResponse>";
}

TDoorlockMessageHandler::TDoorlockMessageHandler(TCardDesk& desk) : Desk(desk) {}

void TDoorlockMessageHandler::HandleMessage(TConnection& AThread, const std::u16string& Msg)
{
    Desk.Serve([&](TCardSession& session) { Handle(session, AThread, Msg); });
}

void TDoorlockMessageHandler::Handle(TCardSession& session, TConnection& AThread, const std::u16string& Msg)
{
    const TCardDeskTexts& texts = CardDeskTexts();
    TLogFile* const log = session.Log();
    const std::string message = Utf16ToCp936(Msg);
    WriteLog(log, texts.Received + "\r\n" + message);

    TResponse response;
    const TRequestDocument request = ReadRequest(message);
    const std::string& type = request.Type;
    WriteLog(log, texts.Executing);

    if (type == "IssueCard") {
        int64_t CardNo = 0;
        const bool ok = DoIssueCard(session, request, CardNo);
        SetResult(response, ok, texts.Issued, texts.NotIssued);
        response.CardNo = CardNo;
        SendResponse(AThread, response);
    } else if (type == "ReadCard") {
        const TCardRead read = session.ReadCard(XmlCaller);
        SetResult(response, read.Ok, texts.Read, texts.NotRead);
        // A failed read answers 0, whatever the driver left in its argument.
        response.CardNo = read.CardNo;
        SendResponse(AThread, response);
    } else if (type == "EraseCard") {
        const bool ok = session.EraseCard(XmlCaller);
        // The reply's message carries a final blank that the log entry does not.
        SetResult(response, ok, texts.Erased + " ", texts.NotErased + " ");
        SendResponse(AThread, response);
    }
    WriteLog(log, texts.Done);
}

bool TDoorlockMessageHandler::DoIssueCard(TCardSession& session, const TRequestDocument& request, int64_t& CardNo)
{
    TCardIssue issue;
    issue.RegisterId = request.ChildValue(1);
    issue.BuildingCode = request.ChildValue(2);
    issue.FloorCode = request.ChildValue(3);
    issue.RoomNo = request.ChildValue(4);
    issue.GuestName = request.ChildValue(5);
    issue.CheckInTime = StrToDateTime(request.ChildValue(6) + " " + request.ChildValue(7));
    issue.CheckOutTime = StrToDateTime(request.ChildValue(8) + " " + request.ChildValue(9));
    issue.IsCopy = ReadBooleanText(request.ChildValue(10));
    return session.IssueCard(XmlCaller, issue, issue.RoomNo, CardNo);
}

} // namespace doorlock

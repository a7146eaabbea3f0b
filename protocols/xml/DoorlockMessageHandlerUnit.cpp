#include "protocols/xml/DoorlockMessageHandlerUnit.h"

#include "cards/CardDeskUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "platform/LogFileUnit.h"
#include "protocols/xml/RequestReaderUnit.h"

namespace doorlock {

namespace {

// The hotel system's requests: outcome lines without prefix, the delays applied; an error
// inside the driver passes through (the connection closes without a reply).
const TCardCaller XmlCaller{.LinePrefix = "", .WritesOutcome = true, .AppliesDelays = true, .DriverErrorLine = {}};

TResponse Result(bool ok, const std::string& success, const std::string& failure)
{
    TResponse response;
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? success : failure;
    return response;
}

} // namespace

const TXmlTexts& XmlTexts()
{
    static const TXmlTexts texts{
        Utf8ToCp936("收到消息: "), Utf8ToCp936("执行操作->"), Utf8ToCp936("完成一次操作"),
        Utf8ToCp936("发卡成功"),   Utf8ToCp936("发卡失败"),   Utf8ToCp936("读卡成功"),
        Utf8ToCp936("读卡失败"),   Utf8ToCp936("注销卡成功"), Utf8ToCp936("注销卡失败"),
    };
    return texts;
}

std::string ResponseToXml(const TResponse& response)
{
    return "<DoorResponse><RequestID>" + response.RequestID + "</RequestID><ResultCode>" + response.ResultCode +
           "</ResultCode><ResultMessage>" + response.ResultMessage + "</ResultMessage><CardNo>" +
           std::to_string(response.CardNo) + "</CardNo></DoorResponse>";
}

std::optional<TResponse> TDoorlockMessageHandler::HandleMessage(TCardSession& session, const std::string& request)
{
    const TXmlTexts& texts = XmlTexts();
    TLogFile* const log = session.Log();
    WriteLog(log, texts.Received + "\r\n" + request);

    const TRequestDocument document = ReadRequest(request);
    const std::string& type = document.Type;
    WriteLog(log, texts.Executing);

    if (type == "IssueCard") {
        int64_t CardNo = 0;
        const bool ok = DoIssueCard(session, document, CardNo);
        TResponse response = Result(ok, texts.Issued, texts.NotIssued);
        response.CardNo = CardNo;
        return response;
    }
    if (type == "ReadCard") {
        const TCardRead read = session.ReadCard(XmlCaller);
        TResponse response = Result(read.Ok, texts.Read, texts.NotRead);
        // A failed read answers 0, whatever the driver left in its argument.
        response.CardNo = read.CardNo;
        return response;
    }
    if (type == "EraseCard") {
        const bool ok = session.EraseCard(XmlCaller);
        // The reply's message carries a final blank that the log entry does not.
        return Result(ok, texts.Erased + " ", texts.NotErased + " ");
    }
    return std::nullopt;
}

bool TDoorlockMessageHandler::DoIssueCard(TCardSession& session, const TRequestDocument& request, int64_t& CardNo)
{
    const TIssueCardRequest values = ReadIssueCardRequest(request);
    TCardIssue issue;
    issue.RegisterId = values.RegisterId;
    issue.BuildingCode = values.BuildingCode;
    issue.FloorCode = values.FloorCode;
    issue.RoomNo = values.RoomNo;
    issue.GuestName = values.GuestName;
    issue.CheckInTime = StrToDateTime(values.CheckInDate + " " + values.CheckInTime);
    issue.CheckOutTime = StrToDateTime(values.CheckOutDate + " " + values.CheckOutTime);
    issue.IsCopy = ReadBooleanText(values.IsCopy);
    return session.IssueCard(XmlCaller, issue, issue.RoomNo, CardNo);
}

} // namespace doorlock

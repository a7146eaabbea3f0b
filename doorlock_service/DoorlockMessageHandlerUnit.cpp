#include "doorlock_service/DoorlockMessageHandlerUnit.h"

#include "driver/BaseDoorlockUnit.h"
#include "doorlock_service/CardIssueUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "storage/LogFileUnit.h"
#include "doorlock_service/ReplyFramingUnit.h"
#include "doorlock_service/RequestReaderUnit.h"
#include "storage/SysOptionUnit.h"

namespace doorlock {

namespace {

// The service's own texts, in CP936 like every other text of the program.
struct TServiceTexts {
    const std::string Received = Utf8ToCp936("收到消息: ");
    const std::string Executing = Utf8ToCp936("执行操作->");
    const std::string Done = Utf8ToCp936("完成一次操作");
    const std::string RoomOpen = Utf8ToCp936("房间(");
    const std::string RoomIssued = Utf8ToCp936(")发卡成功");
    const std::string RoomNotIssued = Utf8ToCp936(")发卡失败");
    const std::string Issued = Utf8ToCp936("发卡成功");
    const std::string NotIssued = Utf8ToCp936("发卡失败");
    const std::string Read = Utf8ToCp936("读卡成功");
    const std::string ReadLog = Utf8ToCp936("读卡成功，卡号为：");
    const std::string NotRead = Utf8ToCp936("读卡失败");
    const std::string Erased = Utf8ToCp936("注销卡成功");
    const std::string NotErased = Utf8ToCp936("注销卡失败");
};

const TServiceTexts& Texts()
{
    static const TServiceTexts texts;
    return texts;
}

void SetResult(TResponse& response, bool ok, const std::string& success, const std::string& failure)
{
    response.ResultCode = ok ? "200" : "500";
    response.ResultMessage = ok ? success : failure;
}

} // namespace

std::string ResponseToXml(const TResponse& response)
{
    return "<DoorResponse><RequestID>" + response.RequestID + "</RequestID><ResultCode>" + response.ResultCode +
           "</ResultCode><ResultMessage>" + response.ResultMessage + "</ResultMessage><CardNo>" +
           std::to_string(response.CardNo) + "</CardNo></DoorResponse>";
}

TDoorlockMessageHandler::TDoorlockMessageHandler(const TDoorlockContext& context) : Context(context) {}

void TDoorlockMessageHandler::HandleMessage(TConnection& AThread, const std::u16string& Msg)
{
    const TServiceTexts& texts = Texts();
    const std::string message = Utf16ToCp936(Msg);
    WriteLog(Context.Log, texts.Received + "\r\n" + message);

    TResponse response;
    const TRequestDocument request = ReadRequest(message);
    const std::string& type = request.Type;
    WriteLog(Context.Log, texts.Executing);

    if (type == "IssueCard") {
        int64_t CardNo = 0;
        const bool ok = DoIssueCard(request, CardNo);
        SetResult(response, ok, texts.Issued, texts.NotIssued);
        response.CardNo = CardNo;
        WriteLog(Context.Log, texts.RoomOpen + request.ChildValue(4) + (ok ? texts.RoomIssued : texts.RoomNotIssued));
        SendResponse(AThread, response);
    } else if (type == "ReadCard") {
        int64_t CardNo = 0;
        const bool ok = DoReadCard(CardNo);
        SetResult(response, ok, texts.Read, texts.NotRead);
        if (ok) {
            // A failed read answers 0, whatever the driver left in its argument.
            response.CardNo = CardNo;
            WriteLog(Context.Log, texts.ReadLog + std::to_string(CardNo));
        } else {
            WriteLog(Context.Log, texts.NotRead);
        }
        SendResponse(AThread, response);
    } else if (type == "EraseCard") {
        const bool ok = DoEraseCard();
        // The reply's message carries a final blank that the log entry does not.
        SetResult(response, ok, texts.Erased + " ", texts.NotErased + " ");
        WriteLog(Context.Log, ok ? texts.Erased : texts.NotErased);
        SendResponse(AThread, response);
    }
    WriteLog(Context.Log, texts.Done);
}

bool TDoorlockMessageHandler::DoIssueCard(const TRequestDocument& request, int64_t& CardNo)
{
    TCardIssue issue;
    issue.RegisterId = request.ChildValue(1);
    issue.BuildingCode = request.ChildValue(2);
    issue.FloorCode = request.ChildValue(3);
    issue.RoomNo = request.ChildValue(4);
    issue.GuestName = request.ChildValue(5);

    const TCardIssueSettings settings = CardIssueSettingsFrom(Context.Settings);
    const int delayMinutes2 = Context.Settings ? Context.Settings->DelayMinutes2 : 0;
    issue.CheckInTime =
        IncMinutes(StrToDateTime(request.ChildValue(6) + " " + request.ChildValue(7)), -int64_t{settings.DelayMinutes});
    issue.CheckOutTime = IncMinutes(StrToDateTime(request.ChildValue(8) + " " + request.ChildValue(9)), delayMinutes2);
    issue.IsCopy = ReadBooleanText(request.ChildValue(10));

    return IssueCard(Context, issue, settings, CardNo);
}

bool TDoorlockMessageHandler::DoReadCard(int64_t& CardNo)
{
    return Context.Driver ? Context.Driver->ReadCard(CardNo) : false;
}

bool TDoorlockMessageHandler::DoEraseCard()
{
    return Context.Driver ? Context.Driver->EraseCard() : false;
}

void TDoorlockMessageHandler::SendResponse(TConnection& AThread, const TResponse& response)
{
    SendReply(AThread, ResponseToXml(response));
}

} // namespace doorlock

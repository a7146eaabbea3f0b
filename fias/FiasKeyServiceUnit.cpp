#include "fias/FiasKeyServiceUnit.h"

#include "driver/BaseDoorlockUnit.h"
#include "doorlock_service/CardIssueUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "storage/DoorlockRecordManagerUnit.h"
#include "storage/LogFileUnit.h"
#include "storage/SysOptionUnit.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace doorlock {

namespace {

// The card number holds the room number after a twelve-digit minute, within 64 bits: at
// most seven digits, and digits only.
constexpr size_t MaxCardRoomDigits = 7;

bool AllDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::optional<int> Digits(const std::string& text, size_t from, size_t count)
{
    if (from + count > text.size())
        return std::nullopt;
    int value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// An answer record: status, clear text for the clerk, and the request's KC, WS and G#.
TFiasRecord Answer(const std::string& type, const TFiasRecord& request, const std::string& status,
                   const std::string& text)
{
    TFiasRecord answer;
    answer.Type = type;
    answer.Add("AS", status).Add("CT", FiasSafeValue(text));
    answer.Add("KC", request.Value("KC"));
    answer.Add("WS", request.Value("WS"));
    if (const auto reservation = request.Get("G#"))
        answer.Add("G#", *reservation);
    return answer;
}

// The first mandatory field that the request lacks; empty when it has them all.
std::string MissingField(const TFiasRecord& request, std::initializer_list<const char*> ids)
{
    for (const char* id : ids)
        if (!request.Has(id))
            return id;
    return {};
}

struct TFiasTexts {
    const std::string Room = Utf8ToCp936("FIAS 房间(");
    const std::string Issued = Utf8ToCp936(")发卡成功");
    const std::string NotIssued = Utf8ToCp936(")发卡失败");
    const std::string Read = Utf8ToCp936("FIAS 读卡成功，卡号为：");
    const std::string NotRead = Utf8ToCp936("FIAS 读卡失败");
    const std::string Erased = Utf8ToCp936("FIAS 注销卡成功");
    const std::string NotErased = Utf8ToCp936("FIAS 注销卡失败");
    const std::string Refused = Utf8ToCp936("FIAS 拒绝请求: ");
    const std::string EncoderError = Utf8ToCp936("FIAS 发卡器错误: ");
};

const TFiasTexts& Texts()
{
    static const TFiasTexts texts;
    return texts;
}

// Runs one encoder operation under the request lock, which is released before the answer is
// sent; an error raised by the driver counts as a failed operation.
template <class Operation>
bool UnderRequestLock(const TDoorlockContext& context, Operation operation)
{
    try {
        std::unique_lock<std::mutex> lock;
        if (context.RequestLock)
            lock = std::unique_lock<std::mutex>(*context.RequestLock);
        return operation();
    } catch (const std::exception& error) {
        WriteLog(context.Log, Texts().EncoderError + error.what());
        return false;
    }
}

// The check-out of a card's record as GD (YYMMDD) and DT (HH:MM).
std::string FiasDate(TDateTime time)
{
    const TDateTimeParts parts = DecodeDateTime(time);
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d", parts.Year % 100, parts.Month, parts.Day);
    return text;
}

std::string FiasClock(TDateTime time)
{
    const TDateTimeParts parts = DecodeDateTime(time);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", parts.Hour, parts.Minute);
    return text;
}

} // namespace

std::optional<double> ParseFiasDate(const std::string& yymmdd, double reference)
{
    if (yymmdd.size() != 6)
        return std::nullopt;
    const auto yy = Digits(yymmdd, 0, 2), mm = Digits(yymmdd, 2, 2), dd = Digits(yymmdd, 4, 2);
    if (!yy || !mm || !dd)
        return std::nullopt;
    const int referenceYear = DecodeDateTime(reference).Year;
    int year = referenceYear - referenceYear % 100 + *yy;
    if (year - referenceYear > 50)
        year -= 100;
    else if (referenceYear - year >= 50)
        year += 100;
    if (!IsValidDate(year, *mm, *dd))
        return std::nullopt;
    return EncodeDate(year, *mm, *dd);
}

std::optional<double> ParseFiasTime(const std::string& hhmmss)
{
    if (hhmmss.size() != 6)
        return std::nullopt;
    const auto hh = Digits(hhmmss, 0, 2), nn = Digits(hhmmss, 2, 2), ss = Digits(hhmmss, 4, 2);
    if (!hh || !nn || !ss || !IsValidTime(*hh, *nn, *ss, 0))
        return std::nullopt;
    return EncodeTime(*hh, *nn, *ss, 0);
}

std::string RoomNoOfCardNo(int64_t cardNo)
{
    const std::string digits = std::to_string(cardNo);
    return digits.size() > 12 ? digits.substr(12) : std::string();
}

TFiasKeyService::TFiasKeyService(const TFiasSettings& settings, const TDoorlockContext& context)
    : Settings(settings), Context(context)
{
}

bool TFiasKeyService::IsKeyRecord(const std::string& type)
{
    return type == "KR" || type == "KD" || type == "KZ" || type == "KM";
}

std::optional<TFiasRecord> TFiasKeyService::Handle(const TFiasRecord& request)
{
    std::optional<TFiasRecord> answer;
    if (request.Type == "KR")
        answer = KeyRequest(request);
    else if (request.Type == "KZ")
        answer = KeyRead(request);
    else if (request.Type == "KD")
        answer = KeyDelete(request);
    else if (request.Type == "KM")
        answer = Answer("KA", request, "UR", "Key changes not supported"); // an offline lock system
    if (answer && answer->Get("AS") == "UR")
        WriteLog(Context.Log, Texts().Refused + BuildFiasRecord(request) + " (" + answer->Get("CT").value() + ")");
    return answer;
}

TFiasRecord TFiasKeyService::KeyRequest(const TFiasRecord& request)
{
    const auto refuse = [&request](const std::string& why) { return Answer("KA", request, "UR", why); };
    if (const std::string missing = MissingField(request, {"KC", "KT", "RN", "WS"}); !missing.empty())
        return refuse("Missing field " + missing);
    if (request.Value("KC") != Settings.Encoder)
        return refuse("Unknown encoder");
    const std::string keyType = request.Value("KT");
    if (keyType == "O")
        return refuse("One-shot keys not supported");
    if (keyType != "N" && keyType != "D")
        return refuse("Unknown key type");
    if (const auto count = request.Get("K#")) {
        // One card per request; the system sends one KR per card.
        if (!AllDigits(*count) || std::strtol(count->c_str(), nullptr, 10) > 1)
            return refuse("One key per request");
    }
    if (const auto extraRooms = request.Get("SI"); extraRooms && !extraRooms->empty())
        return refuse("Extra rooms not supported");
    if (const auto areas = request.Get("KO")) {
        for (const char position : *areas)
            if (position != ' ' && position != '0')
                return refuse("Extra areas not supported");
    }
    const std::string rn = request.Value("RN");
    const TFiasRoom room = MapFiasRoom(Settings, rn);
    if (!AllDigits(room.RoomNo) || room.RoomNo.size() > MaxCardRoomDigits)
        return refuse("Unknown room " + rn);

    const TDateTime now = Now();
    TDateTime start = now;
    if (const auto date = request.Get("DA")) {
        const auto day = ParseFiasDate(*date, now);
        // A start date without a time starts at midnight: never fewer rights than asked.
        const auto time = request.Has("TI") ? ParseFiasTime(request.Value("TI")) : std::optional<double>(0.0);
        if (!day || !time)
            return refuse("Bad start date or time");
        start = *day + *time;
    }
    const auto departure = request.Get("GD");
    if (!departure)
        return refuse("Missing departure date");
    const auto endDay = ParseFiasDate(*departure, now);
    const auto endMinutes =
        request.Has("DT") ? ParseFiasClock(request.Value("DT")) : std::optional<int>(Settings.CheckOutMinutes);
    if (!endDay || !endMinutes)
        return refuse("Bad departure date or time");
    const TDateTime end = *endDay + *endMinutes / MinutesPerDay;
    if (end <= start)
        return refuse("Departure before start");

    TCardIssue issue;
    issue.RegisterId = request.Value("G#");
    issue.BuildingCode = room.BuildingCode;
    issue.FloorCode = room.FloorCode;
    issue.RoomNo = room.RoomNo;
    issue.GuestName = request.Value("GN");
    issue.IsCopy = keyType == "D";
    // The same shifts as an XML request: the start earlier, the end later.
    const TCardIssueSettings issueSettings = CardIssueSettingsFrom(Context.Settings);
    const int delayMinutes2 = Context.Settings ? Context.Settings->DelayMinutes2 : 0;
    issue.CheckInTime = IncMinutes(start, -int64_t{issueSettings.DelayMinutes});
    issue.CheckOutTime = IncMinutes(end, delayMinutes2);

    int64_t cardNo = 0;
    const bool ok = UnderRequestLock(Context, [&] { return IssueCard(Context, issue, issueSettings, cardNo); });
    WriteLog(Context.Log, Texts().Room + rn + (ok ? Texts().Issued : Texts().NotIssued));
    if (!ok)
        return Answer("KA", request, "RY", "Encoder failed, retry");
    return Answer("KA", request, "OK", issue.IsCopy ? "Duplicate issued" : "Key issued");
}

TFiasRecord TFiasKeyService::KeyRead(const TFiasRecord& request)
{
    const auto refuse = [&request](const std::string& why) { return Answer("KZ", request, "UR", why); };
    if (const std::string missing = MissingField(request, {"KC", "WS"}); !missing.empty())
        return refuse("Missing field " + missing);
    if (request.Value("KC") != Settings.Encoder)
        return refuse("Unknown encoder");

    // The database is asked only at a site that keeps cards there.
    const TCardIssueSettings issueSettings = CardIssueSettingsFrom(Context.Settings);
    const bool useDatabase =
        Context.RecordManager && (issueSettings.UseNativeDoorlockDb || issueSettings.SaveDoorlockRecord);
    int64_t cardNo = 0;
    std::optional<TIssueCardRecord> record;
    const bool ok = UnderRequestLock(Context, [&] {
        // A failed read leaves no number behind, whatever the driver did to its argument.
        int64_t read = 0;
        const bool done = Context.Driver && Context.Driver->ReadCard(read);
        if (done) {
            cardNo = read;
            if (useDatabase)
                record = Context.RecordManager->FindIssueCardRecord(cardNo);
        }
        return done;
    });
    if (!ok) {
        WriteLog(Context.Log, Texts().NotRead);
        return Answer("KZ", request, "RY", "No card read, retry");
    }
    WriteLog(Context.Log, Texts().Read + std::to_string(cardNo));
    TFiasRecord answer = Answer("KZ", request, "OK", "Read OK");
    answer.Add("RN", FiasRoomOfCard(Settings, RoomNoOfCardNo(cardNo)));
    if (record) {
        // The request's own G# is already in the answer; the card's record names its stay.
        if (!answer.Has("G#"))
            answer.Add("G#", FiasSafeValue(record->RegisterId));
        answer.Add("GN", FiasSafeValue(record->GuestName));
        if (record->CheckOutTime != 0)
            answer.Add("GD", FiasDate(record->CheckOutTime)).Add("DT", FiasClock(record->CheckOutTime));
    }
    return answer;
}

TFiasRecord TFiasKeyService::KeyDelete(const TFiasRecord& request)
{
    const auto refuse = [&request](const std::string& why) { return Answer("KA", request, "UR", why); };
    if (const std::string missing = MissingField(request, {"KC", "RN", "WS"}); !missing.empty())
        return refuse("Missing field " + missing);
    if (request.Value("KC") != Settings.Encoder)
        return refuse("Unknown encoder");
    const std::string rn = request.Value("RN");
    const TFiasRoom room = MapFiasRoom(Settings, rn);
    if (!AllDigits(room.RoomNo) || room.RoomNo.size() > MaxCardRoomDigits)
        return refuse("Unknown room " + rn);
    // Cards of an offline lock system stay valid until they end; there is nothing to cancel
    // unless the card is on the encoder and the site wants it erased.
    if (!Settings.EraseOnDelete)
        return Answer("KA", request, "OK", "Keys deleted");

    const bool ok = UnderRequestLock(Context, [&] { return Context.Driver && Context.Driver->EraseCard(); });
    WriteLog(Context.Log, ok ? Texts().Erased : Texts().NotErased);
    if (!ok)
        return Answer("KA", request, "RY", "No card erased, retry");
    return Answer("KA", request, "OK", "Card erased");
}

} // namespace doorlock

#include "protocols/fias/FiasKeyServiceUnit.h"

#include "cards/CardDeskUnit.h"
#include "encoder/CardNumberLayoutUnit.h"
#include "dispatch/StationUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "platform/LogFileUnit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace doorlock {

namespace {

// The key records' card operations: outcome lines beginning "FIAS ", the delays applied, and
// an error inside the driver logged and counted as a failed operation, so that the management
// system still gets its answer.
const TCardCaller& FiasCardCaller()
{
    static const TCardCaller caller{.LinePrefix = FiasTexts().Prefix,
                                    .WritesOutcome = true,
                                    .AppliesDelays = true,
                                    .DriverErrorLine = FiasTexts().EncoderError};
    return caller;
}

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
// The answer's text when another station's encoder could not be connected to.
constexpr const char* StationUnreachableText = "Encoder station not reachable, retry";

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

// The answer record of a request type: KZ is answered by KZ, the others by KA.
const char* AnswerType(const TFiasRecord& request)
{
    return request.Type == "KZ" ? "KZ" : "KA";
}

// The first mandatory field that the request lacks; empty when it has them all.
std::string MissingField(const TFiasRecord& request, std::initializer_list<const char*> ids)
{
    for (const char* id : ids)
        if (!request.Has(id))
            return id;
    return {};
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

const TFiasTexts& FiasTexts()
{
    static const TFiasTexts texts{"FIAS ", Utf8ToCp936("FIAS 拒绝请求: "), Utf8ToCp936("FIAS 发卡器错误: ")};
    return texts;
}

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

TFiasKeyService::TFiasKeyService(const TFiasSettings& settings, TCardDesk& desk, const TCardNumberLayout& layout,
                                 TLogFile* log, TClock clock)
    : Settings(settings), Desk(desk), Layout(layout), LogFile(log), Clock(std::move(clock))
{
}

bool TFiasKeyService::IsKeyRecord(const std::string& type)
{
    return type == "KR" || type == "KD" || type == "KZ" || type == "KM";
}

TFiasKeyService::TPrepared TFiasKeyService::Prepare(const TFiasRecord& request)
{
    TPrepared prepared;
    const auto refuse = [&](const std::string& why) {
        prepared.Answer = Answer(AnswerType(request), request, "UR", why);
    };
    if (!IsKeyRecord(request.Type))
        return prepared;
    if (request.Type == "KM") {
        refuse("Key changes not supported"); // an offline lock system
    } else if (const std::string missing =
                   MissingField(request, request.Type == "KR"
                                             ? std::initializer_list<const char*>{"KC", "KT", "RN", "WS"}
                                         : request.Type == "KD" ? std::initializer_list<const char*>{"KC", "RN", "WS"}
                                                                : std::initializer_list<const char*>{"KC", "WS"});
               !missing.empty()) {
        refuse("Missing field " + missing);
    } else if (const std::optional<TFiasEncoder> encoder = FindFiasEncoder(Settings, request.Value("KC")); !encoder) {
        refuse("Unknown encoder");
    } else if (request.Type == "KR") {
        prepared = PrepareKeyRequest(request, *encoder);
    } else if (request.Type == "KD") {
        prepared = PrepareKeyDelete(request, *encoder);
    } else {
        prepared.Job = TFiasKeyJob{request, *encoder, {}, {}};
    }
    if (prepared.Answer && prepared.Answer->Get("AS") == "UR")
        WriteLog(LogFile, FiasTexts().Refused + BuildFiasRecord(request) + " (" + prepared.Answer->Value("CT") + ")");
    return prepared;
}

TFiasKeyService::TPrepared TFiasKeyService::PrepareKeyRequest(const TFiasRecord& request, const TFiasEncoder& encoder)
{
    TPrepared prepared;
    const auto refuse = [&](const std::string& why) {
        prepared.Answer = Answer("KA", request, "UR", why);
        return prepared;
    };
    const std::string keyType = request.Value("KT");
    if (keyType == "O")
        return refuse("One-shot keys not supported");
    if (keyType != "N" && keyType != "D")
        return refuse("Unknown key type");
    // The link description no longer lists K#, KO and SI, so the interface does not send
    // them; one that still comes asking for more than this lock system writes is refused
    // rather than answered with a card of fewer rights.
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
    if (!Layout.AcceptsRoomNo(room.RoomNo))
        return refuse("Unknown room " + rn);

    // DA and TI only stamp the record. The card starts now, by this machine's clock, or for a
    // guest arriving on a later day at that day's check-in time.
    const TDateTime now = Clock();
    const double today = std::floor(now);
    TDateTime start = now;
    if (const auto arrival = request.Get("GA")) {
        const auto day = ParseFiasDate(*arrival, now);
        if (!day)
            return refuse("Bad arrival date");
        if (*day > today)
            start = *day + Settings.CheckInMinutes / MinutesPerDay;
    }
    TDateTime end = 0;
    if (const auto departure = request.Get("GD")) {
        const auto endDay = ParseFiasDate(*departure, now);
        const auto endMinutes =
            request.Has("DT") ? ParseFiasClock(request.Value("DT")) : std::optional<int>(Settings.CheckOutMinutes);
        if (!endDay || !endMinutes)
            return refuse("Bad departure date or time");
        end = *endDay + *endMinutes / MinutesPerDay;
    } else {
        end = std::floor(start) + 1 + Settings.CheckOutMinutes / MinutesPerDay;
    }
    if (end <= start)
        return refuse("Departure before start");

    TFiasKeyJob job{request, encoder, {}, room};
    job.Issue.RegisterId = request.Value("G#");
    job.Issue.BuildingCode = room.BuildingCode;
    job.Issue.FloorCode = room.FloorCode;
    job.Issue.RoomNo = room.RoomNo;
    job.Issue.GuestName = request.Value("GN");
    job.Issue.IsCopy = keyType == "D";
    job.Issue.CheckInTime = start;
    job.Issue.CheckOutTime = end;
    prepared.Job = std::move(job);
    return prepared;
}

TFiasKeyService::TPrepared TFiasKeyService::PrepareKeyDelete(const TFiasRecord& request, const TFiasEncoder& encoder)
{
    TPrepared prepared;
    const std::string rn = request.Value("RN");
    const TFiasRoom room = MapFiasRoom(Settings, rn);
    if (!Layout.AcceptsRoomNo(room.RoomNo))
        prepared.Answer = Answer("KA", request, "UR", "Unknown room " + rn);
    // Cards of an offline lock system stay valid until they end; there is nothing to cancel
    // unless the card is on the encoder and the site wants it erased.
    else if (!Settings.EraseOnDelete)
        prepared.Answer = Answer("KA", request, "OK", "Keys deleted");
    else
        prepared.Job = TFiasKeyJob{request, encoder, {}, room};
    return prepared;
}

TFiasRecord TFiasKeyService::Busy(const TFiasKeyJob& job) const
{
    WriteLog(LogFile, "FIAS " + BuildFiasRecord(job.Request) + " answered BY: encoder " + job.Encoder.Name() +
                          " still busy after " + std::to_string(Settings.BusyWait.count()) + " ms");
    return Answer(AnswerType(job.Request), job.Request, "BY", "Encoder busy, try again");
}

TFiasRecord TFiasKeyService::Failed(const TFiasKeyJob& job, const std::string& error) const
{
    WriteLog(LogFile, FiasTexts().EncoderError + error);
    return Answer(AnswerType(job.Request), job.Request, "RY", "Encoder failed, retry");
}

std::optional<TFiasRecord> TFiasKeyService::Unreadable(const TFiasRecord& salvaged, const std::string& why)
{
    if (!IsKeyRecord(salvaged.Type) || !salvaged.Has("KC") || !salvaged.Has("WS"))
        return std::nullopt;
    TFiasRecord request;
    request.Type = salvaged.Type;
    request.Add("KC", salvaged.Value("KC")).Add("WS", salvaged.Value("WS"));
    return Answer(AnswerType(request), request, "UR", why);
}

TFiasRecord TFiasKeyService::Carry(const TFiasKeyJob& job, int stationCancel)
{
    return job.Encoder.Local ? CarryLocal(job) : CarryRemote(job, stationCancel);
}

std::optional<TFiasRecord> TFiasKeyService::Handle(const TFiasRecord& request)
{
    TPrepared prepared = Prepare(request);
    if (prepared.Job)
        return Carry(*prepared.Job);
    return prepared.Answer;
}

namespace {

// A read's answer: the room the card is for, and the stay of its record when known.
TFiasRecord ReadAnswer(const TFiasSettings& settings, const TFiasRecord& request, const TCardRead& read)
{
    TFiasRecord answer = Answer("KZ", request, "OK", "Read OK");
    answer.Add("RN", FiasRoomOfCard(settings, read.RoomNo));
    if (const std::optional<TIssueCardRecord>& record = read.Record) {
        // The request's own G# is already in the answer; the card's record names its stay.
        if (!answer.Has("G#"))
            answer.Add("G#", FiasSafeValue(record->RegisterId));
        answer.Add("GN", FiasSafeValue(record->GuestName));
        if (record->CheckOutTime != 0)
            answer.Add("GD", FiasDate(record->CheckOutTime)).Add("DT", FiasClock(record->CheckOutTime));
    }
    return answer;
}

const char* const NotStarted = "Server stopping, retry";

} // namespace

TFiasRecord TFiasKeyService::CarryLocal(const TFiasKeyJob& job)
{
    const TFiasRecord& request = job.Request;
    if (request.Type == "KR") {
        int64_t cardNo = 0;
        bool ok = false;
        if (!Desk.Serve([&](TCardSession& session) {
                ok = session.IssueCard(FiasCardCaller(), job.Issue, request.Value("RN"), cardNo);
            }))
            return Answer("KA", request, "RY", NotStarted);
        if (!ok)
            return Answer("KA", request, "RY", "Encoder failed, retry");
        return Answer("KA", request, "OK", job.Issue.IsCopy ? "Duplicate issued" : "Key issued");
    }
    if (request.Type == "KZ") {
        TCardRead read;
        if (!Desk.Serve([&](TCardSession& session) { read = session.ReadCard(FiasCardCaller(), true); }))
            return Answer("KZ", request, "RY", NotStarted);
        if (!read.Ok)
            return Answer("KZ", request, "RY", "No card read, retry");
        return ReadAnswer(Settings, request, read);
    }
    // KD: the card is erased only when it is for the room the record names. The driver does
    // not tell a missing card from a failed read; either way there is nothing to erase.
    std::optional<TFiasRecord> answer;
    if (!Desk.Serve([&](TCardSession& session) {
            const TCardRead read = session.ReadCard(FiasCardCaller());
            if (!read.Ok)
                answer = Answer("KA", request, "OK", "No card on the encoder");
            else if (read.RoomNo != job.Room.RoomNo)
                answer = Answer("KA", request, "UR", "Card is for room " + FiasRoomOfCard(Settings, read.RoomNo));
            else if (session.EraseCard(FiasCardCaller()))
                answer = Answer("KA", request, "OK", "Card erased");
            else
                answer = Answer("KA", request, "RY", "No card erased, retry");
        }))
        return Answer("KA", request, "RY", NotStarted);
    return *answer;
}

bool TFiasKeyService::StationUnreachable(const TFiasRecord& answer)
{
    return answer.Value("AS") == "RY" && answer.Value("CT") == FiasSafeValue(StationUnreachableText);
}

TFiasRecord TFiasKeyService::CarryRemote(const TFiasKeyJob& job, int stationCancel)
{
    const TFiasRecord& request = job.Request;
    const std::string station = job.Encoder.Name();
    const TStationWaits waits{Settings.Timings.StationConnect, Settings.Timings.StationReply, stationCancel};
    const auto log = [&](const std::string& what, const TStationReply& reply) {
        WriteLog(LogFile, "FIAS " + what + " on " + station + ": " +
                              (reply.Kind == TStationReply::TKind::Done ? std::string("done") : reply.Message));
    };
    // The answer when the station did not carry the request out.
    const auto notDone = [&](const TStationReply& reply, const char* failed) {
        if (reply.Kind == TStationReply::TKind::Unreachable)
            return Answer(AnswerType(request), request, "RY", StationUnreachableText);
        if (reply.Kind == TStationReply::TKind::NoReply)
            return Answer(AnswerType(request), request, "RY", "No reply from encoder station, retry");
        if (reply.Kind == TStationReply::TKind::Cancelled)
            return Answer(AnswerType(request), request, "RY", NotStarted);
        return Answer(AnswerType(request), request, "RY", failed);
    };
    // The room a card number is for, as this lock system's driver lays numbers out.
    const auto roomOf = [this](const std::string& cardNo) {
        return Layout.RoomNoOfCardNo(std::strtoll(cardNo.c_str(), nullptr, 10));
    };

    if (request.Type == "KR") {
        const TStationReply reply = StationIssueCard(job.Encoder, job.Issue, waits);
        log("IssueCard " + request.Value("RN"), reply);
        if (reply.Kind != TStationReply::TKind::Done)
            return notDone(reply, "Encoder failed, retry");
        return Answer("KA", request, "OK", job.Issue.IsCopy ? "Duplicate issued" : "Key issued");
    }
    const TStationReply read = StationReadCard(job.Encoder, waits);
    log("ReadCard", read);
    if (request.Type == "KZ") {
        if (read.Kind != TStationReply::TKind::Done)
            return notDone(read, "No card read, retry");
        TCardRead card;
        card.Ok = true;
        card.RoomNo = roomOf(read.CardNo);
        return ReadAnswer(Settings, request, card);
    }
    if (read.Kind == TStationReply::TKind::Failed)
        return Answer("KA", request, "OK", "No card on the encoder");
    if (read.Kind != TStationReply::TKind::Done)
        return notDone(read, "");
    if (const std::string roomNo = roomOf(read.CardNo); roomNo != job.Room.RoomNo)
        return Answer("KA", request, "UR", "Card is for room " + FiasRoomOfCard(Settings, roomNo));
    const TStationReply erase = StationEraseCard(job.Encoder, waits);
    log("EraseCard", erase);
    if (erase.Kind != TStationReply::TKind::Done)
        return notDone(erase, "No card erased, retry");
    return Answer("KA", request, "OK", "Card erased");
}

std::optional<TFiasRecord> SalvageFiasKeyFields(const std::string& text)
{
    if (text.size() < 3 || text[2] != '|')
        return std::nullopt;
    const auto typeChar = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!typeChar(text[0]) || !typeChar(text[1]))
        return std::nullopt;
    TFiasRecord record;
    record.Type = text.substr(0, 2);
    for (size_t at = 3; at < text.size();) {
        const size_t end = text.find('|', at);
        if (end == std::string::npos)
            break;
        const std::string id = text.substr(at, std::min<size_t>(2, end - at));
        if ((id == "KC" || id == "WS") && !record.Has(id))
            record.Add(id, FiasSafeValue(text.substr(at + 2, end - at - 2)));
        at = end + 1;
    }
    return record;
}

} // namespace doorlock

#include "fias/FiasKeyServiceUnit.h"

#include "cards/CardDeskUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "storage/LogFileUnit.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace doorlock {

namespace {

// Guards the strtol on K#, which by itself would read "1x" as 1. Empty text is no number here, so
// a K# without a value is refused.
bool AllDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Gives nothing when the text is too short or holds a non-digit. The callers ask for two digits at
// a time, so the value stays within 0 to 99 and cannot overflow.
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
    // G# is repeated just when the request had one; ReadAnswer relies on its absence to fill in
    // the stay from the card's record.
    if (const auto reservation = request.Get("G#"))
        answer.Add("G#", *reservation);
    return answer;
}

// The first mandatory field that the request lacks; empty when it has them all.
std::string MissingField(const TFiasRecord& request, std::initializer_list<const char*> ids)
{
    // The order of the list decides which field the refusal names: a KR without KC and RN is
    // refused for KC.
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
    // The century is dropped and each part padded to two digits: 5 March 2024 becomes 240305.
    std::snprintf(text, sizeof text, "%02d%02d%02d", parts.Year % 100, parts.Month, parts.Day);
    return text;
}

std::string FiasClock(TDateTime time)
{
    const TDateTimeParts parts = DecodeDateTime(time);
    char text[16];
    // Seconds are left out, not rounded: 11:59:40 becomes 11:59.
    std::snprintf(text, sizeof text, "%02d:%02d", parts.Hour, parts.Minute);
    return text;
}

} // namespace

// Places the two-digit year in the reference's century, then moves it by 100 years when that lies
// too far away. With a reference in 2024, 99 first gives 2099, which is 75 years ahead, so it
// becomes 1999. A distance of exactly 50 years goes to the future: 74 stays 2074, and with a
// reference in 2080, 30 becomes 2130.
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
    // The day is checked after the century is settled, because 29 February depends on the full
    // year.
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

TFiasKeyService::TFiasKeyService(const TFiasSettings& settings, TCardDesk& desk) : Settings(settings), Desk(desk)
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
        WriteLog(Desk.LogFile, CardDeskTexts().FiasRefused + BuildFiasRecord(request) + " (" + answer->Get("CT").value() + ")");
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
    if (!Desk.AcceptsRoomNo(room.RoomNo))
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
    issue.CheckInTime = start;
    issue.CheckOutTime = end;

    int64_t cardNo = 0;
    bool ok = false;
    Desk.Serve([&](TCardSession& session) { ok = session.IssueCard(TFrontEnd::Fias, issue, rn, cardNo); });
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

    TCardRead read;
    Desk.Serve([&](TCardSession& session) { read = session.ReadCard(TFrontEnd::Fias, true); });
    if (!read.Ok)
        return Answer("KZ", request, "RY", "No card read, retry");
    TFiasRecord answer = Answer("KZ", request, "OK", "Read OK");
    answer.Add("RN", FiasRoomOfCard(Settings, read.RoomNo));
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

TFiasRecord TFiasKeyService::KeyDelete(const TFiasRecord& request)
{
    const auto refuse = [&request](const std::string& why) { return Answer("KA", request, "UR", why); };
    if (const std::string missing = MissingField(request, {"KC", "RN", "WS"}); !missing.empty())
        return refuse("Missing field " + missing);
    if (request.Value("KC") != Settings.Encoder)
        return refuse("Unknown encoder");
    const std::string rn = request.Value("RN");
    const TFiasRoom room = MapFiasRoom(Settings, rn);
    if (!Desk.AcceptsRoomNo(room.RoomNo))
        return refuse("Unknown room " + rn);
    // Cards of an offline lock system stay valid until they end; there is nothing to cancel
    // unless the card is on the encoder and the site wants it erased.
    if (!Settings.EraseOnDelete)
        return Answer("KA", request, "OK", "Keys deleted");

    bool ok = false;
    Desk.Serve([&](TCardSession& session) { ok = session.EraseCard(TFrontEnd::Fias); });
    if (!ok)
        return Answer("KA", request, "RY", "No card erased, retry");
    return Answer("KA", request, "OK", "Card erased");
}

} // namespace doorlock

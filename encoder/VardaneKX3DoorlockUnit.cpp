#include "encoder/VardaneKX3DoorlockUnit.h"

#include "encoder/CardWRUnit.h"
#include "encoder/EncoderLibraryUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"
#include "encoder/FileOptionUnit.h"
#include "platform/LogFileUnit.h"
#include "config/OptionUnit.h"

#include <limits>

namespace doorlock {

namespace {

// Decimal digits only, within the signed 64-bit range.
int64_t StrToInt64(const std::string& text)
{
    const auto invalid = [&text] { return EConvertError("'" + text + "' is not a valid integer value"); };
    if (text.empty())
        throw invalid();
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            throw invalid();
        const int digit = c - '0';
        if (value > (max - digit) / 10)
            throw invalid();
        value = value * 10 + digit;
    }
    return value;
}

// The card number: the minute's twelve-digit time stamp followed by the room number digits.
int64_t CardNumber(TDateTime minute, const std::string& roomNo)
{
    return StrToInt64(FormatDateTime("yyyymmddhhnn", minute) + roomNo);
}

std::string ValidityText(TDateTime moment)
{
    return FormatDateTime("yyyymmdd", moment) + FormatDateTime("hhnn", moment);
}

} // namespace

TVardaneKX3Doorlock::TVardaneKX3Doorlock(const TOption* option, TLogFile* log, TClock clock)
    : Settings(option), Log(log), Clock(std::move(clock))
{
}

std::string TVardaneKX3Doorlock::PortNoText() const
{
    return std::to_string(Settings ? Settings->GetPortNo() : 0);
}

void TVardaneKX3Doorlock::ShowOptions()
{
    if (ShowLockOptionsDialog)
        ShowLockOptionsDialog();
}

bool TVardaneKX3Doorlock::SimulatedEncoder() const
{
    return EncoderLibraryIsSimulator();
}

bool TVardaneKX3Doorlock::OpenPort()
{
    return true;
}

void TVardaneKX3Doorlock::Beep() {}

bool TVardaneKX3Doorlock::ClosePort()
{
    return true;
}

bool TVardaneKX3Doorlock::WriteCard(const TCardWrite& Card, int64_t& CardNo)
{
    const std::string& RoomNo = Card.RoomNo;
    const bool IsCopy = Card.IsCopy;
    static const std::string issued = Utf8ToCp936("发卡成功,卡号为:");
    static const std::string failed = Utf8ToCp936("发卡失败");
    static const std::string noSystemCode = Utf8ToCp936("门锁系统码未配置(LockSystemCode)");

    // The counter moves before the encoder is asked, so a refused write has moved it too.
    const char* const newCardFlag = IsCopy ? "0" : "1";
    // A 32-bit counter: after its largest value it wraps rather than overflowing.
    CopyCounter = IsCopy ? static_cast<int32_t>(static_cast<uint32_t>(CopyCounter) + 1u) : 1;

    const std::string systemCode = Settings ? Settings->LockSystemCode : std::string();
    if (systemCode.size() != 4) {
        WriteLog(Log, noSystemCode);
        return false;
    }
    const int result =
        W03_Card(PortNoText().c_str(), std::to_string(CopyCounter).c_str(), RoomNo.c_str(),
                 ValidityText(Card.Start).c_str(), ValidityText(Card.End).c_str(), systemCode.c_str(), newCardFlag);
    if (result != 1) {
        WriteLog(Log, failed + std::to_string(result));
        return false;
    }
    CardNo = CardNumber(Clock(), RoomNo);
    WriteLog(Log, issued + std::to_string(CardNo));
    return true;
}

bool TVardaneKX3Doorlock::ReadCard(int64_t& CardNo)
{
    static const std::string read = Utf8ToCp936("读卡成功,卡号为:");
    static const std::string failed = Utf8ToCp936("读卡失败");

    const int result = R03_Card(PortNoText().c_str());
    if (result != 1) {
        WriteLog(Log, failed + std::to_string(result));
        return false;
    }
    ReadCardDataFile("./R_card.txt", CardData);
    WriteLog(Log, "Data=" + CardData);
    const std::vector<std::string> fields = SplitString(CardData, "+");
    // Field 0 is the room number, field 6 the time the card was written.
    constexpr size_t writtenAt = 6;
    if (fields.size() <= writtenAt)
        throw EListError("List index out of bounds (" + std::to_string(writtenAt) + ")");
    const int64_t number = CardNumber(StrToDateTime(fields[writtenAt]), fields[0]);
    CardNo = number;
    WriteLog(Log, read + std::to_string(number));
    return true;
}

bool TVardaneKX3Doorlock::EraseCard()
{
    static const std::string erased = Utf8ToCp936("注销成功");
    static const std::string failed = Utf8ToCp936("注销失败");

    if (L03_Card(PortNoText().c_str()) != 1) {
        WriteLog(Log, failed);
        return false;
    }
    WriteLog(Log, erased);
    return true;
}

bool TVardaneKX3Doorlock::AcceptsRoomNo(const std::string& RoomNo) const
{
    return CardNoCanCarry(RoomNo);
}

std::string TVardaneKX3Doorlock::RoomNoOfCardNo(int64_t CardNo) const
{
    return RoomNoInCardNo(CardNo);
}

bool TVardaneKX3Doorlock::CardNoCanCarry(const std::string& roomNo)
{
    constexpr size_t maxRoomDigits = 7;
    if (roomNo.empty() || roomNo.size() > maxRoomDigits)
        return false;
    for (const char c : roomNo)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string TVardaneKX3Doorlock::RoomNoInCardNo(int64_t cardNo)
{
    const std::string digits = std::to_string(cardNo);
    return digits.size() > 12 ? digits.substr(12) : std::string();
}

std::vector<std::string> TVardaneKX3Doorlock::SplitString(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    if (text.empty())
        return parts;
    // An empty separator occurs nowhere, so the text stays whole.
    size_t from = 0;
    for (size_t at; !separator.empty() && (at = text.find(separator, from)) != std::string::npos;
         from = at + separator.size())
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

} // namespace doorlock

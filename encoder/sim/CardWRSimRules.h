#pragma once
// What the simulated encoder decides, apart from where its files and clock come from: which
// ports exist, which arguments W03_Card accepts, the card's line, the calls.log line and the
// injected results. Standard C++ only, so that the test DLL run under Wine (built with
// mingw-w64) behaves exactly as libCardWR.so does.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace doorlock::simrules {

constexpr int Done = 1;
constexpr int NoCard = -2;
constexpr int PortNotOpened = -3;
constexpr int BadArgument = -4;
constexpr int StateUnavailable = -5;

inline std::string Arg(const char* text)
{
    return text ? text : "";
}

// Optional sign and decimal digits with blanks around, within int.
inline std::optional<int> ParseInteger(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    const size_t last = text.find_last_not_of(" \t");
    const std::string number = text.substr(first, last - first + 1);
    size_t digits = 0;
    if (number[0] == '+' || number[0] == '-')
        digits = 1;
    if (digits == number.size() || number.find_first_not_of("0123456789", digits) != std::string::npos)
        return std::nullopt;
    errno = 0;
    const long long value = std::strtoll(number.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

// CARDWR_SIM_DELAY_MS, read at every call so that a test or a bench can change it between calls.
inline int DelayMilliseconds()
{
    const char* text = std::getenv("CARDWR_SIM_DELAY_MS");
    if (!text)
        return 0;
    const std::optional<int> value = ParseInteger(text);
    return value && *value > 0 ? *value : 0;
}

inline std::string FirstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The injected result of a results file's content, and the content left after taking it;
// nothing when its first line is not an integer.
inline std::optional<std::pair<int, std::string>> InjectedResult(const std::string& content)
{
    const std::optional<int> result = ParseInteger(FirstLine(content));
    if (!result)
        return std::nullopt;
    const size_t lineEnd = content.find('\n');
    return std::make_pair(*result, lineEnd == std::string::npos ? std::string() : content.substr(lineEnd + 1));
}

// Keeps one call on one line of calls.log whatever bytes an argument holds.
inline std::string Escaped(const std::string& arg)
{
    std::string out;
    for (const char c : arg) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string CallLine(long long start, long long end, const char* function, const std::vector<std::string>& args,
                            int result)
{
    std::string line = std::to_string(start) + '\t' + std::to_string(end) + '\t' + function;
    for (const std::string& arg : args)
        line += '\t' + Escaped(arg);
    return line + "\t=" + std::to_string(result) + '\n';
}

inline bool IsEncoderPort(const std::string& port)
{
    return port.size() == 1 && port[0] >= '1' && port[0] <= '6';
}

inline bool IsDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "yyyymmddhhnn" naming a date and minute that exist.
inline bool IsTimeStamp(const std::string& text)
{
    if (text.size() != 12 || !IsDigits(text))
        return false;
    const auto digits = [&text](size_t pos, size_t count) { return std::stoi(text.substr(pos, count)); };
    const int year = digits(0, 4), month = digits(4, 2), day = digits(6, 2);
    const int hour = digits(8, 2), minute = digits(10, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59)
        return false;
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= lengths[month - 1] + (month == 2 && leap ? 1 : 0);
}

inline bool IsPositiveCounter(const std::string& text)
{
    return IsDigits(text) && text.find_first_not_of('0') != std::string::npos;
}

// W03_Card's arguments (port, counter, room, start, end, system code, flag) accepted.
inline bool IsValidCard(const std::vector<std::string>& args)
{
    const std::string& flag = args[6];
    return IsPositiveCounter(args[1]) && IsTimeStamp(args[3]) && IsTimeStamp(args[4]) && args[5].size() == 4 &&
           (flag == "0" || flag == "1");
}

// The card's line: room, counter, start, end, flag, port and the local time of writing.
inline std::string CardLine(const std::vector<std::string>& args, const std::string& writtenAt)
{
    return args[2] + '+' + args[1] + '+' + args[3] + '+' + args[4] + '+' + args[6] + '+' + args[0] + '+' + writtenAt;
}

} // namespace doorlock::simrules

// The simulated card encoder: the three functions of the encoder library, working on a
// state directory instead of a device, so the program and its tests can run without one.
//
// State directory: $CARDWR_SIM_DIR, else "cardwr-sim" in the current directory.
//   calls.log  one line per call, written when it returns:
//              start ms <TAB> end ms <TAB> function <TAB> arguments... <TAB> =result
//   results    optional; a first line holding an integer is taken off and returned instead
//              of doing the call
//   card       the card lying on the encoder, one line of seven "+"-separated fields
//   lock       the file locked while a call runs, so several processes take turns
//
// Results: 1 done, -2 no card on the encoder, -3 port cannot be opened, -4 an argument the
// encoder does not accept, -5 the state directory or R_card.txt cannot be used.
#include "driver/CardWRUnit.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The descriptor helpers are compiled into this library rather than linked: it is built from
// this one file, and its hidden visibility keeps the copy private to it.
#include "platform/PosixUnit.cpp"

#define CARDWR_EXPORT extern "C" __attribute__((visibility("default")))

namespace doorlock {
namespace {

namespace fs = std::filesystem;

constexpr int Done = 1;
constexpr int NoCard = -2;
constexpr int PortNotOpened = -3;
constexpr int BadArgument = -4;
constexpr int StateUnavailable = -5;

// Threads of one process take turns here; processes take turns on the lock file.
std::mutex processLock;

class SystemError : public std::runtime_error {
public:
    explicit SystemError(const std::string& what) : std::runtime_error(what + ": " + std::strerror(errno)) {}
};

long long MillisecondsSinceEpoch()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Arg(const char* text)
{
    return text ? text : "";
}

fs::path StateDirectory()
{
    const char* dir = std::getenv("CARDWR_SIM_DIR");
    return dir && *dir ? fs::path(dir) : fs::path("cardwr-sim");
}

// Optional sign and decimal digits with blanks around, within int.
std::optional<int> ParseInteger(const std::string& text)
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

// Read at every call, so a test or a bench can change it between calls.
int DelayMilliseconds()
{
    const char* text = std::getenv("CARDWR_SIM_DELAY_MS");
    if (!text)
        return 0;
    const std::optional<int> value = ParseInteger(text);
    return value && *value > 0 ? *value : 0;
}

// Holds an exclusive lock on the file for as long as it lives; closing the descriptor
// releases it.
class FileLock {
public:
    explicit FileLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (!fd_)
            throw SystemError("cannot open " + file.string());
        while (::flock(fd_.get(), LOCK_EX) != 0)
            if (errno != EINTR)
                throw SystemError("cannot lock " + file.string());
    }

private:
    TOwnedFd fd_;
};

void WriteOrThrow(const TOwnedFd& fd, const std::string& bytes, const fs::path& file)
{
    if (!WriteAll(fd.get(), bytes))
        throw SystemError("cannot write " + file.string());
}

// The whole file, or nothing when it does not exist.
std::optional<std::string> ReadWholeFile(const fs::path& file)
{
    const TOwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return std::nullopt;
        throw SystemError("cannot open " + file.string());
    }
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError("cannot read " + file.string());
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

void WriteWholeFile(const fs::path& file, const std::string& bytes, int extraFlags)
{
    const TOwnedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extraFlags, 0644));
    if (!fd)
        throw SystemError("cannot open " + file.string());
    WriteOrThrow(fd, bytes, file);
}

// Written in place and then cut to length, under the simulator's lock. A rename or a
// truncation to zero over an existing file makes ext4 flush the data at once, which would cost
// every call milliseconds that a real encoder's card file never costs the program.
void ReplaceFile(const fs::path& file, const std::string& bytes)
{
    const TOwnedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd)
        throw SystemError("cannot open " + file.string());
    WriteOrThrow(fd, bytes, file);
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        throw SystemError("cannot write " + file.string());
}

std::string FirstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::optional<int> TakeInjectedResult(const fs::path& dir)
{
    const fs::path file = dir / "results";
    const std::optional<std::string> content = ReadWholeFile(file);
    if (!content)
        return std::nullopt;
    const std::optional<int> result = ParseInteger(FirstLine(*content));
    if (result) {
        const size_t lineEnd = content->find('\n');
        ReplaceFile(file, lineEnd == std::string::npos ? std::string() : content->substr(lineEnd + 1));
    }
    return result;
}

// Keeps one call on one line of calls.log whatever bytes an argument holds.
std::string Escaped(const std::string& arg)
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

void AppendCallLine(const fs::path& dir, long long start, const char* function, const std::vector<std::string>& args,
                    int result)
{
    std::string line = std::to_string(start) + '\t' + std::to_string(MillisecondsSinceEpoch()) + '\t' + function;
    for (const std::string& arg : args)
        line += '\t' + Escaped(arg);
    line += "\t=" + std::to_string(result) + '\n';
    // One write to a file opened for appending: the line stays whole.
    WriteWholeFile(dir / "calls.log", line, O_APPEND);
}

bool IsEncoderPort(const std::string& port)
{
    return port.size() == 1 && port[0] >= '1' && port[0] <= '6';
}

bool IsDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

int DigitsValue(const std::string& text, size_t pos, size_t count)
{
    return std::stoi(text.substr(pos, count));
}

// "yyyymmddhhnn" naming a date and minute that exist.
bool IsTimeStamp(const std::string& text)
{
    if (text.size() != 12 || !IsDigits(text))
        return false;
    const int year = DigitsValue(text, 0, 4), month = DigitsValue(text, 4, 2), day = DigitsValue(text, 6, 2);
    const int hour = DigitsValue(text, 8, 2), minute = DigitsValue(text, 10, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59)
        return false;
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= lengths[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool IsPositiveCounter(const std::string& text)
{
    return IsDigits(text) && text.find_first_not_of('0') != std::string::npos;
}

std::string LocalTimeText()
{
    // The same clock as the call's start and end times in calls.log: time() reads a coarser
    // clock that can still show the previous second after the call has started.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Runs one call: waits its turn, takes the encoder's time, answers an injected result or
// does the work, and logs the call as it returns. Nothing is thrown across the C boundary.
template <typename Work>
int RunCall(const char* function, const std::vector<std::string>& args, Work work)
{
    const long long start = MillisecondsSinceEpoch();
    try {
        std::lock_guard<std::mutex> threads(processLock);
        const fs::path dir = StateDirectory();
        fs::create_directories(dir);
        FileLock processes(dir / "lock");
        int result = StateUnavailable;
        try {
            const int delay = DelayMilliseconds();
            if (delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            const std::optional<int> injected = TakeInjectedResult(dir);
            result = injected ? *injected : IsEncoderPort(args[0]) ? work(dir) : PortNotOpened;
        } catch (const std::exception&) {
            result = StateUnavailable;
        }
        AppendCallLine(dir, start, function, args, result);
        return result;
    } catch (const std::exception&) {
        return StateUnavailable;
    }
}

} // namespace
} // namespace doorlock

using namespace doorlock; // the exported functions below are C entry points

CARDWR_EXPORT int W03_Card(const char* port, const char* counter, const char* roomNo, const char* start,
                           const char* end, const char* systemCode, const char* newCardFlag)
{
    const std::vector<std::string> args{Arg(port), Arg(counter),    Arg(roomNo),     Arg(start),
                                        Arg(end),  Arg(systemCode), Arg(newCardFlag)};
    return RunCall("W03_Card", args, [&args](const fs::path& dir) {
        const std::string& flag = args[6];
        if (!IsPositiveCounter(args[1]) || !IsTimeStamp(args[3]) || !IsTimeStamp(args[4]) || args[5].size() != 4 ||
            (flag != "0" && flag != "1"))
            return BadArgument;
        const std::string card = args[2] + '+' + args[1] + '+' + args[3] + '+' + args[4] + '+' + flag + '+' + args[0] +
                                 '+' + LocalTimeText();
        ReplaceFile(dir / "card", card + '\n');
        return Done;
    });
}

CARDWR_EXPORT int R03_Card(const char* port)
{
    return RunCall("R03_Card", {Arg(port)}, [](const fs::path& dir) {
        const std::optional<std::string> card = ReadWholeFile(dir / "card");
        if (!card)
            return NoCard;
        // The card data file belongs to the caller's current directory, not to the encoder.
        ReplaceFile("R_card.txt", FirstLine(*card) + "\r\n");
        return Done;
    });
}

CARDWR_EXPORT int L03_Card(const char* port)
{
    return RunCall("L03_Card", {Arg(port)},
                   [](const fs::path& dir) { return fs::remove(dir / "card") ? Done : NoCard; });
}

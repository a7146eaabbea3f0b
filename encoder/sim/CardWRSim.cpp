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
#include "encoder/sim/CardWRSimRules.h"
#include "encoder/CardWRUnit.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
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

using namespace simrules;

class SystemError : public std::runtime_error {
public:
    explicit SystemError(const std::string& what) : std::runtime_error(what + ": " + std::strerror(errno)) {}
};

long long MillisecondsSinceEpoch()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

fs::path StateDirectory()
{
    const char* dir = std::getenv("CARDWR_SIM_DIR");
    return dir && *dir ? fs::path(dir) : fs::path("cardwr-sim");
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

std::optional<int> TakeInjectedResult(const fs::path& dir)
{
    const fs::path file = dir / "results";
    const std::optional<std::string> content = ReadWholeFile(file);
    if (!content)
        return std::nullopt;
    const auto injected = InjectedResult(*content);
    if (!injected)
        return std::nullopt;
    ReplaceFile(file, injected->second);
    return injected->first;
}

void AppendCallLine(const fs::path& dir, long long start, const char* function, const std::vector<std::string>& args,
                    int result)
{
    // One write to a file opened for appending: the line stays whole.
    WriteWholeFile(dir / "calls.log", CallLine(start, MillisecondsSinceEpoch(), function, args, result), O_APPEND);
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
        const fs::path dir = StateDirectory();
        fs::create_directories(dir);
        // Calls take turns on the lock file: each call opens it anew, and a lock held through
        // one open file keeps out every other, whether another thread's or process's.
        FileLock turn(dir / "lock");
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

// The simulator's mark: no lock maker's library has it, so a program can find out that the
// library it loaded cuts no card and say so. It is no part of the encoder interface.
CARDWR_EXPORT const char CardWR_Simulated[] = "simulated encoder, no card is cut";

CARDWR_EXPORT int W03_Card(const char* port, const char* counter, const char* roomNo, const char* start,
                           const char* end, const char* systemCode, const char* newCardFlag)
{
    const std::vector<std::string> args{Arg(port), Arg(counter),    Arg(roomNo),     Arg(start),
                                        Arg(end),  Arg(systemCode), Arg(newCardFlag)};
    return RunCall("W03_Card", args, [&args](const fs::path& dir) {
        if (!IsValidCard(args))
            return BadArgument;
        ReplaceFile(dir / "card", CardLine(args, LocalTimeText()) + '\n');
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

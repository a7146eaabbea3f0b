// A Windows build of the simulated encoder, standing in for the lock maker's DLL in the
// tests: the same rules, state directory, files, calls log and injected results as
// libCardWR.so (cardwr_sim/CardWRSimRules.h), exported with the standard calling convention.
// Built with mingw-w64 in several variants, chosen by one macro:
//   TEST_DLL_STDOUT   prints to standard output at every call, as some DLLs do
//   TEST_DLL_CRASH    every call writes through a null pointer
//   TEST_DLL_HANG     every call sleeps for ever
//   TEST_DLL_MISSING  L03_Card is not exported
//   TEST_DLL_COM      W03_Card also sends the card's line to the encoder's COM port
// The bridge makes one call at a time, so the state needs no lock here.
#include "encoder/sim/CardWRSimRules.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace doorlock {
namespace {

using namespace simrules;
namespace fs = std::filesystem;

long long MillisecondsSinceEpoch()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// $CARDWR_SIM_DIR is a Linux path, which Wine shows on drive Z:.
fs::path StateDirectory()
{
    const char* dir = std::getenv("CARDWR_SIM_DIR");
    if (!dir || !*dir)
        return "cardwr-sim";
    return dir[0] == '/' ? fs::path(std::string("Z:") + dir) : fs::path(dir);
}

std::optional<std::string> ReadWholeFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteWholeFile(const fs::path& file, const std::string& bytes, std::ios::openmode mode = std::ios::trunc)
{
    std::ofstream out(file, std::ios::binary | mode);
    out << bytes;
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
}

std::string LocalTimeText()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    return text;
}

#ifdef TEST_DLL_COM
// The encoder behind COMn gets the card's line, as a real encoder gets its card data.
void SendToPort(const std::string& port, const std::string& line)
{
    const std::string name = "\\\\.\\COM" + port;
    const HANDLE device =
        CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + name);
    DWORD written = 0;
    const BOOL ok = WriteFile(device, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(device);
    if (!ok || written != line.size())
        throw std::runtime_error("cannot write " + name);
}
#endif

template <typename Work>
int RunCall(const char* function, const std::vector<std::string>& args, Work work)
{
#ifdef TEST_DLL_STDOUT
    for (int i = 0; i < 3; ++i)
        std::printf("%s: the encoder says hello on standard output, line %d\n", function, i);
    std::fflush(stdout);
#endif
#ifdef TEST_DLL_CRASH
    *static_cast<volatile int*>(nullptr) = 1;
#endif
#ifdef TEST_DLL_HANG
    Sleep(INFINITE);
#endif
    const long long start = MillisecondsSinceEpoch();
    try {
        const fs::path dir = StateDirectory();
        fs::create_directories(dir);
        int result = StateUnavailable;
        try {
            const int delay = DelayMilliseconds();
            if (delay > 0)
                Sleep(static_cast<DWORD>(delay));
            std::optional<int> injected;
            if (const std::optional<std::string> results = ReadWholeFile(dir / "results")) {
                if (const auto taken = InjectedResult(*results)) {
                    WriteWholeFile(dir / "results", taken->second);
                    injected = taken->first;
                }
            }
            result = injected ? *injected : IsEncoderPort(args[0]) ? work(dir) : PortNotOpened;
        } catch (const std::exception&) {
            result = StateUnavailable;
        }
        WriteWholeFile(dir / "calls.log", CallLine(start, MillisecondsSinceEpoch(), function, args, result),
                       std::ios::app);
        return result;
    } catch (const std::exception&) {
        return StateUnavailable;
    }
}

} // namespace
} // namespace doorlock

using namespace doorlock; // the exported functions below are the DLL's entry points

extern "C" int __stdcall W03_Card(const char* port, const char* counter, const char* roomNo, const char* start,
                                  const char* end, const char* systemCode, const char* newCardFlag)
{
    const std::vector<std::string> args{Arg(port), Arg(counter),    Arg(roomNo),     Arg(start),
                                        Arg(end),  Arg(systemCode), Arg(newCardFlag)};
    return RunCall("W03_Card", args, [&args](const fs::path& dir) {
        if (!IsValidCard(args))
            return BadArgument;
        const std::string card = CardLine(args, LocalTimeText());
#ifdef TEST_DLL_COM
        SendToPort(args[0], card + "\r\n");
#endif
        WriteWholeFile(dir / "card", card + '\n');
        return Done;
    });
}

extern "C" int __stdcall R03_Card(const char* port)
{
    return RunCall("R03_Card", {Arg(port)}, [](const fs::path& dir) {
        const std::optional<std::string> card = ReadWholeFile(dir / "card");
        if (!card)
            return NoCard;
        // Into the current directory, which the bridge has set to the caller's.
        WriteWholeFile("R_card.txt", FirstLine(*card) + "\r\n");
        return Done;
    });
}

#ifndef TEST_DLL_MISSING
extern "C" int __stdcall L03_Card(const char* port)
{
    return RunCall("L03_Card", {Arg(port)},
                   [](const fs::path& dir) { return fs::remove(dir / "card") ? Done : NoCard; });
}
#endif

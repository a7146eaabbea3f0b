#pragma once
// The program run from a copy of its folder with settings and limits of the test's choosing,
// the figures of its process read from /proc, and requests with a bounded wait.
#include "tests/support/SystemTestSupport.h"

#include <chrono>
#include <string>

namespace doorlock {

// Writes Option.ini (both database switches on, the given extra [SysOption] lines, each
// ending with CR LF) and starts the program on the port with at most maxFiles descriptors
// (0: the test's own limit) and the simulated encoder taking delayMs per call. Returns once
// the port accepts; throws with the program's output otherwise.
void StartProgram(const TProgramFolder& folder, TChildProcess& program, int port, const std::string& sysOptionLines,
                  int maxFiles, int delayMs = 0);

// User plus system CPU time of the process, in clock ticks.
long ProcessCpuTicks(pid_t pid);
// Descriptors the process holds open (-1 when /proc cannot tell).
int OpenDescriptors(pid_t pid);
// Threads of the process (-1 when /proc cannot tell).
int ThreadCount(pid_t pid);

// One request to 127.0.0.1:port over a fresh connection: the bytes and a zero byte, then
// everything until the server closes. Empty when connecting, sending or the reply takes
// longer than limit in all.
std::string ExchangeWithin(int port, const std::string& request, std::chrono::milliseconds limit);

// Sets the soft limit of open descriptors of this process to at least wanted (up to the hard
// limit); returns the soft limit in force afterwards.
long RaiseDescriptorLimit(long wanted);

// A small disk of the test's own: a tmpfs of the given size mounted (as root) on a fresh
// temporary directory, unmounted and the directory removed at destruction, also when the
// test fails. Fill takes every free block with one filler file, Free removes it again.
class TSmallDisk {
public:
    explicit TSmallDisk(size_t bytes);
    ~TSmallDisk();
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;

    // Empty when the disk is mounted; otherwise why the mount was refused.
    const std::string& Refused() const { return refused; }
    // The mount point, ending with "/".
    std::string Dir() const { return mountPoint.Dir(); }
    // Writes the filler until the disk refuses more; returns the filler's size. Throws when
    // the disk refuses for any reason other than being full.
    size_t Fill();
    // Removes the filler.
    void Free();
    // Blocks left free, in bytes (statvfs); -1 when it cannot tell.
    long long FreeBytes() const;

private:
    TempDir mountPoint;
    std::string refused;
    bool mounted = false;
};

// Starts the program as StartProgram does (both database switches on), but with its
// Option.ini, log and Client.db in dataDir (--data-dir): Option.ini is written there and the
// folder's fresh Client.db copied there. The program itself, the encoder library, the
// simulated encoder's state and the current directory stay in the folder.
void StartProgramOnDataDir(const TProgramFolder& folder, TChildProcess& program, int port, const std::string& dataDir);

} // namespace doorlock

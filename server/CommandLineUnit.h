#pragma once
// The command lines of the window program and of the daemon: where the files live and, for the
// window program, whether it runs as a service. Read before anything is written, so that a
// wrong command line leaves no trace.
#include <optional>
#include <string>

namespace doorlock {

// Which program reads the command line: its name, its help text and whether --service exists.
enum class TProgramKind {
    Window, // VardaneKX3Doorlock
    Daemon, // vardane-kx3-doorlockd, always a service
};

struct TCommandLine {
    enum class TAction {
        Run,     // start the program
        Help,    // print Text on standard output, exit 0
        Version, // the same
        Error,   // print Text (one line) on standard error, exit 2
    };
    TAction Action = TAction::Run;
    // The folder of Option.ini, the logs and Client.db as given; empty: the program's own.
    std::string DataDirectory;
    bool Service = false;
    std::string Text;
};

// environmentDataDir: the value of DOORLOCK_DATA_DIR, null when unset (empty counts as unset);
// the option wins over it. A data directory that is not an existing directory is an error.
// Options: --data-dir DIR (or --data-dir=DIR), -h/--help, --version, and for the window
// program --service. Anything else, Qt's own options included, is an error.
TCommandLine ParseCommandLine(int argc, const char* const* argv, const char* environmentDataDir,
                              TProgramKind kind = TProgramKind::Window);

// What a program does with a command line that is no Run: help and version on standard
// output (exit code 0), an error as one line on standard error (2). Nothing for Run.
std::optional<int> AnswerCommandLine(const TCommandLine& commandLine);

// The program's name as its messages give it.
const char* ProgramName(TProgramKind kind);

} // namespace doorlock

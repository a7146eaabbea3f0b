#pragma once
// The program's command line: where its files live and whether it runs as a service. Read
// before anything is written, so that a wrong command line leaves no trace.
#include <string>

namespace doorlock {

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
// the option wins over it.
// A data directory that is not an existing directory is an error.
TCommandLine ParseCommandLine(int argc, const char* const* argv, const char* environmentDataDir);

} // namespace doorlock

/*
 * Turns the arguments into one TCommandLine and carries out the outcomes that end the program
 * early. ParseCommandLine scans the whole command line before it picks a result, and prints
 * nothing itself; a wrong argument ends the scan at once with an Error result. AnswerCommandLine
 * then prints the text of that result and gives the exit code, or gives nothing for Run, so that
 * the caller goes on to start the program.
 */
#include "server/CommandLineUnit.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#ifndef DOORLOCK_VERSION
#error "DOORLOCK_VERSION must be defined by the build"
#endif

namespace doorlock {

namespace {

const char* const WindowHelpText =
    "Usage: VardaneKX3Doorlock [--service] [--data-dir DIR]\n"
    "The door-lock interface server: answers the hotel system's card requests on the port set\n"
    "in Option.ini.\n"
    "\n"
    "  --data-dir DIR  the folder of Option.ini, the log files and Client.db (default: the\n"
    "                  environment's DOORLOCK_DATA_DIR, else the program's own folder)\n"
    "  --service       run as a system service: no window, no prompt, exit status 1 when the\n"
    "                  listener cannot start, one log file per calendar day\n"
    "  -h, --help      print this text and exit\n"
    "  --version       print the version and exit\n";

const char* const DaemonHelpText =
    "Usage: vardane-kx3-doorlockd [--data-dir DIR]\n"
    "The door-lock interface server without a window, for the service manager: answers the\n"
    "hotel system's card requests on the port set in Option.ini; exit status 1 when the\n"
    "listener cannot start; one log file per calendar day. SIGTERM or SIGINT stop it.\n"
    "\n"
    "  --data-dir DIR  the folder of Option.ini, the log files and Client.db (default: the\n"
    "                  environment's DOORLOCK_DATA_DIR, else the program's own folder)\n"
    "  -h, --help      print this text and exit\n"
    "  --version       print the version and exit\n";

TCommandLine Failure(TProgramKind kind, const std::string& message)
{
    TCommandLine result;
    result.Action = TCommandLine::TAction::Error;
    result.Text = std::string(ProgramName(kind)) + ": " + message;
    return result;
}

} // namespace

std::optional<int> AnswerCommandLine(const TCommandLine& commandLine)
{
    switch (commandLine.Action) {
    case TCommandLine::TAction::Help:
    case TCommandLine::TAction::Version: std::fputs(commandLine.Text.c_str(), stdout); return 0;
    // The line end is added here because Failure leaves it out, while the help and version texts
    // bring their own.
    case TCommandLine::TAction::Error: std::fprintf(stderr, "%s\n", commandLine.Text.c_str()); return 2;
    case TCommandLine::TAction::Run: break;
    }
    return std::nullopt;
}

const char* ProgramName(TProgramKind kind)
{
    return kind == TProgramKind::Daemon ? "vardane-kx3-doorlockd" : "VardaneKX3Doorlock";
}

TCommandLine ParseCommandLine(int argc, const char* const* argv, const char* environmentDataDir, TProgramKind kind)
{
    bool help = false, version = false, service = false;
    std::optional<std::string> dataDir;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Only noted here, so a later mistake still counts: "--help --bogus" is an error, not a
        // help request.
        if (argument == "-h" || argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            // For the daemon this test fails and the option falls through to "unknown option".
            version = true;
        } else if (argument == "--service" && kind == TProgramKind::Window) {
            service = true;
        } else if (argument == "--data-dir") {
            if (i + 1 >= argc)
                return Failure(kind, "missing value after '--data-dir'");
            // The next argument is taken whatever it looks like: "--data-dir --version" names a
            // folder "--version". When the option is repeated, the last one wins.
            dataDir = argv[++i];
        } else if (argument.rfind("--data-dir=", 0) == 0) {
            dataDir = argument.substr(std::string("--data-dir=").size());
        } else if (!argument.empty() && argument[0] == '-') {
            return Failure(kind, "unknown option '" + argument + "'");
        } else {
            return Failure(kind, "unexpected argument '" + argument + "'");
        }
    }

    TCommandLine result;
    // Help goes before version when both are given, and both go before the folder check, so they
    // work even with a data directory that does not exist.
    if (help) {
        result.Action = TCommandLine::TAction::Help;
        result.Text = kind == TProgramKind::Daemon ? DaemonHelpText : WindowHelpText;
        return result;
    }
    if (version) {
        result.Action = TCommandLine::TAction::Version;
        result.Text = std::string(ProgramName(kind)) + " " + DOORLOCK_VERSION + "\n";
        return result;
    }
    result.Service = service || kind == TProgramKind::Daemon;
    if (dataDir)
        result.DataDirectory = *dataDir;
    else if (environmentDataDir && *environmentDataDir)
        result.DataDirectory = environmentDataDir;
    // An empty folder with dataDir set comes from "--data-dir=" or an empty argument. It is
    // refused here, as it would otherwise pass for the program's own folder.
    if (!result.DataDirectory.empty() || dataDir) {
        std::error_code error;
        // With the error code argument, a folder that cannot be looked up gives false instead of
        // an exception.
        if (result.DataDirectory.empty() || !std::filesystem::is_directory(result.DataDirectory, error))
            return Failure(kind, "data directory '" + result.DataDirectory + "' does not exist");
    }
    return result;
}

} // namespace doorlock

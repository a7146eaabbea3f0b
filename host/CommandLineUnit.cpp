/*
 * Turns the program's arguments and the environment's data folder into one TCommandLine, without
 * printing or exiting itself. ParseCommandLine checks in a fixed order: syntax, stray arguments,
 * help, version, then the data folder. The first check that settles the outcome returns, and a
 * failure leaves through Failure with its text ready for the caller to print.
 */
#include "host/CommandLineUnit.h"

#include <QCommandLineParser>
#include <QStringList>

#include <filesystem>
#include <system_error>

#ifndef DOORLOCK_VERSION
#error "DOORLOCK_VERSION must be defined by the build"
#endif

namespace doorlock {

namespace {

constexpr const char* ProgramName = "VardaneKX3Doorlock";

const char* const HelpText =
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

// The text carries no line end, unlike the help and version texts.
TCommandLine Failure(const std::string& message)
{
    TCommandLine result;
    result.Action = TCommandLine::TAction::Error;
    result.Text = std::string(ProgramName) + ": " + message;
    return result;
}

} // namespace

TCommandLine ParseCommandLine(int argc, const char* const* argv, const char* environmentDataDir)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // The parser takes the first entry as the program's name, so a call with argc 0 gets one put
    // in.
    if (arguments.isEmpty())
        arguments << QString::fromLatin1(ProgramName);

    QCommandLineParser parser;
    // The value name DIR is what makes this option take a value; the others are plain switches.
    const QCommandLineOption dataDirOption(QStringLiteral("data-dir"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption serviceOption(QStringLiteral("service"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringLiteral("version"));
    parser.addOptions({dataDirOption, serviceOption, helpOption, versionOption});
    // parse() reports an error by returning false, where process() would print it and end the
    // program.
    if (!parser.parse(arguments))
        return Failure(parser.errorText().toStdString());
    if (!parser.positionalArguments().isEmpty())
        return Failure("unexpected argument '" + parser.positionalArguments().first().toStdString() + "'");

    TCommandLine result;
    // Help wins over version, and both come before the folder check: --help with a missing
    // --data-dir still prints the help, but --help with a stray argument has already failed above.
    if (parser.isSet(helpOption)) {
        result.Action = TCommandLine::TAction::Help;
        result.Text = HelpText;
        return result;
    }
    if (parser.isSet(versionOption)) {
        result.Action = TCommandLine::TAction::Version;
        result.Text = std::string(ProgramName) + " " + DOORLOCK_VERSION + "\n";
        return result;
    }
    result.Service = parser.isSet(serviceOption);
    if (parser.isSet(dataDirOption))
        result.DataDirectory = parser.value(dataDirOption).toLocal8Bit().toStdString();
    else if (environmentDataDir && *environmentDataDir)
        result.DataDirectory = environmentDataDir;
    // An empty --data-dir= is an error and does not fall back to the environment. With neither
    // source set the check is skipped and DataDirectory stays empty.
    if (!result.DataDirectory.empty() || parser.isSet(dataDirOption)) {
        // With an error code is_directory does not throw; a path that cannot be examined counts as
        // not existing.
        std::error_code error;
        if (result.DataDirectory.empty() || !std::filesystem::is_directory(result.DataDirectory, error))
            return Failure("data directory '" + result.DataDirectory + "' does not exist");
    }
    return result;
}

} // namespace doorlock

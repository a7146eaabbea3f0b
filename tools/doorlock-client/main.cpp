// doorlock-client: sends one request to the door-lock server and prints its reply.
#include "protocols/xml/DoorlockClientUnit.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <vector>

namespace doorlock {
namespace {

// Runs one request from command line to exit status. Parse sorts the arguments into a
// TCommandLine, BuildRequest checks them against the chosen command and returns the request bytes,
// and main hands those bytes to Exchange, then reads, prints and grades the answer. Bad arguments
// surface as EUsage before any connection is attempted, so a mistyped command never reaches the
// server.
const char* const Usage = R"(Usage: doorlock-client [--host HOST] [--port PORT] [--timeout SECONDS] COMMAND [OPTIONS]

Sends one request to the door-lock server and prints the reply's fields, one
"Name: value" line each (RequestID, ResultCode, ResultMessage, CardNo), or "no reply".

Commands:
  issue   issue a guest card
            --room ROOM              room number (required)
            --check-in "DATE TIME"   e.g. "2024-03-05 14:30" (required)
            --check-out "DATE TIME"  e.g. "2024-03-07 12:00" (required)
            --building CODE          building code (default empty)
            --floor CODE             floor code (default empty)
            --guest NAME             guest name (default empty)
            --register-id ID         registration identifier of the stay (default empty)
            --copy                   a copy card for the stay (default: a new card)
  read    read the card on the encoder
  erase   erase the card on the encoder
  raw [FILE]  send FILE (standard input when absent or "-") as the request bytes

Options:
  --host HOST        server address (default 127.0.0.1)
  --port PORT        server port (default 8886)
  --timeout SECONDS  give up waiting for the reply after this long (default 60)
  --help             show this text

The request is sent as UTF-8 followed by one zero byte; the reply is read up to its
zero byte, or until the server closes the connection.

Exit status: 0 result code 200, 1 any other result code (the server sends 500),
2 no reply, 3 cannot connect, 4 bad command line.
)";

// Carries a bad command line from Parse, Value or BuildRequest to main, which prints the message
// and returns ExitUsage.
class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The initial values stand unless Parse finds the matching option. Values is keyed by the name
// with its dashes, as in "--room", and a repeated option keeps its last value.
struct TCommandLine {
    std::string Host = "127.0.0.1";
    std::string Port = "8886";
    int TimeoutSeconds = 60;
    std::string Command;
    std::vector<std::string> Positional;
    std::map<std::string, std::string> Values; // options of the command
    bool Copy = false;
    bool Help = false;
};

TCommandLine Parse(int argc, char** argv)
{
    // Anything longer than "--" that starts with it and is neither listed here nor a flag handled
    // in the loop is rejected. Whether an option suits the command is left to BuildRequest, so a
    // new one must go into its table too.
    static const std::vector<std::string> withValue = {"--host",     "--port",       "--timeout",  "--room",
                                                       "--check-in", "--check-out",  "--building", "--floor",
                                                       "--guest",    "--register-id"};
    TCommandLine line;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            line.Help = true;
            continue;
        }
        if (arg == "--copy") {
            line.Copy = true;
            continue;
        }
        // The length test lets a bare "--" through as an ordinary argument. A lone "-" also falls
        // through, which is how raw receives it as a file name.
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string value;
            // Splits at the first equals sign: "--guest=a=b" gives option "--guest" and value
            // "a=b". The value is copied out before resize cuts it off.
            const size_t eq = arg.find('=');
            const bool valueInline = eq != std::string::npos;
            if (valueInline) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
            }
            if (std::find(withValue.begin(), withValue.end(), arg) == withValue.end())
                throw EUsage("unknown option " + arg);
            if (!valueInline) {
                if (i + 1 >= argc)
                    throw EUsage(arg + " needs a value");
                // Advancing i here keeps the loop from reading the value again as a command or
                // positional argument.
                value = argv[++i];
            }
            line.Values[arg] = value;
            continue;
        }
        if (line.Command.empty())
            line.Command = arg;
        else
            line.Positional.push_back(arg);
    }
    // These three are copied into their own fields but also stay in Values, so BuildRequest has to
    // skip them in its check.
    if (auto it = line.Values.find("--host"); it != line.Values.end())
        line.Host = it->second;
    if (auto it = line.Values.find("--port"); it != line.Values.end())
        line.Port = it->second;
    if (auto it = line.Values.find("--timeout"); it != line.Values.end()) {
        try {
            line.TimeoutSeconds = std::stoi(it->second);
        } catch (const std::exception&) {
            throw EUsage("--timeout needs a number of seconds");
        }
        // Zero and negative numbers get past stoi, so they need this separate check.
        if (line.TimeoutSeconds <= 0)
            throw EUsage("--timeout needs a number of seconds");
    }
    return line;
}

std::string Value(const TCommandLine& line, const std::string& option, bool required)
{
    const auto it = line.Values.find(option);
    // Presence alone satisfies a required option: "--room=" returns empty text here without an
    // error.
    if (it != line.Values.end())
        return it->second;
    if (required)
        throw EUsage("issue needs " + option);
    return {};
}

std::string ReadAll(std::istream& in)
{
    // Stream buffer iterators skip no whitespace, so spaces and line ends reach the request
    // unchanged.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string BuildRequest(const TCommandLine& line)
{
    static const std::map<std::string, std::vector<std::string>> allowed = {
        {"issue", {"--room", "--check-in", "--check-out", "--building", "--floor", "--guest", "--register-id"}},
        {"read", {}},
        {"erase", {}},
        {"raw", {}}};
    const auto command = allowed.find(line.Command);
    if (command == allowed.end())
        throw EUsage(line.Command.empty() ? "no command given" : "unknown command " + line.Command);
    // The connection options suit every command and bypass the table. For example, "read --room
    // 101" stops with "--room does not belong to read".
    for (const auto& [option, value] : line.Values)
        if (option != "--host" && option != "--port" && option != "--timeout" &&
            std::find(command->second.begin(), command->second.end(), option) == command->second.end())
            throw EUsage(option + " does not belong to " + line.Command);
    if (line.Copy && line.Command != "issue")
        throw EUsage("--copy does not belong to " + line.Command);
    if (line.Positional.size() > (line.Command == "raw" ? 1u : 0u))
        throw EUsage("unexpected argument " + line.Positional.back());

    if (line.Command == "issue") {
        TIssueArguments args;
        args.RegisterId = Value(line, "--register-id", false);
        args.BuildingCode = Value(line, "--building", false);
        args.FloorCode = Value(line, "--floor", false);
        args.RoomNo = Value(line, "--room", true);
        args.GuestName = Value(line, "--guest", false);
        args.CheckIn = Value(line, "--check-in", true);
        args.CheckOut = Value(line, "--check-out", true);
        args.IsCopy = line.Copy;
        // Without this translation the exception would escape main, whose first try block catches
        // only EUsage.
        try {
            return IssueCardRequest(args);
        } catch (const std::invalid_argument& e) {
            throw EUsage(e.what());
        }
    }
    if (line.Command == "read")
        return OperationRequest("ReadCard");
    if (line.Command == "erase")
        return OperationRequest("EraseCard");
    // Only raw gets this far: the other known commands have returned and unknown ones have thrown.
    const std::string file = line.Positional.empty() ? "-" : line.Positional[0];
    if (file == "-")
        return ReadAll(std::cin);
    // Binary mode prevents line-end translation on platforms that do it, so the file's bytes are
    // sent as they are.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw EUsage("cannot read " + file);
    return ReadAll(in);
}

} // namespace
} // namespace doorlock

int main(int argc, char** argv)
{
    using namespace doorlock;
    std::string request;
    TCommandLine line;
    try {
        line = Parse(argc, argv);
        // Checked before BuildRequest so that --help works without a command. An error in Parse
        // still comes first: "--bogus --help" reports the unknown option.
        if (line.Help) {
            std::cout << Usage;
            return 0;
        }
        request = BuildRequest(line);
    } catch (const EUsage& e) {
        std::cerr << "doorlock-client: " << e.what() << "\n(doorlock-client --help shows the usage)\n";
        return ExitUsage;
    }

    std::string received;
    try {
        received = Exchange(line.Host, line.Port, request, line.TimeoutSeconds);
    } catch (const EConnectFailed& e) {
        std::cerr << "doorlock-client: " << e.what() << "\n";
        return ExitCannotConnect;
    }
    const TReply reply = ReadReply(received);
    // A problem does not end the run: it goes to standard error, while FormatReply's text still
    // goes to standard output and ExitCodeFor picks the status.
    if (!reply.Problem.empty())
        std::cerr << "doorlock-client: " << reply.Problem << "\n";
    std::cout << FormatReply(reply);
    return ExitCodeFor(reply);
}

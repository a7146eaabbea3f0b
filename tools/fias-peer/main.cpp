// fias-peer: a property management system's FIAS interface in miniature, for trying the
// door-lock server's key link by hand. It listens, runs the link start with the server when
// it connects, sends each record given on the command line or in a script file, prints
// every record that comes back, and ends the link with LE.
#include "platform/CodePageUnit.h"
#include "protocols/fias/FiasCodePageUnit.h"
#include "tools/fias-peer/FiasPeerUnit.h"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iomanip>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

using namespace doorlock;

namespace {

const char* const Usage =
    "usage: fias-peer [--listen ADDRESS] [--port N] [--connect ADDRESS:PORT] [--code-page NAME]\n"
    "                 [--wait SECONDS] [--give-up SECONDS] [--together] [--script FILE|-] [RECORD...]\n"
    "Listens (default 127.0.0.1, port 0 = a free one), waits for the lock server to connect,\n"
    "runs the link start, sends each RECORD (e.g. 'KR|KC1|KTN|RN0412|WSFO1|GD250316|'),\n"
    "then each line of the script (blank lines and lines starting with # skipped), and\n"
    "prints what arrives. Text is typed and printed in UTF-8 and sent in the code page\n"
    "(default CP936). --connect: connect to a lock server in listen mode instead.\n"
    "--give-up: wait that long for each answer, then go on as the management system does\n"
    "(an answer that comes later is shown as late). --together: send every record at once,\n"
    "then take the answers in the order they come, each with the seconds since the sending.\n"
    "Exit 0 when every record was answered in time, 1 otherwise, 2 bad arguments.\n";

// The settings of one run, with the values used when an option is absent. Records holds the text
// as typed, in UTF-8; it is converted to the wire form only when sent.
struct TArguments {
    std::string Address = "127.0.0.1";
    int Port = 0;
    std::string CodePage = "CP936";
    // Limits the connecting, the link start, each wait for an answer and the wait for the closing
    // LE. Waiting for a server to connect has its own fixed limit in main.
    int WaitSeconds = 15;
    std::string Connect; // ADDRESS:PORT of a lock server in listen mode
    bool GiveUp = false; // go on after WaitSeconds without an answer
    bool Together = false;
    std::vector<std::string> Records;
};

// Appends to records, so scripts and typed records keep the order they have on the command line: a
// record, a script and another record are sent in just that order. Standard input is read to its
// end before any connection is made.
bool ReadScript(const std::string& name, std::vector<std::string>& records)
{
    std::ifstream file;
    std::istream* in = &std::cin;
    if (name != "-") {
        file.open(name);
        if (!file)
            return false;
        in = &file;
    }
    for (std::string line; std::getline(*in, line);) {
        // Done before the test for a blank line; otherwise an empty line of a file with CRLF line
        // ends would be sent as a record holding only "\r".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only a # in the first column makes a comment; after leading spaces it is part of a
        // record.
        if (!line.empty() && line[0] != '#')
            records.push_back(line);
    }
    return true;
}

bool ParseArguments(int argc, char** argv, TArguments& args)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that lacks its value matches none of the branches below and, as it begins with
        // a dash, ends in the last one, which refuses it.
        const bool hasValue = i + 1 < argc;
        if (arg == "--listen" && hasValue)
            args.Address = argv[++i];
        else if (arg == "--port" && hasValue)
            args.Port = std::atoi(argv[++i]);
        else if (arg == "--code-page" && hasValue)
            args.CodePage = argv[++i];
        else if (arg == "--wait" && hasValue)
            args.WaitSeconds = std::atoi(argv[++i]);
        else if (arg == "--give-up" && hasValue) {
            args.WaitSeconds = std::atoi(argv[++i]);
            args.GiveUp = true;
        } else if (arg == "--connect" && hasValue)
            args.Connect = argv[++i];
        else if (arg == "--together")
            args.Together = true;
        else if (arg == "--script" && hasValue) {
            // Read while the arguments are parsed, so an unreadable script stops the program
            // before a socket is opened.
            if (!ReadScript(argv[++i], args.Records)) {
                std::cerr << "fias-peer: cannot read " << argv[i] << "\n";
                return false;
            }
        } else if (arg.size() >= 3 && arg[0] != '-')
            args.Records.push_back(arg);
        else
            return false;
    }
    // Checked once the loop is over, on the values that were given last. atoi gives 0 for text
    // without a number, so "--wait abc" is refused here.
    return args.Port >= 0 && args.Port <= 65535 && args.WaitSeconds > 0;
}

} // namespace

int main(int argc, char** argv)
{
    TArguments args;
    if (!ParseArguments(argc, argv, args)) {
        std::cerr << Usage;
        return 2;
    }
    try {
        TFiasCodePage codePage(args.CodePage);
        // CP936 is the form in the middle: typed text goes from UTF-8 to CP936 and then to the
        // link's code page, and shown takes the same two steps backwards.
        const auto wire = [&codePage](const std::string& utf8) { return codePage.Encode(Utf8ToCp936(utf8)); };
        const auto shown = [&codePage](const std::string& bytes) { return Cp936ToUtf8(codePage.Decode(bytes).Text); };
        const std::chrono::milliseconds wait(args.WaitSeconds * 1000);

        std::unique_ptr<TFiasPeer> made;
        if (args.Connect.empty()) {
            made = std::make_unique<TFiasPeer>(args.Address, args.Port);
            // Prints the port really in use, which differs from args.Port when that is 0. The
            // flush by endl matters when the output is piped: the reader needs the port before
            // Accept blocks.
            std::cout << "listening on " << args.Address << ":" << made->Port() << std::endl;
            if (!made->Accept(std::chrono::minutes(10))) {
                std::cerr << "fias-peer: no connection\n";
                return 1;
            }
        } else {
            const size_t colon = args.Connect.rfind(':');
            made = std::make_unique<TFiasPeer>(TFiasPeer::TConnecting{});
            if (colon == std::string::npos ||
                !made->Connect(args.Connect.substr(0, colon), std::atoi(args.Connect.c_str() + colon + 1), wait)) {
                std::cerr << "fias-peer: cannot connect to " << args.Connect << "\n";
                return 1;
            }
        }
        TFiasPeer& peer = *made;
        std::cout << "connected" << std::endl;
        // Has to come before any record is sent. The result includes the link's LA, so it is empty
        // only on failure.
        const std::vector<std::string> start = peer.Start(wait);
        if (start.empty()) {
            std::cerr << "fias-peer: link start failed\n";
            return 1;
        }
        for (const std::string& record : start)
            std::cout << "<- " << shown(record) << "\n";
        std::cout << "link up" << std::endl;

        // The types that an answer is waited for. Records of other types are sent and forgotten,
        // and have no effect on the exit status.
        const auto isKeyRecord = [](const std::string& record) {
            const std::string type = FiasRecordType(record);
            return type == "KR" || type == "KD" || type == "KZ" || type == "KM";
        };
        int unanswered = 0;
        if (args.Together) {
            // Taken once before the first record, so each time shown counts from the start of the
            // whole batch, not from the sending of the record answered.
            const auto sent = std::chrono::steady_clock::now();
            for (const std::string& record : args.Records) {
                std::cout << "-> " << record << std::endl;
                peer.Send(wire(record));
                unanswered += isKeyRecord(record) ? 1 : 0;
            }
            while (unanswered > 0) {
                // Answers are only counted, not matched to their records: any KA or KZ settles
                // one. The wait begins anew for each, so 3 records with a wait of 15 seconds can
                // take up to 45.
                const std::optional<std::string> answer = peer.ReceiveType({"KA", "KZ"}, wait);
                // One wait that runs out ends the collecting, and all records still open count as
                // unanswered.
                if (!answer)
                    break;
                const std::chrono::duration<double> after = std::chrono::steady_clock::now() - sent;
                std::cout << "<- " << shown(*answer) << "  (" << std::fixed << std::setprecision(2) << after.count()
                          << " s)" << std::endl;
                --unanswered;
            }
            if (unanswered > 0)
                std::cout << "(" << unanswered << " without answer)" << std::endl;
        } else {
            // One record at a time: the next goes out only after an answer or the end of the wait.
            // Late answers are drained first, with a zero wait that takes only what is already
            // there; left in the queue, one would pass for the answer to the record about to be
            // sent.
            for (const std::string& record : args.Records) {
                // Answers that came after the peer gave up on their records.
                while (const std::optional<std::string> late =
                           peer.ReceiveType({"KA", "KZ"}, std::chrono::milliseconds(0)))
                    std::cout << "<- " << shown(*late) << "  (late: the answer to an earlier record)" << std::endl;
                std::cout << "-> " << record << std::endl;
                peer.Send(wire(record));
                if (!isKeyRecord(record))
                    continue;
                // Records of other types that arrive during the wait are dropped by ReceiveType
                // and not printed.
                const std::optional<std::string> answer = peer.ReceiveType({"KA", "KZ"}, wait);
                if (answer) {
                    std::cout << "<- " << shown(*answer) << std::endl;
                } else {
                    // The run goes on to the next record in both cases; GiveUp selects only the
                    // wording.
                    std::cout << (args.GiveUp ? "(gave up after " + std::to_string(args.WaitSeconds) + " s)"
                                              : std::string("(no answer)"))
                              << std::endl;
                    // Not taken back if the answer turns up late, so the exit status stays 1: the
                    // answer did not come in time.
                    ++unanswered;
                }
            }
        }
        // Ends the link in order before the socket closes. The other side's LE is printed if it
        // comes, but its absence does not change the exit status.
        peer.Send("LE|");
        if (const auto end = peer.ReceiveType({"LE"}, wait))
            std::cout << "<- " << shown(*end) << "\n";
        return unanswered == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        // Failures thrown by the peer, such as an address that is not IPv4 or a port that cannot
        // be listened on, end here with status 1; 2 is kept for bad arguments.
        std::cerr << "fias-peer: " << error.what() << "\n";
        return 1;
    }
}

/*
 * Runs one command per call. Parse checks the whole command line before any file is touched;
 * RunKeyApiCommand then settles the data directory, reads the clients from its Option.ini and
 * carries out the verb. That one reading serves the listing and the duplicate check, while removal
 * goes by what the delete call reports. The plain secret lives in a single local string and
 * reaches the output only after its hash has been stored.
 */
#include "tools/doorlock-keyapi/KeyApiClientsUnit.h"

#include "config/KeyApiSettingsUnit.h"
#include "config/SettingsKeysUnit.h"
#include "platform/PasswordHashUnit.h"
#include "platform/ProfileFileUnit.h"
#include "platform/ProgramDirUnit.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace doorlock {

namespace {

const char* const Usage = "usage: doorlock-keyapi [--data-dir DIR] add-client ID\n"
                          "       doorlock-keyapi [--data-dir DIR] remove-client ID\n"
                          "       doorlock-keyapi [--data-dir DIR] list-clients\n";

const char* const Help =
    "Keeps the clients of the key API (OPERA Cloud's door-lock API) in [KeyApiClients] of the\n"
    "data directory's Option.ini: add-client makes a client and its secret, prints the secret\n"
    "once as the last line and stores only its hash; remove-client and list-clients do the rest.\n"
    "The data directory is --data-dir DIR, else DOORLOCK_DATA_DIR, else the program's own folder.\n"
    "The server reads its clients when it starts.\n"
    "Exit status: 0 done, 1 failed (the client exists or is unknown, the file cannot be written),\n"
    "2 bad command line.\n";

// Verb and Id stay empty when Help or Version is set, because Parse returns before it looks at the
// words; Id is also empty for list-clients.
struct TCommand {
    std::string DataDir;
    std::string Verb;
    std::string Id;
    bool Help = false;
    bool Version = false;
};

// Empty when the arguments are good, else what is wrong with them.
std::string Parse(const std::vector<std::string>& args, TCommand& command)
{
    // Words are gathered apart from the options, so options may stand anywhere: "add-client
    // --data-dir /d bob" leaves the words add-client and bob.
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            command.Help = true;
        } else if (arg == "--version") {
            command.Version = true;
        } else if (arg == "--data-dir") {
            // The next argument is the value whatever it looks like: "--data-dir --help" names a
            // directory called --help.
            if (i + 1 >= args.size())
                return "--data-dir needs a value";
            command.DataDir = args[++i];
        } else if (arg.rfind("--data-dir=", 0) == 0) {
            // The prefix is 11 characters long. With nothing after it DataDir stays empty, which
            // counts as not given.
            command.DataDir = arg.substr(11);
        } else if (arg.rfind("-", 0) == 0) {
            return "unknown option: " + arg;
        } else {
            words.push_back(arg);
        }
    }
    // Help and version excuse missing or wrong words, but not a bad option, which has already
    // returned from the loop.
    if (command.Help || command.Version)
        return {};
    if (words.empty())
        return "no command given";
    command.Verb = words[0];
    if (command.Verb == "list-clients")
        return words.size() == 1 ? std::string() : "list-clients takes no argument";
    if (command.Verb != "add-client" && command.Verb != "remove-client")
        return "unknown command: " + command.Verb;
    // The count includes the verb itself, hence 2 for one id.
    if (words.size() != 2)
        return command.Verb + " takes one client id";
    command.Id = words[1];
    if (!IsKeyApiClientId(command.Id))
        return "'" + command.Id + "' is no client id (1 to 64 of A-Z a-z 0-9 . _ - @)";
    return {};
}

} // namespace

int RunKeyApiCommand(const std::vector<std::string>& args, const char* environmentDataDir, std::ostream& out,
                     std::ostream& err)
{
    TCommand command;
    if (const std::string problem = Parse(args, command); !problem.empty()) {
        err << "doorlock-keyapi: " << problem << "\n" << Usage;
        return KeyApiCommandUsageError;
    }
    if (command.Help) {
        out << Usage << "\n" << Help;
        return KeyApiCommandOk;
    }
    if (command.Version) {
        out << "doorlock-keyapi " << DOORLOCK_VERSION << "\n";
        return KeyApiCommandOk;
    }
    // The option wins over the environment, and an empty environment value counts as unset. If
    // both are empty, DataDirectory gets the empty text and falls back by itself.
    std::string chosen = command.DataDir;
    if (chosen.empty() && environmentDataDir && *environmentDataDir)
        chosen = environmentDataDir;
    struct stat folder {};
    // Only a directory that somebody named is checked. A wrong one ends with the usage status, not
    // with the status for a failed command. stat follows links, so a link to a directory passes.
    if (!chosen.empty() && (::stat(chosen.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))) {
        err << "doorlock-keyapi: the data directory " << chosen << " does not exist\n";
        return KeyApiCommandUsageError;
    }
    const std::string file = DataDirectory(chosen) + "Option.ini";
    const std::vector<TKeyApiClient> clients = ReadKeyApiClients(TProfileFile(file));
    // Ids are compared without regard to case: with Bob in the file, add-client bob is refused.
    const auto known = [&](const std::string& id) {
        for (const TKeyApiClient& client : clients)
            if (::strcasecmp(client.Id.c_str(), id.c_str()) == 0)
                return true;
        return false;
    };

    if (command.Verb == "list-clients") {
        for (const TKeyApiClient& client : clients)
            out << client.Id << "\n";
        return KeyApiCommandOk;
    }
    if (command.Verb == "remove-client") {
        // Two separate answers come back: the return value tells whether the file could be
        // written, deleted whether the client was there at all.
        bool deleted = false;
        if (!DeleteProfileString(file, SettingsKeys::KeyApiClients, command.Id, deleted)) {
            err << "doorlock-keyapi: cannot write " << file << ": " << std::strerror(errno) << "\n";
            return KeyApiCommandFailed;
        }
        if (!deleted) {
            err << "doorlock-keyapi: no client " << command.Id << " in " << file << "\n";
            return KeyApiCommandFailed;
        }
        out << "removed client " << command.Id << " from " << file
            << " (the server stops taking it at its next start)\n";
        return KeyApiCommandOk;
    }
    // An existing client is never overwritten, so repeating add-client cannot replace a secret
    // that is in use.
    if (known(command.Id)) {
        err << "doorlock-keyapi: client " << command.Id << " exists already in " << file
            << "; remove-client it first\n";
        return KeyApiCommandFailed;
    }
    // The hash is stored before the secret is shown, so a failed write never hands out a secret
    // that the file does not know. The string is not const because it is wiped on both ways out.
    std::string secret = NewSecretText();
    const std::string hash = HashPassword(secret);
    if (!WriteProfileString(file, SettingsKeys::KeyApiClients, command.Id, hash)) {
        sodium_memzero(secret.data(), secret.size());
        err << "doorlock-keyapi: cannot write " << file << ": " << std::strerror(errno) << "\n";
        return KeyApiCommandFailed;
    }
    out << "added client " << command.Id << " to " << file
        << " (the server takes it at its next start); its secret, shown only now:\n"
        << secret << "\n";
    // Comes after the output, which still needs the text. An ordinary memset just before the
    // string dies could be optimised away; sodium_memzero is not.
    sodium_memzero(secret.data(), secret.size());
    return KeyApiCommandOk;
}

} // namespace doorlock

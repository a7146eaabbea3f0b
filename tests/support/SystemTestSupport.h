#pragma once
// The whole program as a child process: a temporary copy of its folder (the program, the
// encoder library, Option.ini, a Client.db made from the shipped schema, the simulated
// encoder's state), started on a free port of 127.0.0.1 and always reaped; and the card
// database read back with the sqlite3 C API.
#include "tests/support/TestSupport.h"

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace doorlock {

// One child process; the destructor kills it (SIGKILL) when it still runs and reaps it.
class TChildProcess {
public:
    TChildProcess() = default;
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Runs argv[0] in directory dir with the given environment additions (NAME=value, which
    // replace the same names of this process's environment); standard output and error go
    // to the file outputFile. Throws std::runtime_error when it cannot be started.
    void Start(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
               const std::string& outputFile);
    bool Running();
    // Sends the signal (when still running) and reaps the process, waiting at most limit;
    // SIGKILL follows when the limit passes. Returns the wait status, or -1 when there was
    // no process.
    int Stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Reaps the process once it has ended by itself, waiting at most limit; SIGKILL and
    // reaping follow when it has not. Returns the wait status.
    int WaitForExit(std::chrono::milliseconds limit);
    pid_t Pid() const { return pid; }

private:
    pid_t pid = -1;
    int status = -1;
};

// The program's folder: a temporary directory holding copies of VardaneKX3Doorlock and
// libCardWR.so, a fresh Client.db and the simulated encoder's state directory.
class TProgramFolder {
public:
    // Copies the program and creates Client.db from the schema; throws on failure.
    TProgramFolder();

private:
    TempDir temp;

public:
    const std::string Dir; // ends with "/"
    std::string Database() const { return Dir + "Client.db"; }
    std::string EncoderState() const { return Dir + "cardwr-sim"; }
    std::string Output() const { return Dir + "program.out"; }

    // Writes Option.ini for the port with both database switches on, and starts the program
    // there with the simulated encoder taking delayMs per call. Returns once something
    // accepts on the port; throws, with the program's output, when that does not happen.
    void Start(TChildProcess& program, int port, int delayMs) const;
    // How many requests the program has logged as received, over every log file.
    size_t ReceivedRequests() const;
};

// The card database, opened read-write as the program opens it (a crashed writer's WAL is
// recovered on opening).
class TCardDatabase {
public:
    explicit TCardDatabase(const std::string& file);
    // The rows of PRAGMA integrity_check: one row "ok" for a sound database.
    std::vector<std::string> IntegrityCheck() const;
    // Rows of T_IssueCardRecord with this card number and registration identifier.
    int IssueRecords(const std::string& cardNo, const std::string& registerId) const;
    // Rows of T_Room for this room key.
    int Rooms(const std::string& roomKey) const;
    int64_t Count(const std::string& table) const;

private:
    int CountWhere(const std::string& sql, const std::vector<std::string>& values) const;
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close};
};

} // namespace doorlock

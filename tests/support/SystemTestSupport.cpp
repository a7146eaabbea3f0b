/*
 * Runs the built program as a child process in a temporary folder of its own and examines what it
 * leaves behind. TProgramFolder lays out the program, its library and a fresh database, then
 * writes the settings and starts the program through TChildProcess, returning once the port
 * answers. Results are read from outside, by counting marks in the log files and by querying the
 * database over a separate SQLite connection. Failures of set-up, start or SQL are thrown as
 * std::runtime_error.
 */
#include "tests/support/SystemTestSupport.h"

#include "platform/PosixUnit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace doorlock {

namespace {

using std::chrono::steady_clock;

// Without a '=', find gives npos and the whole text counts as the name.
std::string NameOf(const std::string& assignment)
{
    return assignment.substr(0, assignment.find('='));
}

// Stepping reports success as SQLITE_ROW or SQLITE_DONE, so these pass too. With no handle to ask,
// the message comes from the code alone.
void Check(sqlite3* db, int rc, const std::string& what)
{
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

using TStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

TStatement Prepare(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    Check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), sql);
    return TStatement(statement, sqlite3_finalize);
}

} // namespace

// Kills and reaps a child that is still there, so a test that throws leaves no process behind.
TChildProcess::~TChildProcess()
{
    Stop(SIGKILL);
}

void TChildProcess::Start(const std::vector<std::string>& argv, const std::string& dir,
                          const std::vector<std::string>& env, const std::string& outputFile)
{
    // A child that has ended still counts until Running, WaitForExit or Stop has reaped it, since
    // only they reset pid.
    if (pid > 0)
        throw std::runtime_error("a child process is still running");
    // Inherited variables are kept except those that env sets itself: an own "CARDWR_SIM_DIR=..."
    // drops the inherited one, as two entries of one name would leave it open which the child
    // sees.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string assignment = *entry;
        bool replaced = false;
        for (const std::string& own : env)
            replaced = replaced || NameOf(own) == NameOf(assignment);
        if (!replaced)
            environment.push_back(assignment);
    }
    environment.insert(environment.end(), env.begin(), env.end());

    // These arrays point into the strings of argv and environment, so neither may change before
    // posix_spawn returns. Both must end in a null pointer.
    std::vector<char*> args, envp;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string& assignment : environment)
        envp.push_back(const_cast<char*>(assignment.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child: a relative outputFile is resolved inside dir,
    // and stderr is duplicated from stdout only after that has become the file, so both streams
    // share it.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, and pid has no defined value
    // after a failure.
    if (rc != 0) {
        pid = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    status = -1;
}

bool TChildProcess::Running()
{
    if (pid <= 0)
        return false;
    // WNOHANG gives 0 while the child lives and its pid once it has ended. That call also reaps
    // it, so pid is cleared at once: the system may give the number to another process.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
    }
    return true;
}

// Returns the raw wait status, not the exit code: on Linux exit(1) gives 256, and a child killed
// here at the limit gives 9.
int TChildProcess::WaitForExit(std::chrono::milliseconds limit)
{
    const auto deadline = steady_clock::now() + limit;
    while (Running() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    return status;
}

int TChildProcess::Stop(int signal, std::chrono::milliseconds limit)
{
    // Once the child has been reaped, its stored status is returned again and no signal is sent.
    if (pid <= 0)
        return status;
    ::kill(pid, signal);
    return WaitForExit(limit);
}

TProgramFolder::TProgramFolder() : Dir(temp.Dir())
{
    namespace fs = std::filesystem;
    for (const char* file : {"VardaneKX3Doorlock", "libCardWR.so"})
        fs::copy_file(TestBinaryDirectory() + file, Dir + file);
    fs::permissions(Dir + "VardaneKX3Doorlock", fs::perms::owner_all);

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(Database().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands out a handle even when opening fails, so it gets its owner before the
    // result is checked.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    Check(raw, rc, "cannot create " + Database());
    const std::string schema = ReadFileBytes(DOORLOCK_SCHEMA_FILE);
    // Executing an empty text succeeds, so without this test the database would silently have no
    // tables.
    if (schema.empty())
        throw std::runtime_error("cannot read " DOORLOCK_SCHEMA_FILE);
    Check(raw, sqlite3_exec(raw, schema.c_str(), nullptr, nullptr, nullptr), "Client.sql");
}

void TProgramFolder::Start(TChildProcess& program, int port, int delayMs) const
{
    WriteFileBytes(Dir + "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                           "\r\nPassword=x\r\n[DoorlockOption]\r\nLockSystemCode=AB12\r\n"
                                           "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    program.Start({Dir + "VardaneKX3Doorlock"}, Dir,
                  {"QT_QPA_PLATFORM=offscreen", "CARDWR_SIM_DIR=" + EncoderState(),
                   "CARDWR_SIM_DELAY_MS=" + std::to_string(delayMs)},
                  Output());
    // A connection closed before any byte is sent leaves no trace in the program.
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    // Checking the process before the port makes an early exit fail at once, with the program's
    // output, instead of after the full minute.
    while (steady_clock::now() < deadline) {
        if (!program.Running())
            throw std::runtime_error("the program ended at start-up:\n" + ReadFileBytes(Output()));
        if (CanConnectLoopback(port))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the program does not listen on port " + std::to_string(port) + ":\n" +
                             ReadFileBytes(Output()));
}

size_t TProgramFolder::ReceivedRequests() const
{
    // Converted to CP936 because the log is searched as raw bytes.
    static const std::string received = Gbk("收到消息: ");
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Dir)) {
        if (entry.path().extension() != ".LOG")
            continue;
        const std::string log = ReadFileBytes(entry.path().string());
        for (size_t at = log.find(received); at != std::string::npos; at = log.find(received, at + 1))
            ++count;
    }
    return count;
}

TCardDatabase::TCardDatabase(const std::string& file)
{
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error rather than a new, empty database.
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db.reset(raw);
    Check(raw, rc, "cannot open " + file);
    // Lets a query wait up to five seconds for a lock the running program holds before it fails as
    // busy.
    sqlite3_busy_timeout(raw, 5000);
}

// A sound database gives the single row "ok"; otherwise each row describes a problem.
std::vector<std::string> TCardDatabase::IntegrityCheck() const
{
    const TStatement statement = Prepare(db.get(), "PRAGMA integrity_check");
    std::vector<std::string> rows;
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
    Check(db.get(), rc, "PRAGMA integrity_check");
    return rows;
}

// Binds values[0] to ?1, values[1] to ?2 and so on, and reads the first column of the first row.
// The statement must yield a row, as count(*) does even when nothing matches.
int TCardDatabase::CountWhere(const std::string& sql, const std::vector<std::string>& values) const
{
    const TStatement statement = Prepare(db.get(), sql);
    for (size_t i = 0; i < values.size(); ++i)
        Check(db.get(),
              sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT),
              sql);
    Check(db.get(), sqlite3_step(statement.get()), sql);
    return sqlite3_column_int(statement.get(), 0);
}

int TCardDatabase::IssueRecords(const std::string& cardNo, const std::string& registerId) const
{
    return CountWhere("SELECT count(*) FROM T_IssueCardRecord WHERE CardNo = ?1 AND RegisterId = ?2",
                      {cardNo, registerId});
}

int TCardDatabase::Rooms(const std::string& roomKey) const
{
    return CountWhere("SELECT count(*) FROM T_Room WHERE RoomNo = ?1", {roomKey});
}

int64_t TCardDatabase::Count(const std::string& table) const
{
    // A table name cannot be bound as a parameter, so it becomes part of the SQL text and must be
    // a valid identifier.
    return CountWhere("SELECT count(*) FROM " + table, {});
}

} // namespace doorlock

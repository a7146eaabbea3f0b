/*
 * Builds a private PostgreSQL cluster in a temporary directory by running the server's own
 * programs through the shell, and gives tests plain libpq connections to it. The constructor forks
 * the watchdog before anything else is set up, then runs initdb, writes the configuration, starts
 * the server and fills the template databases that CreateDatabase copies. Stop, Backup and Restore
 * let frozen processes run again before they shut the server down, because a process under SIGSTOP
 * cannot act on a shutdown request. A shell command that fails in them is thrown with the text of
 * its log.
 */
#include "tests/support/PgTestCluster.h"

#include "records/RecordStoreUnit.h"
#include "tests/support/TestSupport.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace doorlock {

namespace {

const std::string Bin = "/usr/lib/postgresql/15/bin/";

// The command must redirect its own output to logFile; Run only reads that file back for the
// exception.
void Run(const std::string& command, const std::string& logFile)
{
    const int status = std::system(command.c_str());
    if (status != 0)
        throw std::runtime_error("failed: " + command + "\n" + ReadFileBytes(logFile));
}

std::string AsPostgres(const std::string& command)
{
    // PostgreSQL's server refuses to run as root, while runuser needs root to switch users.
    return "runuser -u postgres -- " + command;
}

} // namespace

TPgTestCluster::TPgTestCluster()
{
    std::string pattern = "/tmp/doorlock-pg-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    Dir = pattern;
    const passwd* postgres = ::getpwnam("postgres");
    // mkdtemp makes a directory that only its owner may enter, so the server could not use it
    // without the change of owner.
    if (!postgres || ::chown(Dir.c_str(), postgres->pw_uid, postgres->pw_gid) != 0)
        throw std::runtime_error("no postgres user to own " + Dir);

    // The watchdog: a shell that waits for this process's end of the pipe to close, then
    // stops the server and removes everything.
    int fds[2];
    // Close-on-exec matters for the write end: a copy left open in the watchdog or in a program
    // the tests start would keep the watchdog from ever seeing the end of the pipe. dup2 gives the
    // shell a read end without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The commands are joined by ";", so the directory is removed even when pg_ctl fails, as it
    // does if setup broke off before a server ran.
    const std::string cleanup = "read x; " + AsPostgres(Bin + "pg_ctl -D " + DataDir() + " -m immediate -w stop") +
                                " >/dev/null 2>&1; rm -rf " + Dir;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::setsid(); // not in the test's process group, so a signal to the group spares it
        ::execl("/bin/sh", "sh", "-c", cleanup.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    WatchdogPipe = fds[1];
    WatchdogPid = pid;

    PortNo = FreeLoopbackPort();
    const std::string log = Dir + "/setup.log";
    Run(AsPostgres(Bin + "initdb -D " + DataDir() + " -U postgres -A trust -E UTF8 --no-locale --no-sync") + " >" +
            log + " 2>&1",
        log);
    // The first matching line decides, so the one for guarded must stand before the general one.
    // Over the Unix socket even guarded needs no password.
    WriteFileBytes(DataDir() + "/pg_hba.conf", "local all all trust\n"
                                               "host all guarded 127.0.0.1/32 scram-sha-256\n"
                                               "host all all 127.0.0.1/32 trust\n");
    // Appended settings win over those initdb wrote, because the last value given for a name
    // counts.
    std::ofstream(DataDir() + "/postgresql.conf", std::ios::app)
        << "listen_addresses = '127.0.0.1'\nport = " << PortNo << "\nunix_socket_directories = '" << Dir
        << "'\nfsync = off\nmax_connections = 60\n";
    Start();
    const std::string setup = Dir + "/setup.sql";
    WriteFileBytes(setup, "CREATE ROLE guarded LOGIN PASSWORD 'secret';\n"
                          "CREATE DATABASE doorlock_template;\n"
                          "CREATE DATABASE doorlock_empty;\n");
    if (Psql("postgres", setup) != 0 || Psql("doorlock_template", DOORLOCK_PG_SCHEMA_FILE) != 0)
        throw std::runtime_error("cannot set up the template database:\n" + ReadFileBytes(Dir + "/psql.out"));
    // Roles belong to the whole cluster but grants to one database; made in the template, they are
    // copied into each database created from it.
    WriteFileBytes(setup, "GRANT ALL ON ALL TABLES IN SCHEMA public TO guarded;\n");
    if (Psql("doorlock_template", setup) != 0)
        throw std::runtime_error("cannot grant:\n" + ReadFileBytes(Dir + "/psql.out"));
}

TPgTestCluster::~TPgTestCluster()
{
    // Closing the pipe sets the watchdog to work; waiting for it leaves nothing behind.
    Thaw();
    if (WatchdogPipe >= 0)
        ::close(WatchdogPipe);
    if (WatchdogPid > 0)
        ::waitpid(WatchdogPid, nullptr, 0);
}

// Connects through the socket directory. ON_ERROR_STOP makes psql stop with a nonzero status at
// the first failing statement. Each run overwrites psql.out, and -1 means that the command did not
// exit normally.
int TPgTestCluster::Psql(const std::string& database, const std::string& file) const
{
    const std::string command = Bin + "psql -X -q -v ON_ERROR_STOP=1 -h " + Dir + " -p " + std::to_string(PortNo) +
                                " -U postgres -d " + database + " -f " + file + " >" + Dir + "/psql.out 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TPgTestCluster::ConnInfo(const std::string& database) const
{
    return "host=127.0.0.1 port=" + std::to_string(PortNo) + " user=postgres dbname=" + database;
}

std::string TPgTestCluster::CreateDatabase(bool withSchema)
{
    const std::string name = "t" + std::to_string(++Databases);
    TPgSide admin(ConnInfo("postgres"));
    // A template can be copied only while no other session is connected to it, so tests should
    // work in the copies.
    admin.Exec("CREATE DATABASE " + name + " TEMPLATE " + (withSchema ? "doorlock_template" : "doorlock_empty"));
    return ConnInfo(name);
}

void TPgTestCluster::Start()
{
    const std::string log = Dir + "/server.log";
    // With -w, pg_ctl returns only when the server accepts connections or 60 seconds have passed,
    // so callers may connect at once.
    Run(AsPostgres(Bin + "pg_ctl -D " + DataDir() + " -l " + log + " -w -t 60 start") + " >>" + Dir +
            "/pg_ctl.out 2>&1",
        log);
}

void TPgTestCluster::Stop()
{
    Thaw();
    Run(AsPostgres(Bin + "pg_ctl -D " + DataDir() + " -m immediate -w stop") + " >>" + Dir + "/pg_ctl.out 2>&1",
        Dir + "/pg_ctl.out");
}

void TPgTestCluster::Backup(const std::string& name)
{
    const std::string out = Dir + "/pg_ctl.out";
    Thaw();
    // A fast stop ends open sessions and writes a checkpoint, so the copied files are complete in
    // themselves.
    Run(AsPostgres(Bin + "pg_ctl -D " + DataDir() + " -m fast -w stop") + " >>" + out + " 2>&1", out);
    // An old copy is removed first, since cp would otherwise put the new one inside it; -a keeps
    // postgres as the owner.
    Run("rm -rf " + Dir + "/" + name + " && cp -a " + DataDir() + " " + Dir + "/" + name + " >>" + out + " 2>&1", out);
    Start();
}

// The backup stays in place and can be restored again. Databases is not set back, so later names
// do not clash with restored ones.
void TPgTestCluster::Restore(const std::string& name)
{
    const std::string out = Dir + "/pg_ctl.out";
    Stop();
    Run("rm -rf " + DataDir() + " && cp -a " + Dir + "/" + name + " " + DataDir() + " >>" + out + " 2>&1", out);
    Start();
}

// Lists the postmaster and its direct children, found by their parent id in /proc; empty when
// there is no readable postmaster.pid.
std::vector<int> TPgTestCluster::ServerPids() const
{
    std::vector<int> pids;
    std::ifstream pidFile(DataDir() + "/postmaster.pid");
    int postmaster = 0;
    if (!(pidFile >> postmaster) || postmaster <= 0)
        return pids;
    pids.push_back(postmaster);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the name may hold blanks, so read after its ")".
        const size_t close = line.rfind(')');
        // A process that ended since the directory was listed leaves an empty line and is skipped
        // here.
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        std::istringstream rest(line.substr(close + 1));
        // For "412 (postgres) S 400 ..." this reads state S and parent 400.
        if (rest >> state >> parent && parent == postmaster)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

void TPgTestCluster::Freeze()
{
    Frozen = ServerPids();
    if (Frozen.empty())
        throw std::runtime_error("no server processes to freeze");
    for (const int pid : Frozen)
        ::kill(pid, SIGSTOP);
}

// Does nothing when no process is frozen, so callers need not check. Clearing the list keeps a
// later call from signalling ids that have passed to other processes.
void TPgTestCluster::Thaw()
{
    for (const int pid : Frozen)
        ::kill(pid, SIGCONT);
    Frozen.clear();
}

TPgSide::TPgSide(const std::string& conninfo) : Connection(PgConnect(conninfo, 30000)) {}

// PQexec accepts several statements in one string and reports the last result, or the first
// failure.
void TPgSide::Exec(const std::string& sql)
{
    const TPgResult result(PQexec(Connection.get(), sql.c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(PgResultMessage(Connection.get(), result.get()) + " in: " + sql);
}

std::vector<std::string> TPgSide::Rows(const std::string& sql, const std::vector<std::string>& params)
{
    std::vector<const char*> values;
    for (const std::string& param : params)
        values.push_back(param.c_str());
    // Takes a single statement, with params as $1, $2 and so on. The server infers their types,
    // and the final 0 asks for results as text.
    const TPgResult result(PQexecParams(Connection.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                                        values.data(), nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
        throw std::runtime_error(PgResultMessage(Connection.get(), result.get()) + " in: " + sql);
    std::vector<std::string> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        std::string text;
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            if (column > 0)
                text += "|";
            // A row of 5, NULL and an empty text becomes "5|null|".
            text += PQgetisnull(result.get(), row, column)
                        ? std::string("null")
                        : std::string(PQgetvalue(result.get(), row, column),
                                      static_cast<size_t>(PQgetlength(result.get(), row, column)));
        }
        rows.push_back(text);
    }
    return rows;
}

int64_t TPgSide::Count(const std::string& sql, const std::vector<std::string>& params)
{
    const auto rows = Rows(sql, params);
    if (rows.size() != 1)
        throw std::runtime_error("not one row: " + sql);
    // Reads the number at the start of the row, so the count must be the first column; a NULL
    // there makes stoll throw.
    return std::stoll(rows[0]);
}

TPgTestCluster& SharedCluster()
{
    // If the constructor throws, the static stays unmade and the next call tries again.
    static TPgTestCluster cluster;
    return cluster;
}

} // namespace doorlock

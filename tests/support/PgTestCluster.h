#pragma once
// A throwaway PostgreSQL server for the tests: a cluster made with initdb in a temporary
// directory as the postgres user, listening on a Unix socket in that directory and on a free
// port of 127.0.0.1, never the machine's own cluster. A watchdog process stops it and removes
// the directory when the test process ends, however it ends.
#include "records/postgres/PgConnectionUnit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace doorlock {

class TPgTestCluster {
public:
    // Makes and starts the cluster, with a template database that holds the shipped schema
    // and a role "guarded" that must give its password ("secret"). Throws with the server's
    // output when that fails.
    TPgTestCluster();
    ~TPgTestCluster();
    TPgTestCluster(const TPgTestCluster&) = delete;
    TPgTestCluster& operator=(const TPgTestCluster&) = delete;

    int Port() const { return PortNo; }
    const std::string& SocketDir() const { return Dir; }

    // A new database with the schema (or empty), and its connection string over TCP.
    std::string CreateDatabase(bool withSchema = true);
    std::string ConnInfo(const std::string& database) const;

    // The server stopped (immediate: like a crash) and started again on the same port.
    void Stop();
    void Start();
    // A copy of the whole cluster as it is now (stopped cleanly for it, then started again),
    // and the cluster replaced by that copy: a restore, or a failover to a standby that was
    // behind. The name is a folder in the cluster's directory.
    void Backup(const std::string& name);
    void Restore(const std::string& name);
    // Every server process frozen with SIGSTOP: connections stay open but nothing answers.
    void Freeze();
    void Thaw();

    // Runs psql with the file against the database as the superuser; returns its exit status.
    int Psql(const std::string& database, const std::string& file) const;

private:
    std::string Dir;
    int PortNo = 0;
    int Databases = 0;
    int WatchdogPipe = -1;
    int WatchdogPid = -1;
    std::vector<int> Frozen;

    std::string DataDir() const { return Dir + "/data"; }
    std::vector<int> ServerPids() const;
};

// A connection of the test's own, to prepare a database and look at what was stored.
class TPgSide {
public:
    explicit TPgSide(const std::string& conninfo);
    // Runs SQL text; throws with the server's message when it fails.
    void Exec(const std::string& sql);
    // Every row of a query, NULL as "null", columns joined by "|".
    std::vector<std::string> Rows(const std::string& sql, const std::vector<std::string>& params = {});
    int64_t Count(const std::string& sql, const std::vector<std::string>& params = {});
    pg_conn* Handle() const { return Connection.get(); }

private:
    TPgConnection Connection;
};

// The one cluster of the test executable (made at first use, stopped at exit).
TPgTestCluster& SharedCluster();

} // namespace doorlock

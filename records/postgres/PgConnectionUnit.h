#pragma once
// Connections to the shared PostgreSQL card database through libpq: the operator's connection
// string (a URI, key=value pairs or a service name) merged with the waits that keep a silent
// server from holding anyone for long, and RAII owners for libpq's handles.
#include <memory>
#include <string>

struct pg_conn;
struct pg_result;

namespace doorlock {

struct TPgConnectionCloser {
    void operator()(pg_conn* connection) const noexcept;
};
struct TPgResultCloser {
    void operator()(pg_result* result) const noexcept;
};
using TPgConnection = std::unique_ptr<pg_conn, TPgConnectionCloser>;
using TPgResult = std::unique_ptr<pg_result, TPgResultCloser>;

// How long a connection attempt and a statement may take, in milliseconds, unless a caller
// says otherwise.
constexpr int DefaultDatabaseWaitMs = 3000;

// What a connection string that libpq cannot read is reported as. libpq's own message quotes
// the text around the fault, which may be a password, and the error reaches the log.
extern const char* const PgMalformedConnectionText;

// Opens a connection with the operator's parameters plus: connect_timeout and
// statement_timeout from waitMs, TCP keepalives and a user time-out (unless the connection
// string sets them), UTF-8 client encoding. Throws EDatabaseError with PgMalformedConnectionText
// when the string is malformed, and with libpq's message on one line when the connection fails.
// A connection that fails is thrown as EDatabaseUnreachable. hostaddr, when given and the
// string has none, is the address of its host, so that libpq looks up no name.
TPgConnection PgConnect(const std::string& conninfo, int waitMs = DefaultDatabaseWaitMs,
                        const std::string& hostaddr = {});

// A libpq message (several lines, a trailing newline) as one log line.
std::string PgOneLine(const char* message);

// The server's message of a failed result, or the connection's message when there is none.
std::string PgResultMessage(pg_conn* connection, const pg_result* result);

} // namespace doorlock

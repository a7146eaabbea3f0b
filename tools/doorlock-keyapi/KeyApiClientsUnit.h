#pragma once
// doorlock-keyapi: the clients of the key API in [KeyApiClients] of a data directory's
// Option.ini. A client's secret is made here, shown once and stored only as its hash.
#include <iosfwd>
#include <string>
#include <vector>

namespace doorlock {

// Exit statuses.
constexpr int KeyApiCommandOk = 0;
constexpr int KeyApiCommandFailed = 1;
constexpr int KeyApiCommandUsageError = 2;

// The whole program: args are the arguments after the program's name; environmentDataDir the
// value of DOORLOCK_DATA_DIR (null when unset). Returns the exit status.
int RunKeyApiCommand(const std::vector<std::string>& args, const char* environmentDataDir, std::ostream& out,
                     std::ostream& err);

} // namespace doorlock

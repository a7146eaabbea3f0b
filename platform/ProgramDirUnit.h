#pragma once
#include <string>

namespace doorlock {

// The directory of the running executable, ending with "/". The encoder library is found
// there; without a data directory of its own, Option.ini, the log and the card database are
// named by appending their names to it.
std::string ProgramDirectory();

// The folder of Option.ini, the log and the card database, ending with "/": the chosen one
// (command line or environment), or the program's own when none was chosen.
std::string DataDirectory(const std::string& chosen);

} // namespace doorlock

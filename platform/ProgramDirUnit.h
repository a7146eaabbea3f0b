#pragma once
#include <string>

namespace doorlock {

// The directory of the running executable, ending with "/". Option.ini, the log and the
// card database are named by appending their names to it.
std::string ProgramDirectory();

} // namespace doorlock

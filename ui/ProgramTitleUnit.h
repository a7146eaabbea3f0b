#pragma once
// The program's title, shown by the main window and the About dialog.
#include <string>

namespace doorlock {

// The program title of the door-lock interface, CP936, in the window's language.
std::string ProgramTitle();

} // namespace doorlock

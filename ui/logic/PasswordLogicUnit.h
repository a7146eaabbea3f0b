#pragma once
// What the administrator password dialogs decide, without a window: the trimming of typed
// text, the prompt's check and the change. The dialogs only collect the texts and show the
// messages. All texts are CP936.
#include "config/SysOptionUnit.h"

#include <string>

namespace doorlock {

// TrimPassword (blanks and control characters around a typed password) is in SysOptionUnit.h.

// The prompt's check: the typed text, trimmed, against the administrator password.
bool PasswordAccepted(const TSysOption& sysOption, const std::string& typed);

enum class ChangeResult {
    Mismatch, // the two trimmed texts differ: nothing is stored
    Saved,    // the new password is set and the settings are saved
};

// The change: both texts trimmed and compared exactly; when equal the trimmed text becomes the
// password and the settings are saved. A failed Save throws EIniFileException with the new
// password already in force in memory.
ChangeResult ChangePassword(TSysOption& sysOption, const std::string& typed, const std::string& confirmation);

} // namespace doorlock

/*
 * Both functions put typed text through TrimPassword, so a password stored by ChangePassword is
 * later compared by PasswordAccepted in the same trimmed form.
 */
#include "ui/logic/PasswordLogicUnit.h"

namespace doorlock {

bool PasswordAccepted(const TSysOption& sysOption, const std::string& typed)
{
    return sysOption.CheckPassword(TrimPassword(typed));
}

ChangeResult ChangePassword(TSysOption& sysOption, const std::string& typed, const std::string& confirmation)
{
    const std::string password = TrimPassword(typed);
    if (password != TrimPassword(confirmation))
        return ChangeResult::Mismatch;
    sysOption.SetPassword(password);
    sysOption.Save();
    return ChangeResult::Saved;
}

} // namespace doorlock

/*
 * Trims typed passwords before TSysOption checks or stores them, so that both sides treat
 * surrounding blanks alike.
 */
#include "PasswordLogicUnit.h"

namespace {
bool IsTrimmed(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}
} // namespace

std::string TrimPassword(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsTrimmed(text[begin]))
        ++begin;
    while (end > begin && IsTrimmed(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool PasswordAccepted(const TSysOption& sysOption, const std::string& typed)
{
    return sysOption.CheckPassword(TrimPassword(typed));
}

ChangeResult ChangePassword(TSysOption& sysOption, const std::string& typed, const std::string& confirmation)
{
    const std::string password = TrimPassword(typed);
    // Compared after trimming, so "abc " confirms "abc". A mismatch returns before sysOption is
    // touched, in memory or in the file.
    if (password != TrimPassword(confirmation))
        return ChangeResult::Mismatch;
    sysOption.SetPassword(password);
    sysOption.Save();
    return ChangeResult::Saved;
}

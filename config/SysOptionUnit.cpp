/*
 * Loads the settings file into public members, checks and changes the administrator password, and
 * writes part of the settings back. The password comes from the file or else from InitialPassword,
 * which must be filled before Load runs; passwordConfigured records whether either gave one, and
 * both CheckPassword and Save depend on it. SetPassword changes memory alone, so a Save must
 * follow for the file to keep the new password.
 */
#include "config/SysOptionUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/ProfileFileUnit.h"
#include "config/SettingsValueUnit.h"
#include "platform/PasswordHashUnit.h"

#include <algorithm>
#include <cstdlib>
#include <sodium.h>

namespace doorlock {

std::string TakeEnvironmentPassword()
{
    char* value = std::getenv("DOORLOCK_ADMIN_PASSWORD");
    // Copied before the wipe below, which erases the very bytes value points to.
    std::string password = value ? value : "";
    // /proc/<pid>/environ shows the block the process started with, which unsetenv leaves as
    // it was: the value is wiped where it stands first, then taken out of the list.
    if (value)
        sodium_memzero(value, password.size());
    ::unsetenv("DOORLOCK_ADMIN_PASSWORD");
    return password;
}

std::string TrimPassword(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    // Without the cast, a platform with signed char would see CP936 bytes from 0x80 up as negative
    // and trim Chinese characters from both ends.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32)
        --end;
    return text.substr(begin, end - begin);
}

TSysOption::TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

void TSysOption::Load()
{
    Load(TProfileFile(FileName));
}

void TSysOption::Load(const TProfileFile& file)
{
    // An absent or unreadable key puts its default back, so a repeated Load keeps no value from
    // the one before.
    DoorlockPortNo = ReadSettingsInteger(file, SettingsKeys::DoorlockPortNo, 8886);
    UseNativeDoorlockDb = ReadSettingsBool(file, SettingsKeys::UseNativeDoorlockDb, false);
    SaveDoorlockRecord = ReadSettingsBool(file, SettingsKeys::SaveDoorlockRecord, false);
    PolicePortNo = ReadSettingsInteger(file, SettingsKeys::PolicePortNo, 8885);
    MemberPortNo = ReadSettingsInteger(file, SettingsKeys::MemberPortNo, 8883);
    ScanPortNo = ReadSettingsInteger(file, SettingsKeys::ScanPortNo, 8881);
    DelayMinutes = ReadSettingsInteger(file, SettingsKeys::DelayMinutes, 0);
    DelayMinutes2 = ReadSettingsInteger(file, SettingsKeys::DelayMinutes2, 0);
    AllowedClients = ReadSettingsString(file, SettingsKeys::AllowedClients, "127.0.0.1");
    IdleTimeoutSeconds = std::max(ReadSettingsInteger(file, SettingsKeys::IdleTimeoutSeconds, 0), 0);
    Language = ReadSettingsString(file, SettingsKeys::Language, "");

    // The file's key wins over InitialPassword. Its text is kept as it stands, hashed or clear.
    if (const auto stored = ReadSettingsValue(file, SettingsKeys::Password)) {
        Password = *stored;
        passwordConfigured = true;
    } else if (const std::string initial = TrimPassword(Utf8ToCp936(InitialPassword)); !initial.empty()) {
        // The environment speaks UTF-8; typed passwords reach the check as CP936, trimmed, so
        // the initial one is kept the same way or it could never be typed.
        Password = HashPassword(initial);
        passwordConfigured = true;
    } else {
        // Drops a password left by an earlier Load or SetPassword.
        Password.clear();
        passwordConfigured = false;
    }
}

void TSysOption::Save()
{
    // With no password the key is left out, not written empty, so that a later Load can still turn
    // to InitialPassword.
    if (passwordConfigured) {
        // A hash must not be hashed again, or the typed password would no longer match it. The
        // member is replaced too, so later checks use the hash.
        if (!IsHashedPassword(Password))
            Password = HashPassword(Password);
        WriteSettingsString(FileName, SettingsKeys::Password, Password);
    }
    WriteSettingsInteger(FileName, SettingsKeys::DoorlockPortNo, DoorlockPortNo);
    WriteSettingsInteger(FileName, SettingsKeys::PolicePortNo, PolicePortNo);
    WriteSettingsInteger(FileName, SettingsKeys::MemberPortNo, MemberPortNo);
    WriteSettingsInteger(FileName, SettingsKeys::ScanPortNo, ScanPortNo);
    WriteSettingsInteger(FileName, SettingsKeys::DelayMinutes, DelayMinutes);
    WriteSettingsInteger(FileName, SettingsKeys::DelayMinutes2, DelayMinutes2);
    WriteSettingsBool(FileName, SettingsKeys::UseNativeDoorlockDb, UseNativeDoorlockDb);
    WriteSettingsBool(FileName, SettingsKeys::SaveDoorlockRecord, SaveDoorlockRecord);
}

bool TSysOption::CheckPassword(const std::string& typed) const
{
    if (!passwordConfigured)
        return false;
    return PasswordMatches(Password, typed);
}

void TSysOption::SetPassword(const std::string& password)
{
    // Hashes the text as given; ChangePassword trims it first, just as PasswordAccepted trims what
    // is typed later.
    Password = HashPassword(password);
    passwordConfigured = true;
}

} // namespace doorlock

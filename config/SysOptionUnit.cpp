#include "config/SysOptionUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/ProfileFileUnit.h"
#include "config/SettingsValueUnit.h"

#include <algorithm>
#include <cstdlib>
#include <sodium.h>
#include <stdexcept>

namespace doorlock {

namespace {

const char* const SysSection = "SysOption";
const char* const DoorlockSection = "DoorlockOption";
const char HashPrefix[] = "$argon2id$";

void InitSodium()
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot be initialised");
}

} // namespace

std::string TakeEnvironmentPassword()
{
    char* value = std::getenv("DOORLOCK_ADMIN_PASSWORD");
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
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32)
        --end;
    return text.substr(begin, end - begin);
}

bool IsHashedPassword(const std::string& stored)
{
    return stored.rfind(HashPrefix, 0) == 0;
}

std::string HashPassword(const std::string& password)
{
    InitSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("Out of memory while hashing the password");
    return out;
}

TSysOption::TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

void TSysOption::Load()
{
    Load(TProfileFile(FileName));
}

void TSysOption::Load(const TProfileFile& file)
{
    DoorlockPortNo = ReadSettingsInteger(file, SysSection, "DoorlockPortNo", 8886);
    UseNativeDoorlockDb = ReadSettingsBool(file, DoorlockSection, "UseNativeDoorlockDb", false);
    SaveDoorlockRecord = ReadSettingsBool(file, DoorlockSection, "SaveDoorlockRecord", false);
    PolicePortNo = ReadSettingsInteger(file, SysSection, "PolicePortNo", 8885);
    MemberPortNo = ReadSettingsInteger(file, SysSection, "MemberPortNo", 8883);
    ScanPortNo = ReadSettingsInteger(file, SysSection, "ScanPortNo", 8881);
    DelayMinutes = ReadSettingsInteger(file, DoorlockSection, "DelayMinutes", 0);
    DelayMinutes2 = ReadSettingsInteger(file, DoorlockSection, "DelayMinutes2", 0);
    AllowedClients = ReadSettingsString(file, SysSection, "AllowedClients", "127.0.0.1");
    IdleTimeoutSeconds = std::max(ReadSettingsInteger(file, SysSection, "IdleTimeoutSeconds", 0), 0);
    Language = ReadSettingsString(file, SysSection, "Language", "");

    if (const auto stored = file.Value(SysSection, "Password")) {
        Password = *stored;
        passwordConfigured = true;
    } else if (const std::string initial = TrimPassword(Utf8ToCp936(InitialPassword)); !initial.empty()) {
        // The environment speaks UTF-8; typed passwords reach the check as CP936, trimmed, so
        // the initial one is kept the same way or it could never be typed.
        Password = HashPassword(initial);
        passwordConfigured = true;
    } else {
        Password.clear();
        passwordConfigured = false;
    }
}

void TSysOption::Save()
{
    if (passwordConfigured) {
        if (!IsHashedPassword(Password))
            Password = HashPassword(Password);
        WriteSettingsString(FileName, SysSection, "Password", Password);
    }
    WriteSettingsInteger(FileName, SysSection, "DoorlockPortNo", DoorlockPortNo);
    WriteSettingsInteger(FileName, SysSection, "PolicePortNo", PolicePortNo);
    WriteSettingsInteger(FileName, SysSection, "MemberPortNo", MemberPortNo);
    WriteSettingsInteger(FileName, SysSection, "ScanPortNo", ScanPortNo);
    WriteSettingsInteger(FileName, DoorlockSection, "DelayMinutes", DelayMinutes);
    WriteSettingsInteger(FileName, DoorlockSection, "DelayMinutes2", DelayMinutes2);
    WriteSettingsBool(FileName, DoorlockSection, "UseNativeDoorlockDb", UseNativeDoorlockDb);
    WriteSettingsBool(FileName, DoorlockSection, "SaveDoorlockRecord", SaveDoorlockRecord);
}

bool TSysOption::CheckPassword(const std::string& typed) const
{
    if (!passwordConfigured)
        return false;
    if (IsHashedPassword(Password)) {
        InitSodium();
        return crypto_pwhash_str_verify(Password.c_str(), typed.data(), typed.size()) == 0;
    }
    return typed.size() == Password.size() &&
           (typed.empty() || sodium_memcmp(typed.data(), Password.data(), typed.size()) == 0);
}

void TSysOption::SetPassword(const std::string& password)
{
    Password = HashPassword(password);
    passwordConfigured = true;
}

} // namespace doorlock

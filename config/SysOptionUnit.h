#pragma once
// System settings: the administrator password, the listening ports, the time shifts of a
// card's validity and the two switches of the local card database.
#include "platform/PasswordHashUnit.h"

#include <cstdint>
#include <memory>
#include <string>

namespace doorlock {

class TProfileFile;

class TSysOption {
public:
    explicit TSysOption(std::string fileName);

    int32_t DoorlockPortNo = 8886;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    int32_t PolicePortNo = 8885;
    int32_t MemberPortNo = 8883;
    int32_t ScanPortNo = 8881;
    std::string FileName;
    // The stored form: "$argon2id$..." when hashed, otherwise a clear value read from the
    // file that the next Save hashes.
    std::string Password;
    int32_t DelayMinutes = 0;
    int32_t DelayMinutes2 = 0;
    // Deployment setting, read but never written: the addresses allowed to connect.
    std::string AllowedClients = "127.0.0.1";
    // Deployment setting, read but never written: seconds a connection may take to send its
    // request before it is closed unanswered; 0 (also for a missing, negative or unreadable
    // value) waits for ever.
    int32_t IdleTimeoutSeconds = 0;
    // Deployment setting, read but never written: the windows' language, "en" or "zh"; empty
    // (absent) lets the desktop's locale choose.
    std::string Language;

    // The initial password (UTF-8), used by Load when the file has no Password key; start-up
    // takes it from the environment with TakeEnvironmentPassword.
    std::string InitialPassword;

    // Reads every key. With no Password key, the initial password is InitialPassword (hashed
    // in memory); without either no password is configured.
    void Load();
    // The same from the settings file as read once for all its sections.
    void Load(const TProfileFile& file);
    // Writes the nine keys in their fixed order; throws EIniFileException at the first key
    // that cannot be written. The password is always written hashed.
    void Save();
    bool CheckPassword(const std::string& typed) const;
    void SetPassword(const std::string& password);
    // False when neither the file nor the environment gave a password: then nothing passes
    // CheckPassword and the prompt offers to set one.
    bool PasswordConfigured() const { return passwordConfigured; }

private:
    bool passwordConfigured = false;
};

// Removes every leading and trailing character whose code is 32 or below (blanks and control
// characters); inner characters stay. Safe on CP936: no byte of a two-byte character is that low.
std::string TrimPassword(const std::string& text);

// The value of DOORLOCK_ADMIN_PASSWORD (empty when unset), removed from the environment.
// Start-up calls it once, before any other thread starts.
std::string TakeEnvironmentPassword();

} // namespace doorlock

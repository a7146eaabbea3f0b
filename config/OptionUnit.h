#pragma once
// The encoder's port and the lock system's database path, and the lock system code, kept
// in the section "DoorlockOption" of Option.ini.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace doorlock {

class TProfileFile;

// The encoder's ports by name, in their order: COM1 is port 1. The lock options dialog offers
// them, PortName names one, and the Wine encoder maps each to a serial device.
inline constexpr std::array<const char*, 6> ComPortNames{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"};

class TOption {
public:
    explicit TOption(std::string fileName);

    std::string FileName;
    std::string PortName;
    std::string DataBasePath;
    // Deployment setting, read but never written: the four-character code of the lock
    // system, passed with every card write. Empty when not configured.
    std::string LockSystemCode;
    // Deployment setting, read but never written: a libpq connection string naming the card
    // database that several stations share. Empty: the local Client.db.
    std::string DatabaseUrl;
    // Deployment setting, read but never written: card records older than this many days are
    // deleted. 0 (also for an absent, negative or unreadable value): every record is kept.
    int32_t RecordKeepDays = 0;

    void Load();
    // The same from the settings file as read once for all its sections.
    void Load(const TProfileFile& file);
    // Writes PortName and DataBasePath; throws EIniFileException when a key cannot be written.
    void Save() const;
    // 1 to 6 for exactly "COM1" to "COM6" (case counts), 0 for any other name.
    int GetPortNo() const;
};

} // namespace doorlock

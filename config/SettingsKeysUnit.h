#pragma once
// Every key of Option.ini by name, section by section: the one list the readers and writers of
// the file use, so a key's spelling and its section are written once.
namespace doorlock {

struct TSettingsKey {
    const char* Section;
    const char* Name;
};

namespace SettingsKeys {

// [DoorlockOption]: the encoder's port, the lock database path, the card times and the card
// database's switches; the deployment keys LockSystemCode, DatabaseUrl and RecordKeepDays.
inline constexpr const char* DoorlockOption = "DoorlockOption";
inline constexpr TSettingsKey PortName{DoorlockOption, "PortName"};
inline constexpr TSettingsKey DataBasePath{DoorlockOption, "DataBasePath"};
inline constexpr TSettingsKey DelayMinutes{DoorlockOption, "DelayMinutes"};
inline constexpr TSettingsKey DelayMinutes2{DoorlockOption, "DelayMinutes2"};
inline constexpr TSettingsKey UseNativeDoorlockDb{DoorlockOption, "UseNativeDoorlockDb"};
inline constexpr TSettingsKey SaveDoorlockRecord{DoorlockOption, "SaveDoorlockRecord"};
inline constexpr TSettingsKey LockSystemCode{DoorlockOption, "LockSystemCode"};
inline constexpr TSettingsKey DatabaseUrl{DoorlockOption, "DatabaseUrl"};
inline constexpr TSettingsKey RecordKeepDays{DoorlockOption, "RecordKeepDays"};

// [SysOption]: the administrator password, the ports; the deployment keys AllowedClients,
// IdleTimeoutSeconds and Language.
inline constexpr const char* SysOption = "SysOption";
inline constexpr TSettingsKey Password{SysOption, "Password"};
inline constexpr TSettingsKey DoorlockPortNo{SysOption, "DoorlockPortNo"};
inline constexpr TSettingsKey PolicePortNo{SysOption, "PolicePortNo"};
inline constexpr TSettingsKey MemberPortNo{SysOption, "MemberPortNo"};
inline constexpr TSettingsKey ScanPortNo{SysOption, "ScanPortNo"};
inline constexpr TSettingsKey AllowedClients{SysOption, "AllowedClients"};
inline constexpr TSettingsKey IdleTimeoutSeconds{SysOption, "IdleTimeoutSeconds"};
inline constexpr TSettingsKey Language{SysOption, "Language"};

// [FiasOption]: the FIAS key link (deployment keys, never written).
inline constexpr const char* FiasOption = "FiasOption";
inline constexpr TSettingsKey FiasMode{FiasOption, "FiasMode"};
inline constexpr TSettingsKey FiasHost{FiasOption, "FiasHost"};
inline constexpr TSettingsKey FiasPort{FiasOption, "FiasPort"};
inline constexpr TSettingsKey FiasListenAddress{FiasOption, "FiasListenAddress"};
inline constexpr TSettingsKey FiasAllowedClients{FiasOption, "FiasAllowedClients"};
inline constexpr TSettingsKey FiasEncoder{FiasOption, "FiasEncoder"};
inline constexpr TSettingsKey FiasCodePage{FiasOption, "FiasCodePage"};
inline constexpr TSettingsKey FiasCheckInTime{FiasOption, "FiasCheckInTime"};
inline constexpr TSettingsKey FiasCheckOutTime{FiasOption, "FiasCheckOutTime"};
inline constexpr TSettingsKey FiasBusySeconds{FiasOption, "FiasBusySeconds"};
inline constexpr TSettingsKey FiasEraseOnDelete{FiasOption, "FiasEraseOnDelete"};
inline constexpr TSettingsKey FiasStationConnectSeconds{FiasOption, "FiasStationConnectSeconds"};

// Sections read whole: FIAS room numbers (RN=building,floor,room); the site's encoders by id
// (ID=local or ID=HOST:PORT), which every link uses, and the FIAS link's own older section of
// the same form, read when the first is absent.
inline constexpr const char* FiasRooms = "FiasRooms";
inline constexpr const char* Encoders = "Encoders";
inline constexpr const char* FiasEncoders = "FiasEncoders";

// [KeyApi]: OPERA Cloud's door-lock API over HTTPS (deployment keys, never written by the
// server); [KeyApiClients]: ClientId=<hash of its secret>, kept by doorlock-keyapi.
inline constexpr const char* KeyApi = "KeyApi";
inline constexpr TSettingsKey KeyApiPort{KeyApi, "Port"};
inline constexpr TSettingsKey KeyApiListenAddress{KeyApi, "ListenAddress"};
inline constexpr TSettingsKey KeyApiBasePath{KeyApi, "BasePath"};
inline constexpr TSettingsKey KeyApiHotelIds{KeyApi, "HotelIds"};
inline constexpr TSettingsKey KeyApiCertificateFile{KeyApi, "CertificateFile"};
inline constexpr TSettingsKey KeyApiPrivateKeyFile{KeyApi, "PrivateKeyFile"};
inline constexpr TSettingsKey KeyApiBusySeconds{KeyApi, "KeyApiBusySeconds"};
inline constexpr const char* KeyApiClients = "KeyApiClients";

} // namespace SettingsKeys

} // namespace doorlock

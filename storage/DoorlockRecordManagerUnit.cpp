#include "DoorlockRecordManagerUnit.h"

// Placeholder until the SQLite implementation lands: every operation is neutral.
std::unique_ptr<TDoorlockRecordManager> DoorlockRecordManager;

TDoorlockRecordManager::TDoorlockRecordManager(std::string databaseFileName)
    : DatabaseFileName(std::move(databaseFileName))
{
}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::Open() {}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string&)
{
    return 0;
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string&, TDateTime) {}

void TDoorlockRecordManager::AddRoom(const std::string&, TDateTime) {}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string&, const std::string&, const std::string&, int32_t,
                                                TDateTime, TDateTime, TDateTime, bool, const std::string&, TDateTime)
{
}

#include "config/OptionUnit.h"

#include "platform/ProfileFileUnit.h"

#include "config/SettingsValueUnit.h"

#include <algorithm>

namespace doorlock {

TOption::TOption(std::string fileName) : FileName(std::move(fileName)) {}

void TOption::Load()
{
    Load(TProfileFile(FileName));
}

void TOption::Load(const TProfileFile& file)
{
    PortName = ReadSettingsString(file, SettingsKeys::PortName, "COM1");
    DataBasePath = ReadSettingsString(file, SettingsKeys::DataBasePath, "C:\\\\");
    LockSystemCode = ReadSettingsString(file, SettingsKeys::LockSystemCode, "");
    DatabaseUrl = ReadSettingsString(file, SettingsKeys::DatabaseUrl, "");
    RecordKeepDays = std::max(ReadSettingsInteger(file, SettingsKeys::RecordKeepDays, 0), 0);
}

void TOption::Save() const
{
    WriteSettingsString(FileName, SettingsKeys::PortName, PortName);
    WriteSettingsString(FileName, SettingsKeys::DataBasePath, DataBasePath);
}

int TOption::GetPortNo() const
{
    for (size_t i = 0; i < ComPortNames.size(); ++i)
        if (PortName == ComPortNames[i])
            return static_cast<int>(i) + 1;
    return 0;
}

} // namespace doorlock

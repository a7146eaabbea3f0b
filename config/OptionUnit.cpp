#include "config/OptionUnit.h"

#include "platform/ProfileFileUnit.h"

#include "config/SettingsValueUnit.h"

#include <algorithm>

namespace doorlock {

namespace {
const char* const Section = "DoorlockOption";
}

TOption::TOption(std::string fileName) : FileName(std::move(fileName)) {}

void TOption::Load()
{
    Load(TProfileFile(FileName));
}

void TOption::Load(const TProfileFile& file)
{
    PortName = ReadSettingsString(file, Section, "PortName", "COM1");
    DataBasePath = ReadSettingsString(file, Section, "DataBasePath", "C:\\\\");
    LockSystemCode = ReadSettingsString(file, Section, "LockSystemCode", "");
    DatabaseUrl = ReadSettingsString(file, Section, "DatabaseUrl", "");
    RecordKeepDays = std::max(ReadSettingsInteger(file, Section, "RecordKeepDays", 0), 0);
}

void TOption::Save() const
{
    WriteSettingsString(FileName, Section, "PortName", PortName);
    WriteSettingsString(FileName, Section, "DataBasePath", DataBasePath);
}

int TOption::GetPortNo() const
{
    static const char* const names[] = {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"};
    for (int i = 0; i < 6; ++i)
        if (PortName == names[i])
            return i + 1;
    return 0;
}

} // namespace doorlock

#include "ui/ProgramTitleUnit.h"

#include "ui/UiSupportUnit.h"

namespace doorlock {

std::string ProgramTitle()
{
    return Translated("TMainForm", "TavoroInnvara门锁接口");
}

} // namespace doorlock

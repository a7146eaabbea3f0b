/*
 * Looks the fixed title up in the translations at each call.
 */
#include "host/ProgramTitleUnit.h"

#include "dialogs/UiSupportUnit.h"

namespace doorlock {

std::string ProgramTitle()
{
    return Translated("TMainForm", "TavoroInnvara门锁接口");
}

} // namespace doorlock

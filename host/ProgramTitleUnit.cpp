#include "host/ProgramTitleUnit.h"

#include "platform/CodePageUnit.h"

namespace doorlock {

const std::string& ProgramTitle()
{
    static const std::string title = Utf8ToCp936("TavoroInnvara门锁接口");
    return title;
}

} // namespace doorlock

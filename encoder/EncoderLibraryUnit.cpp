#include "encoder/EncoderLibraryUnit.h"

#include <dlfcn.h>

namespace doorlock {

bool EncoderLibraryIsSimulator()
{
    // The object that defines W03_Card for this process, whatever file name it was loaded by,
    // is asked for the mark itself; the mark anywhere else in the process does not count.
    void* entry = ::dlsym(RTLD_DEFAULT, "W03_Card");
    Dl_info info{};
    if (!entry || ::dladdr(entry, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return false;
    void* library = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return false;
    const bool marked = ::dlsym(library, SimulatedEncoderMark) != nullptr;
    ::dlclose(library);
    return marked;
}

} // namespace doorlock

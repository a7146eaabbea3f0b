#pragma once
// The key API's status answer (GET {BasePath}/status), read from the server's status model.
#include "status/ServerStatusUnit.h"

#include <string>

namespace doorlock {

// {"version":…,"encoders":[{"id":…,"station":"local"|"HOST:PORT","state":"idle"|"busy"|
// "unreachable","lastResult":"ok"|"failed"|null,"lastResultTime":<local time with offset>|null}],
// "fias":"up"|"down"|"connecting"|…|null,"spooled":N} (UTF-8); null where there is nothing to
// tell (no FIAS link, no result yet).
std::string BuildKeyApiStatus(const TServerStatus& status, const std::string& version);

} // namespace doorlock

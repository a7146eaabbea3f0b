#pragma once
// What the lock options dialog decides, without a window: which port entry the stored name
// selects, and how OK stores the two settings.
#include "config/OptionUnit.h"

#include <mutex>
#include <string>
#include <vector>

namespace doorlock {

// The port list's entries, in their order.
const std::vector<std::string>& OptionPortNames();

// The entry whose text equals portName without regard to letter case, or -1 when none does.
int PortIndexFor(const std::string& portName);

// The entry's own text, or the empty text for -1 (no selection).
std::string PortNameAt(int index);

// OK: assigns both settings under the request lock, so that no card operation reads a
// half-changed port name, releases it and saves. A failed save throws with the new values in
// memory.
void ApplyOptions(TOption& option, const std::string& port, const std::string& path, std::mutex& requestLock);

} // namespace doorlock

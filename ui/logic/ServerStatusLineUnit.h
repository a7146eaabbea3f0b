#pragma once
// The main window's one line of the server's status: the listener's port, the FIAS link, each
// encoder's state with its last result, and the spooled card records.
#include "status/ServerStatusUnit.h"

#include <string>

namespace doorlock {

// The words of the line in the window's language (CP936).
struct TServerStatusWords {
    std::string Port, NotListening;
    std::string Fias, FiasConnecting, FiasUp, FiasDown;
    std::string Encoder, Idle, Busy, Unreachable, LastOk, LastFailed;
    std::string Spooled;
};

// "端口 8886 · FIAS 已连接 · 发卡器 1 空闲 · 暂存 0": the FIAS part only with a link; an encoder on
// another station with its station; a last result with its time of day.
std::string ServerStatusLine(const TServerStatus& status, const TServerStatusWords& words);

} // namespace doorlock

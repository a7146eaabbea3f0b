#pragma once
// Writing one reply on a connection: the CP936 reply text as UTF-8, then one zero byte.
#include "platform/ConnectionUnit.h"

#include <cstddef>
#include <string>

namespace doorlock {

// The largest piece handed to one Send call.
constexpr size_t MaxSendPiece = 32768;

// The bytes on the wire for a reply text: its UTF-8 form followed by exactly one zero byte.
std::string FrameReply(const std::string& cp936Text);

// Writes the framed reply in pieces of at most MaxSendPiece bytes. A failed write (the
// client may already have gone) is swallowed: nothing is reported, logged or retried.
void SendReply(TConnection& connection, const std::string& cp936Text) noexcept;

} // namespace doorlock

#pragma once
// The XML wire's frames on a connection: a request is the bytes before its zero byte, a reply
// is the CP936 reply text as UTF-8, then one zero byte.
#include "platform/ConnectionUnit.h"

#include <cstddef>
#include <string>

namespace doorlock {

// The longest request: bytes before the terminating zero byte.
constexpr size_t MaxRequestLength = 16384;

// Reads one request: the bytes before the first zero byte, which is not part of it. Bytes
// after the zero byte are never looked at, and no more than MaxRequestLength + 1 bytes are
// ever taken from the connection.
// Throws ESocketError "Max line length exceeded." when no zero byte stands within the first
// MaxRequestLength + 1 bytes, "Connection Closed Gracefully." when the peer closes first, and
// another ESocketError when the connection fails.
std::string ReceiveRequestFrame(TConnection& connection);

// The largest piece handed to one Send call.
constexpr size_t MaxSendPiece = 32768;

// The bytes on the wire for a reply text: its UTF-8 form followed by exactly one zero byte.
std::string FrameReply(const std::string& cp936Text);

// Writes the framed reply in pieces of at most MaxSendPiece bytes. A failed write (the
// client may already have gone) is swallowed: nothing is reported, logged or retried.
void SendReply(TConnection& connection, const std::string& cp936Text) noexcept;

} // namespace doorlock

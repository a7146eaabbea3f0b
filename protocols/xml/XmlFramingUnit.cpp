#include "protocols/xml/XmlFramingUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"

#include <algorithm>
#include <cstring>

namespace doorlock {

std::string ReceiveRequestFrame(TConnection& connection)
{
    // The request is collected on the stack: an idle connection touches none of it. Each read
    // asks for no more than the longest request and its zero byte still allow, which is
    // always less than one socket unit.
    char buffer[MaxRequestLength + 1];
    size_t size = 0;
    for (;;) {
        const ssize_t received = connection.Receive(buffer + size, sizeof buffer - size);
        if (received == 0)
            throw ESocketError("Connection Closed Gracefully.");
        if (received < 0)
            throw ESocketError("Connection reset by peer.");
        const void* zero = std::memchr(buffer + size, 0, static_cast<size_t>(received));
        size += static_cast<size_t>(received);
        if (zero)
            return std::string(buffer, static_cast<size_t>(static_cast<const char*>(zero) - buffer));
        if (size == sizeof buffer)
            throw ESocketError("Max line length exceeded.");
    }
}

std::string FrameReply(const std::string& cp936Text)
{
    std::string bytes = Cp936ToUtf8(cp936Text);
    bytes += '\0';
    return bytes;
}

void SendReply(TConnection& connection, const std::string& cp936Text) noexcept
{
    try {
        const std::string bytes = FrameReply(cp936Text);
        for (size_t done = 0; done < bytes.size();) {
            const size_t piece = std::min(MaxSendPiece, bytes.size() - done);
            if (!connection.Send(bytes.data() + done, piece))
                return;
            done += piece;
        }
    } catch (...) {
        // The reply is lost; the request's handling goes on as if it had been sent.
    }
}

} // namespace doorlock

#include "protocols/xml/ReplyFramingUnit.h"

#include "platform/CodePageUnit.h"

#include <algorithm>

namespace doorlock {

std::string FrameReply(const std::string& cp936Text)
{
    std::string bytes = EncodeUtf8(Cp936ToUtf16(cp936Text));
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

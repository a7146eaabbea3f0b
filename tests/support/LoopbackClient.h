#pragma once
// The tests' one client of a server on 127.0.0.1: raw bytes out, whatever comes back in.
// Reads give up after 20 seconds, so a server that never answers fails a test instead of
// hanging it.
#include "platform/PosixUnit.h"

#include <string>

namespace doorlock {

class TLoopbackClient {
public:
    // Connects at once; Connected() tells whether that worked.
    explicit TLoopbackClient(int port);

    bool Connected() const { return static_cast<bool>(fd); }
    // Sends every byte; false when that fails or there is no connection.
    bool Send(const std::string& bytes);
    // Ends the sending side, as a client does that has nothing more to say.
    void EndSending();
    // Everything the server sends until it closes (a reset counts as its close too).
    std::string ReadToEnd();
    // Whether the last ReadToEnd stopped because nothing came for 20 seconds.
    bool TimedOut() const { return timedOut; }
    // True while the server has neither sent anything nor closed.
    bool Quiet() const;
    void Close() { fd.reset(); }

private:
    TOwnedFd fd;
    bool timedOut = false;
};

// Whether something accepts connections on the port of 127.0.0.1 (never for port 0).
bool CanConnectLoopback(int port);

// One request over a connection of its own to 127.0.0.1: the bytes, one zero byte, then
// everything the server sends until it closes (empty when nothing answers).
std::string ExchangeLoopback(int port, const std::string& request);

} // namespace doorlock

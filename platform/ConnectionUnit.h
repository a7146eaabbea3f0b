#pragma once
// One accepted client connection, as the request handling sees it. The listener gives a
// socket behind it; tests give memory buffers.
#include <cstddef>
#include <sys/types.h>

namespace doorlock {

class TConnection {
public:
    virtual ~TConnection() = default;
    // Blocks until bytes arrive; returns their count, 0 when the peer has closed, -1 on an error.
    virtual ssize_t Receive(char* buffer, size_t capacity) = 0;
    // Writes all bytes or fails; returns false on failure.
    virtual bool Send(const char* data, size_t length) = 0;
    virtual void Close() = 0;
    // Whether the server that accepted the connection has begun to stop: it shuts the
    // connection down, so a request read from now on is not to be handled.
    virtual bool Stopping() const { return false; }
};

} // namespace doorlock

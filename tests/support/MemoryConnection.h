#pragma once
// A connection held in memory. It hands out its chunks, each over one or more reads, then
// reports the peer's close (0) or a failure (-1), and records what the code under test asked
// for and did: the capacity of every read, the bytes sent, every send and close in order.
// It says its server is stopping when told to.
#include "platform/ConnectionUnit.h"
#include "platform/ExceptionsUnit.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace doorlock {

class TMemoryConnection : public TConnection {
public:
    // Without chunks the peer has closed before sending anything.
    explicit TMemoryConnection(std::vector<std::string> incoming = {}, ssize_t afterwards = 0)
        : chunks(std::move(incoming)), end(afterwards)
    {
    }

    // Reading.
    std::function<void()> OnReceive; // called at the start of every read
    std::vector<size_t> Capacities;  // of every read
    size_t Taken = 0;                // bytes handed out

    // Writing.
    int SendsBeforeFailure = -1; // -1: every Send succeeds
    bool SendThrows = false;
    std::string Sent;
    std::vector<size_t> Pieces;      // the length of every Send call, failed ones included
    std::vector<std::string> Events; // "send" and "close", in order
    bool Closed = false;
    bool StopBegun = false; // what Stopping() answers

    ssize_t Receive(char* buffer, size_t capacity) override
    {
        Capacities.push_back(capacity);
        if (OnReceive)
            OnReceive();
        if (next == chunks.size())
            return end;
        const std::string& chunk = chunks[next];
        const size_t n = std::min(capacity, chunk.size() - offset);
        std::memcpy(buffer, chunk.data() + offset, n);
        offset += n;
        Taken += n;
        if (offset == chunk.size()) {
            ++next;
            offset = 0;
        }
        return static_cast<ssize_t>(n);
    }
    bool Send(const char* data, size_t length) override
    {
        Events.push_back("send");
        Pieces.push_back(length);
        if (SendThrows)
            throw Exception("connection reset");
        if (SendsBeforeFailure == 0)
            return false;
        if (SendsBeforeFailure > 0)
            --SendsBeforeFailure;
        Sent.append(data, length);
        return true;
    }
    void Close() override
    {
        Events.push_back("close");
        Closed = true;
    }
    bool Stopping() const override { return StopBegun; }

private:
    std::vector<std::string> chunks;
    ssize_t end;
    size_t next = 0, offset = 0;
};

} // namespace doorlock

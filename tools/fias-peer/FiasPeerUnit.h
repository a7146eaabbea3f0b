#pragma once
// A stand-in for the property management system's side of a FIAS link: it listens, takes one
// connection at a time, sends records and hands back the records that arrive, as wire text.
// The command-line peer and the link's tests both drive it.
#include "protocols/fias/FiasFramerUnit.h"
#include "platform/PosixUnit.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace doorlock {

class TFiasPeer {
public:
    using ms = std::chrono::milliseconds;

    // Listens on the address and port (0: a free one). Throws Exception when it cannot.
    explicit TFiasPeer(const std::string& address = "127.0.0.1", int port = 0);
    struct TConnecting {};
    // A peer that connects to a link in listen mode instead of listening itself.
    explicit TFiasPeer(TConnecting) {}

    // Connects to a link that listens, dropping the current connection; false when no
    // connection could be made within the wait. A source address (another loopback address
    // such as 127.0.0.2) makes the connection come from there.
    bool Connect(const std::string& address, int port, ms wait, const std::string& source = {});

    int Port() const { return port; }
    // Waits for the next connection, dropping the current one; false when none came in time.
    bool Accept(ms wait);
    bool Connected() const { return static_cast<bool>(connection); }

    // Sends the record (its wire bytes) framed; false when the connection is gone.
    bool Send(const std::string& record);
    // Sends bytes as they are, for broken frames and junk.
    bool SendRaw(const std::string& bytes);
    // The next record that arrives within the wait; nothing when none did or the connection
    // ended (then Closed() tells which).
    std::optional<std::string> Receive(ms wait);
    // The next record of one of the types, skipping others; nothing when none came in time.
    std::optional<std::string> ReceiveType(const std::vector<std::string>& types, ms wait);
    // True when the link closed the connection.
    bool Closed() const { return closed; }
    // Waits until the link closes the connection; false when it stays open.
    bool WaitForClose(ms wait);

    // The link start as the interface runs it: LS, then the link's LD, its LRs and LA, then
    // our LA. The records received on the way, in order; empty when the start failed.
    std::vector<std::string> Start(ms wait);

    // Ends the connection with a reset (RST) instead of an orderly close.
    void Reset();
    void Disconnect();

private:
    TOwnedFd listener;
    TOwnedFd connection;
    int port = 0;
    TFiasFramer framer{1 << 16};
    std::deque<std::string> pending;
    bool closed = false;
};

// The record type of a record's text (its first two characters).
std::string FiasRecordType(const std::string& record);

} // namespace doorlock

#pragma once
// A TCP proxy in front of the test cluster that breaks sessions the way a real server or
// network does: it counts the statements clients send (each ends with a Sync or is a simple
// Query) from the moment it is armed, and at the chosen one closes the session before the
// client sees the answer (the server has carried the statement out), right after the answer,
// or holds the client's next message back so that the test can end the session on the server
// meanwhile. Clients must connect with sslmode=disable and gssencmode=disable, so that every
// message after the start-up packet is a typed one.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace doorlock {

class TPgFaultProxy {
public:
    enum class TFault {
        None,
        Refuse,           // open sessions end, new connections are closed at once: the server cannot be reached
        KillBeforeAnswer, // statement N reaches the server; its answer never reaches the client
        KillAfterAnswer,  // the session ends right after statement N's answer
        HoldAfterAnswer,  // after statement N's answer, the client's next message waits for Release
    };

    // Listens on a free port of the address (of the loopback range).
    explicit TPgFaultProxy(int serverPort, const char* listenAddress = "127.0.0.1");
    ~TPgFaultProxy();
    TPgFaultProxy(const TPgFaultProxy&) = delete;
    TPgFaultProxy& operator=(const TPgFaultProxy&) = delete;

    int Port() const { return ListenPort; }
    // The cluster's connection string for the database, through the proxy.
    std::string ConnInfo(const std::string& database) const;

    // Counting starts again at 1 with the next statement.
    void Arm(TFault fault, int statement = 0);
    // Whether the fault has happened (for the statement faults).
    bool Fired() const { return FiredFlag; }
    // Lets held messages through and passes everything from now on.
    void Release();

private:
    struct TSession;
    int ListenPort = 0;
    int ServerPort = 0;
    int ListenFd = -1;
    int StopPipe[2] = {-1, -1};
    std::thread Acceptor;
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::thread> Relays;
    std::vector<int> Clients; // the open sessions' client sockets
    TFault Fault = TFault::None;
    int Target = 0;
    int Counted = 0;
    bool Held = false;
    std::atomic<bool> FiredFlag{false};
    std::atomic<bool> Stopping{false};

    void Accept();
    void Relay(int client, int server);
};

} // namespace doorlock

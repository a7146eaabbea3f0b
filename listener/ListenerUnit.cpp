#include "listener/ListenerUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"
#include "platform/LogFileUnit.h"
#include "listener/PeerFilterUnit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace doorlock {

namespace {

constexpr int Backlog = 15;
constexpr int StopTests = 20;
constexpr auto StopTestInterval = std::chrono::milliseconds(250);
constexpr auto AcceptBackOff = std::chrono::milliseconds(100);
// How often the accept loop looks for idle closes still to be logged.
constexpr auto IdleReportCheck = std::chrono::milliseconds(1000);

using Clock = std::chrono::steady_clock;

std::string ErrorText(int error)
{
    return std::system_category().message(error);
}

// Connections closed at the idle time-out, counted on the connection threads and logged by
// the accept loop at most once per interval. Shared with the connection threads, which may
// outlive the listener.
struct TIdleCloses {
    explicit TIdleCloses(TLogFile* logFile) : log(logFile) {}

    TLogFile* const log;
    std::mutex mutex;
    std::chrono::milliseconds reportInterval{std::chrono::minutes(1)};
    int total = 0;
    int unreported = 0;
    std::optional<Clock::time_point> lastReport;

    void Closed()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++total;
            ++unreported;
        }
        Report();
    }

    void Report()
    {
        // Closes not yet logged wait for the next line, so a leaking peer costs one line a
        // minute however many connections it opens.
        int closed = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto now = Clock::now();
            if (unreported == 0 || (lastReport && now - *lastReport < reportInterval))
                return;
            closed = unreported;
            unreported = 0;
            lastReport = now;
        }
        try {
            static const std::string idleClosed = Utf8ToCp936("空闲连接超时关闭: ");
            WriteLog(log, idleClosed + std::to_string(closed));
        } catch (...) {
            // A lost log line must not end the thread that writes it.
        }
    }
};

} // namespace

struct TTcpListener::State {
    State(ConnectionHandler handler, TLogFile* logFile)
        : log(logFile), idleCloses(std::make_shared<TIdleCloses>(logFile)),
          connections(std::move(handler), [idle = idleCloses] { idle->Closed(); })
    {
    }
    ~State()
    {
        if (boundSocket >= 0)
            ::close(boundSocket);
    }

    TLogFile* const log;
    const std::shared_ptr<TIdleCloses> idleCloses;
    TConnectionThreads connections;

    // Guards the settings below; the listening descriptors and the accept thread are only
    // touched by the activating thread (and the accept loop reads listenSocket).
    mutable std::mutex mutex;
    int port = 0;
    bool active = false;
    TPeerFilter peerFilter;
    std::chrono::milliseconds idleTimeout{0};

    std::atomic<int> listenSocket{-1}; // what the accept loop waits on; -1 once stopping
    int boundSocket = -1;              // closed only after the accept loop has ended
    std::thread acceptThread;

    void AcceptLoop();
    void Admit(int socket, uint32_t peer, Clock::time_point acceptedAt);
    void StopAccepting() noexcept;
};

void TTcpListener::State::AcceptLoop()
{
    for (;;) {
        const int listening = listenSocket.load();
        if (listening < 0)
            return;
        std::chrono::milliseconds reportCheck{-1};
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (idleTimeout.count() > 0) {
                std::lock_guard<std::mutex> idleLock(idleCloses->mutex);
                reportCheck = std::min(IdleReportCheck, idleCloses->reportInterval);
            }
        }
        // The wait ends for a connection, for the stop (the shut-down listening socket), or
        // when idle closes may be due for their log line.
        pollfd waiting{listening, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(reportCheck.count()));
        if (reportCheck.count() > 0)
            idleCloses->Report();
        if (ready <= 0)
            continue;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int socket = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (socket < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK)
                continue;
            if (listenSocket.load() < 0)
                return;
            // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): waiting lets
            // finished connections give some back instead of spinning on the same error.
            std::this_thread::sleep_for(AcceptBackOff);
            continue;
        }
        const auto acceptedAt = Clock::now();
        if (listenSocket.load() < 0) {
            ::close(socket);
            return;
        }
        Admit(socket, ntohl(peer.sin_addr.s_addr), acceptedAt);
    }
}

void TTcpListener::State::Admit(int socket, uint32_t peer, Clock::time_point acceptedAt)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!peerFilter.Allows(peer)) {
        lock.unlock();
        // Logged before the close, so whoever sees the connection end finds the line.
        try {
            static const std::string refused = Utf8ToCp936("拒绝连接: ");
            WriteLog(log, refused + DottedIPv4(peer));
        } catch (...) {
            // A lost log line must not end the accept thread.
        }
        ::close(socket);
        return;
    }
    const auto timeout = idleTimeout;
    lock.unlock();
    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0)
        deadline = acceptedAt + timeout;
    connections.Start(socket, deadline);
}

void TTcpListener::State::StopAccepting() noexcept
{
    // A blocked accept() is not woken by close(), and closing here would let the number be
    // reused while the accept loop may still pass it to accept(). So the loop's descriptor is
    // swapped out and only shut down, which makes a waiting accept() fail at once; the close
    // follows once the loop has ended.
    const int socket = listenSocket.exchange(-1);
    if (socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
}

TTcpListener::TTcpListener(ConnectionHandler handler, TLogFile* log)
    : state(std::make_unique<State>(std::move(handler), log))
{
}

TTcpListener::~TTcpListener()
{
    try {
        Deactivate();
    } catch (...) {
        // A destructor must not throw; threads still running keep what they need alive.
    }
}

void TTcpListener::SetPort(int port)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->port = port;
}

int TTcpListener::Port() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->port;
}

void TTcpListener::SetAllowedClients(const std::string& allowedClients)
{
    TPeerFilter filter(allowedClients);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->peerFilter = std::move(filter);
}

void TTcpListener::SetIdleTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->idleTimeout = std::max(timeout, std::chrono::milliseconds(0));
}

void TTcpListener::SetIdleReportInterval(std::chrono::milliseconds interval)
{
    std::lock_guard<std::mutex> lock(state->idleCloses->mutex);
    state->idleCloses->reportInterval = interval;
}

int TTcpListener::IdleConnectionsClosed() const
{
    std::lock_guard<std::mutex> lock(state->idleCloses->mutex);
    return state->idleCloses->total;
}

void TTcpListener::Activate()
{
    State& s = *state;
    if (Active())
        return;
    // Replies to a peer that has gone must fail, not end the process.
    static const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipeIgnored;

    const int port = Port();
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        throw ESocketError(ErrorText(errno));
    const auto fail = [socket](int error) {
        ::close(socket);
        if (error == EADDRINUSE)
            throw ESocketError("Could not bind socket. Address and port are already in use.");
        throw ESocketError(ErrorText(error));
    };
    if (port < 0 || port > 65535)
        fail(EINVAL);
    const int on = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        fail(errno);
    // The accept loop waits in poll; a connection that is gone again before accept() takes
    // it must not block the loop there.
    if (const int flags = ::fcntl(socket, F_GETFL); flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
        fail(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, Backlog) != 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail(errno);

    s.connections.Open();
    s.boundSocket = socket;
    s.listenSocket = socket;
    try {
        s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
    } catch (const std::system_error& e) {
        s.listenSocket = -1;
        s.boundSocket = -1;
        ::close(socket);
        s.connections.ShutDown();
        throw ESocketError(e.what());
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.port = ntohs(address.sin_port);
    s.active = true;
}

void TTcpListener::Deactivate()
{
    State& s = *state;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.active)
            return;
        s.active = false;
    }
    // Every connection is stopping from now on, before the accept loop ends; a connection it
    // still admits is closed at once.
    s.connections.ShutDown();
    s.StopAccepting();
    s.acceptThread.join();
    ::close(s.boundSocket);
    s.boundSocket = -1;
    for (int test = 0; test < StopTests; ++test)
        if (s.connections.WaitUntilEnded(StopTestInterval))
            return;
    throw ESocketError("Terminate Thread Timeout");
}

bool TTcpListener::Active() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->active;
}

int TTcpListener::RunningConnections() const
{
    return state->connections.Running();
}

} // namespace doorlock

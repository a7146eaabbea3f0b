#include "listener/ListenerUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"
#include "storage/LogFileUnit.h"
#include "listener/PeerFilterUnit.h"
#include "listener/SocketConnectionUnit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DOORLOCK_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DOORLOCK_SANITIZED_STACKS 1
#endif
#endif

namespace doorlock {

namespace {

// Connection threads reserve a bounded stack so that thousands of idle connections fit; only
// the pages a thread touches cost memory. 1 MiB leaves room for a lock maker's encoder
// library, which runs on these threads. Sanitizers make every frame several times larger.
#ifdef DOORLOCK_SANITIZED_STACKS
constexpr size_t ConnectionStackSize = 4u << 20;
#else
constexpr size_t ConnectionStackSize = 1u << 20;
#endif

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

} // namespace

struct TTcpListener::State : std::enable_shared_from_this<State> {
    State(RequestHandler requestHandler, TLogFile* logFile) : handler(std::move(requestHandler)), log(logFile) {}
    ~State()
    {
        if (boundSocket >= 0)
            ::close(boundSocket);
    }

    const RequestHandler handler;
    TLogFile* const log;

    // Guards everything below it but the listening descriptors and the accept thread, which
    // only the activating thread touches (and the accept loop reads listenSocket).
    std::mutex mutex;
    std::condition_variable connectionEnded;
    int port = 0;
    bool active = false;
    TPeerFilter peerFilter;
    std::unordered_set<int> openSockets;
    int runningConnections = 0;
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::milliseconds idleReportInterval{std::chrono::minutes(1)};
    int idleClosedTotal = 0;
    int idleClosedUnreported = 0;
    std::optional<Clock::time_point> lastIdleReport;

    std::atomic<int> listenSocket{-1}; // what the accept loop waits on; -1 once stopping
    int boundSocket = -1;              // closed only after the accept loop has ended
    std::thread acceptThread;

    void AcceptLoop();
    void Admit(int socket, uint32_t peer, Clock::time_point acceptedAt);
    void IdleConnectionClosed();
    void ReportIdleClosed();
    void StopAccepting() noexcept;
    void Forget(int socket);
    void ConnectionEnded();

    class TListenerConnection;
    struct TConnectionRun;
    static void* RunConnection(void* argument);
    static bool StartConnectionThread(TConnectionRun* run);
};

// A connection of this listener: leaves the listener's list of open sockets before its
// descriptor is closed, so Deactivate never shuts down a number the system has reused.
class TTcpListener::State::TListenerConnection : public TSocketConnection {
public:
    TListenerConnection(State& owner, int socket) : TSocketConnection(socket), state(owner) {}
    ~TListenerConnection() override { TListenerConnection::Close(); }

    void Close() override
    {
        if (Socket() >= 0)
            state.Forget(Socket());
        TSocketConnection::Close();
    }

private:
    State& state;
};

// What one connection thread owns. Holding the state keeps it alive even when the listener
// has given up waiting for this thread and been destroyed.
struct TTcpListener::State::TConnectionRun {
    TConnectionRun(std::shared_ptr<State> owner, int socket) : state(std::move(owner)), connection(*state, socket) {}
    ~TConnectionRun()
    {
        connection.Close();
        state->ConnectionEnded();
    }

    std::shared_ptr<State> state;
    TListenerConnection connection;
};

void* TTcpListener::State::RunConnection(void* argument)
{
    std::unique_ptr<TConnectionRun> run(static_cast<TConnectionRun*>(argument));
    State& s = *run->state;
    // A request read after the stop began is not handled: the stop has closed its connection,
    // so no reply can reach its client. (One that waits for the card desk when the stop begins
    // is the desk's to refuse.)
    const RequestHandler unlessStopped = [&s](TConnection& connection, const std::u16string& request) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!s.active)
                return;
        }
        s.handler(connection, request);
    };
    TCPServerExecute(run->connection, unlessStopped);
    if (run->connection.ReceiveTimedOut())
        run->state->IdleConnectionClosed();
    return nullptr;
}

bool TTcpListener::State::StartConnectionThread(TConnectionRun* run)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, ConnectionStackSize);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, RunConnection, run);
    pthread_attr_destroy(&attributes);
    return result == 0;
}

void TTcpListener::State::IdleConnectionClosed()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++idleClosedTotal;
        ++idleClosedUnreported;
    }
    ReportIdleClosed();
}

void TTcpListener::State::ReportIdleClosed()
{
    // Closes not yet logged wait for the next line, so a leaking peer costs one line a minute
    // however many connections it opens.
    int closed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = Clock::now();
        if (idleClosedUnreported == 0 || (lastIdleReport && now - *lastIdleReport < idleReportInterval))
            return;
        closed = idleClosedUnreported;
        idleClosedUnreported = 0;
        lastIdleReport = now;
    }
    try {
        static const std::string idleClosed = Utf8ToCp936("空闲连接超时关闭: ");
        WriteLog(log, idleClosed + std::to_string(closed));
    } catch (...) {
        // A lost log line must not end the thread that writes it.
    }
}

void TTcpListener::State::AcceptLoop()
{
    for (;;) {
        const int listening = listenSocket.load();
        if (listening < 0)
            return;
        std::chrono::milliseconds reportCheck{-1};
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (idleTimeout.count() > 0)
                reportCheck = std::min(IdleReportCheck, idleReportInterval);
        }
        // The wait ends for a connection, for the stop (the shut-down listening socket), or
        // when idle closes may be due for their log line.
        pollfd waiting{listening, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(reportCheck.count()));
        if (reportCheck.count() > 0)
            ReportIdleClosed();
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
    openSockets.insert(socket);
    ++runningConnections;
    const auto timeout = idleTimeout;
    lock.unlock();

    std::unique_ptr<TConnectionRun> run;
    try {
        run = std::make_unique<TConnectionRun>(shared_from_this(), socket);
        if (timeout.count() > 0)
            run->connection.SetReceiveDeadline(acceptedAt + timeout);
    } catch (...) {
        Forget(socket);
        ::close(socket);
        ConnectionEnded();
        return;
    }
    if (StartConnectionThread(run.get()))
        run.release(); // the thread owns it now
    // Otherwise the run's end closes this one connection; the listener goes on.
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

void TTcpListener::State::Forget(int socket)
{
    std::lock_guard<std::mutex> lock(mutex);
    openSockets.erase(socket);
}

void TTcpListener::State::ConnectionEnded()
{
    std::lock_guard<std::mutex> lock(mutex);
    --runningConnections;
    connectionEnded.notify_all();
}

TTcpListener::TTcpListener(RequestHandler handler, TLogFile* log)
    : state(std::make_shared<State>(std::move(handler), log))
{
}

TTcpListener::~TTcpListener()
{
    try {
        Deactivate();
    } catch (...) {
        // A destructor must not throw; threads still running keep the state alive.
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
    std::lock_guard<std::mutex> lock(state->mutex);
    state->idleReportInterval = interval;
}

int TTcpListener::IdleConnectionsClosed() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->idleClosedTotal;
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

    s.boundSocket = socket;
    s.listenSocket = socket;
    try {
        s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
    } catch (const std::system_error& e) {
        s.listenSocket = -1;
        s.boundSocket = -1;
        ::close(socket);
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
    s.StopAccepting();
    s.acceptThread.join();
    ::close(s.boundSocket);
    s.boundSocket = -1;

    std::unique_lock<std::mutex> lock(s.mutex);
    // A thread waiting for its request sees the end of the stream; one inside the handler
    // goes on to its end and its reply fails quietly.
    for (const int socket : s.openSockets)
        ::shutdown(socket, SHUT_RDWR);
    for (int test = 0; test < StopTests; ++test)
        if (s.connectionEnded.wait_for(lock, StopTestInterval, [&s] { return s.runningConnections == 0; }))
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
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->runningConnections;
}

std::string ReceiveRequest(TConnection& connection)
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

void TCPServerExecute(TConnection& connection, const TTcpListener::RequestHandler& handler)
{
    try {
        const std::u16string request = DecodeRequestUtf8(ReceiveRequest(connection));
        handler(connection, request);
    } catch (...) {
        // Every failure ends the connection without a word: the peer gets no reply, and
        // nothing is shown or logged here.
    }
    try {
        connection.Close();
    } catch (...) {
    }
}

} // namespace doorlock

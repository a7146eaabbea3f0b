#include "listener/ConnectionThreadUnit.h"

#include "listener/SocketConnectionUnit.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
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

} // namespace

struct TConnectionThreads::State : std::enable_shared_from_this<State> {
    State(ConnectionHandler connectionHandler, IdleHandler idleHandler)
        : handler(std::move(connectionHandler)), idleClosed(std::move(idleHandler))
    {
    }

    const ConnectionHandler handler;
    const IdleHandler idleClosed;

    mutable std::mutex mutex;
    std::condition_variable connectionEnded;
    bool open = false;
    std::unordered_set<int> openSockets;
    int running = 0;

    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return open;
    }
    void Forget(int socket)
    {
        std::lock_guard<std::mutex> lock(mutex);
        openSockets.erase(socket);
    }
    void Ended()
    {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        connectionEnded.notify_all();
    }

    class TThreadConnection;
    struct TRun;
    static void* Run(void* argument);
};

// A connection of this set: leaves the list of open sockets before its descriptor is closed,
// so ShutDown never shuts down a number the system has reused, and is stopping once the set
// has been shut down.
class TConnectionThreads::State::TThreadConnection : public TSocketConnection {
public:
    TThreadConnection(State& owner, int socket) : TSocketConnection(socket), state(owner) {}
    ~TThreadConnection() override { TThreadConnection::Close(); }

    bool Stopping() const override { return !state.IsOpen(); }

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
struct TConnectionThreads::State::TRun {
    TRun(std::shared_ptr<State> owner, int socket) : state(std::move(owner)), connection(*state, socket) {}
    ~TRun()
    {
        connection.Close();
        state->Ended();
    }

    std::shared_ptr<State> state;
    TThreadConnection connection;
};

void* TConnectionThreads::State::Run(void* argument)
{
    std::unique_ptr<TRun> run(static_cast<TRun*>(argument));
    State& s = *run->state;
    try {
        s.handler(run->connection);
    } catch (...) {
        // The handler's error ends its connection; the listener goes on.
    }
    try {
        run->connection.Close();
    } catch (...) {
    }
    if (run->connection.ReceiveTimedOut() && s.idleClosed)
        s.idleClosed();
    return nullptr;
}

TConnectionThreads::TConnectionThreads(ConnectionHandler handler, IdleHandler idleClosed)
    : state(std::make_shared<State>(std::move(handler), std::move(idleClosed)))
{
}

void TConnectionThreads::Open()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->open = true;
}

void TConnectionThreads::Start(int socket, std::optional<Clock::time_point> receiveDeadline)
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->open) {
            ::close(socket);
            return;
        }
        state->openSockets.insert(socket);
        ++state->running;
    }
    std::unique_ptr<State::TRun> run;
    try {
        run = std::make_unique<State::TRun>(state, socket);
    } catch (...) {
        state->Forget(socket);
        ::close(socket);
        state->Ended();
        return;
    }
    if (receiveDeadline)
        run->connection.SetReceiveDeadline(*receiveDeadline);

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return; // the run's end closes this one connection; the listener goes on
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, ConnectionStackSize);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, State::Run, run.get());
    pthread_attr_destroy(&attributes);
    if (result == 0)
        run.release(); // the thread owns it now
}

void TConnectionThreads::ShutDown()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->open = false;
    for (const int socket : state->openSockets)
        ::shutdown(socket, SHUT_RDWR);
}

bool TConnectionThreads::WaitUntilEnded(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->connectionEnded.wait_for(lock, timeout, [this] { return state->running == 0; });
}

int TConnectionThreads::Running() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->running;
}

} // namespace doorlock

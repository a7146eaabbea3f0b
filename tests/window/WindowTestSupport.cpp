#include "WindowTestSupport.h"

#include "MainFormUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace doorlock {

void WindowTest::SetUp()
{
    ::unsetenv("DOORLOCK_ADMIN_PASSWORD");
    WriteFileBytes(Dir.File("Option.ini"), "[SysOption]\r\nPassword=secret\r\n");
    SysOption = std::make_unique<TSysOption>(Dir.File("Option.ini"));
    SysOption->Load();
    // Set after Load, so that it replaces whatever value loading left there.
    SysOption->DoorlockPortNo = 0;
    // The callback captures the fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    SetMessageBoxInterceptor([this](const TMessageRecord& record) { Messages.push_back(record); });
    Doorlock = nullptr;
    ShowDoorlockTestDialogHook = nullptr;
}

void WindowTest::TearDown()
{
    SetMessageBoxInterceptor(nullptr);
    Doorlock = nullptr;
    ShowDoorlockTestDialogHook = nullptr;
    SysOption.reset();
}

void WindowTest::UseSettingsWithoutPassword()
{
    // The file has a section but no Password key. The settings object is replaced as well, so call
    // this before a dialog takes a reference to the old one.
    WriteFileBytes(Dir.File("Option.ini"), "[SysOption]\r\nScanPortNo=8881\r\n");
    SysOption = std::make_unique<TSysOption>(Dir.File("Option.ini"));
    SysOption->Load();
    SysOption->DoorlockPortNo = 0;
}

DialogWatch::DialogWatch(bool expected, const char* className) : expected(expected), className(className)
{
    // Timer events are also delivered inside a modal dialog's own event loop, which lets the watch
    // act while the opening call is still blocked.
    connect(&timer, &QTimer::timeout, this, [this] { Poll(); });
    elapsed.start();
    timer.start(5);
}

DialogWatch::~DialogWatch()
{
    // Catches a test that ends before the ten seconds are up without the window having appeared.
    if (expected && !fired)
        ADD_FAILURE() << "no " << className << " was opened";
}

void DialogWatch::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && Match(modal)) {
        timer.stop();
        fired = true;
        return;
    }
    // Whatever modal window is open instead gets closed, so that the blocked call returns and the
    // test fails rather than hangs.
    if (expected && elapsed.elapsed() > 10000) {
        timer.stop();
        ADD_FAILURE() << "no " << className << " was opened within ten seconds";
        if (auto* form = qobject_cast<TMainForm*>(modal))
            form->CloseWithoutQuery();
        else if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
    }
}

// The mutex guards both flags, and the one condition variable serves both directions: the reader
// announces its entry and the test announces the release.
struct TFakeDoorlock::Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool entered = false;
};

// Call this before the read starts. Without a gate, ReadCard returns at once.
void TFakeDoorlock::HoldReadCard()
{
    gate = std::make_shared<Gate>();
    gate->held = true;
}

bool TFakeDoorlock::ReadCard(int64_t& cardNo)
{
    if (gate) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        // The condition is tested before sleeping, so a release that came first is not missed.
        gate->changed.wait(lock, [this] { return !gate->held; });
    }
    cardNo = 202403051420101;
    return true;
}

void TFakeDoorlock::WaitUntilReadCardHeld()
{
    std::unique_lock lock(gate->mutex);
    // Returns after ten seconds at the latest, whether or not a read has begun. The gate must
    // exist already.
    gate->changed.wait_for(lock, std::chrono::seconds(10), [this] { return gate->entered; });
}

void TFakeDoorlock::ReleaseReadCard()
{
    std::lock_guard lock(gate->mutex);
    gate->held = false;
    gate->changed.notify_all();
}

namespace {
sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

struct TClientSocket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~TClientSocket() { ::close(fd); }
    bool Connect(int port)
    {
        // Limits each receive to ten seconds, so a silent peer cannot block the test for good.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const sockaddr_in address = Loopback(port);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
};
} // namespace

bool PortAccepts(int port)
{
    if (port <= 0)
        return false;
    TClientSocket client;
    return client.Connect(port);
}

std::string Exchange(int port, const std::string& request)
{
    TClientSocket client;
    if (!client.Connect(port))
        return "";
    // A zero byte ends each message, so a request of 5 characters is sent as 6 bytes.
    const std::string framed = request + std::string(1, '\0');
    // With MSG_NOSIGNAL a closed connection gives an error instead of a SIGPIPE that would end the
    // test program.
    if (::send(client.fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
        return "";
    std::string reply;
    char c;
    // Reads up to the zero byte. If the peer closes or the timeout strikes first, the partial
    // reply is dropped, so an empty result can mean failure as well as an empty reply.
    while (::recv(client.fd, &c, 1, 0) == 1) {
        if (c == '\0')
            return reply;
        reply += c;
    }
    return "";
}

TBlockingSocket::TBlockingSocket()
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    // The port in the address is still 0, so the system picks a free one and getsockname reports
    // which.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot bind the blocking socket");
    port = ntohs(address.sin_port);
}

TBlockingSocket::~TBlockingSocket()
{
    ::close(fd);
}

} // namespace doorlock

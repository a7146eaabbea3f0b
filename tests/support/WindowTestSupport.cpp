/*
 * Sets up the window fixture in stages: SetUp writes the settings and starts catching message
 * boxes, a test may then change settings or driver, and the first Server() call fixes those
 * choices. Serve puts a run on that server. TBlockingSocket is independent of the fixture and
 * keeps a port occupied.
 */
#include "tests/support/WindowTestSupport.h"

#include "tests/support/ForwardingDoorlock.h"
#include "ui/MainFormUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace doorlock {

void WindowTest::SetUp()
{
    ::unsetenv("DOORLOCK_ADMIN_PASSWORD");
    WriteFileBytes(Dir.File("Option.ini"), "[SysOption]\r\nPassword=secret\r\nDoorlockPortNo=0\r\n");
    catcher =
        std::make_unique<TMessageBoxCatcher>([this](const TMessageRecord& record) { Messages.push_back(record); });
}

void WindowTest::TearDown()
{
    // The run was built on the server, so it goes first; the catcher goes last, so boxes raised
    // during shutdown still land in Messages.
    run.reset();
    server.reset();
    catcher.reset();
}

void WindowTest::UseSettingsWithoutPassword()
{
    WriteFileBytes(Dir.File("Option.ini"), "[SysOption]\r\nScanPortNo=8881\r\nDoorlockPortNo=0\r\n");
}

TDoorlockServer& WindowTest::Server()
{
    if (!server) {
        TServerOptions options;
        options.DataDirectory = ServerDataDir.empty() ? Dir.Dir() : ServerDataDir;
        // A local copy lets the lambda capture the pointer itself instead of the fixture; null
        // means no driver was chosen.
        TBaseDoorlock* driver = serverDriver;
        options.CreateDriver = [driver](TOption&, TLogFile&, std::mutex&, const TClock&) { return ForwardTo(driver); };
        server = std::make_unique<TDoorlockServer>(options);
    }
    return *server;
}

TServerRun& WindowTest::Serve(TMainForm& form)
{
    run = std::make_unique<TServerRun>(Server(), form.RunHooks({}));
    form.WatchRun(run.get());
    run->Start();
    return *run;
}

TBlockingSocket::TBlockingSocket()
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    // The address leaves the port at 0, so bind picks a free one and getsockname reads back which.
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

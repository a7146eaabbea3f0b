// The program's listener and its real request handler over the base driver, which fails
// every card operation at once: shows what listening, reading, logging and answering cost
// without the encoder library and the card database.
//   base-driver-server [--port P] [--dir DIR]
// With --dir the handler writes the day's log into DIR, as the program does beside itself;
// without it nothing is logged.
// Prints "port <n>" once it listens; SIGTERM or SIGINT stops it.
#include "BenchListener.h"

#include "BaseDoorlockUnit.h"
#include "DateTimeUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "LogFileUnit.h"

int main(int argc, char** argv)
{
    using namespace doorlock;
    const sigset_t stop = bench::BlockStopSignals();
    std::signal(SIGPIPE, SIG_IGN);
    const bench::Options options(argc, argv, "[--port P] [--dir DIR]");
    std::string dir = options.Text("dir");
    if (!dir.empty()) {
        if (dir.back() != '/')
            dir += '/';
        LogFile = std::make_unique<TLogFile>(LogFileNameFor(dir, Now()));
    }
    TBaseDoorlock driver;
    Doorlock = &driver;

    int status = 0;
    {
        // As the main window's listener: one handler per connection, run under RequestLock.
        TTcpListener listener([](TConnection& connection, const std::u16string& request) {
            TDoorlockMessageHandler handler(nullptr);
            handler.HandleMessage(connection, request);
        });
        status = bench::ServeUntilStopped("base-driver-server", stop, listener,
                                          static_cast<int>(options.Number("port", 0)));
    }
    Doorlock = nullptr;
    LogFile.reset();
    return status;
}

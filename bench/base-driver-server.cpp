// The program's listener and its real request handler over the base driver, which fails
// every card operation at once: shows what listening, reading, logging and answering cost
// without the encoder library and the card database.
//   base-driver-server [--port P] [--dir DIR]
// With --dir the handler writes the day's log into DIR, as the program does beside itself;
// without it nothing is logged.
// Prints "port <n>" once it listens; SIGTERM or SIGINT stops it.
#include "bench/BenchListener.h"

#include "driver/BaseDoorlockUnit.h"
#include "platform/DateTimeUnit.h"
#include "doorlock_service/DoorlockMessageHandlerUnit.h"
#include "storage/LogFileUnit.h"

int main(int argc, char** argv)
{
    using namespace doorlock;
    const sigset_t stop = bench::BlockStopSignals();
    std::signal(SIGPIPE, SIG_IGN);
    const bench::Options options(argc, argv, "[--port P] [--dir DIR]");
    std::string dir = options.Text("dir");
    std::unique_ptr<TLogFile> log;
    if (!dir.empty()) {
        if (dir.back() != '/')
            dir += '/';
        log = std::make_unique<TLogFile>(LogFileNameFor(dir, Now()));
    }
    TBaseDoorlock driver;
    std::mutex requestLock;
    TDoorlockContext context;
    context.Driver = &driver;
    context.Log = log.get();
    context.RequestLock = &requestLock;

    int status = 0;
    {
        // As the main window's listener: one handler per connection, run under the request lock.
        TTcpListener listener(
            [&context](TConnection& connection, const std::u16string& request) {
                TDoorlockMessageHandler handler(context);
                handler.HandleMessage(connection, request);
            },
            requestLock, log.get());
        status =
            bench::ServeUntilStopped("base-driver-server", stop, listener, static_cast<int>(options.Number("port", 0)));
    }
    return status;
}

// The program's listener and its real request handler over the base driver, which fails
// every card operation at once: shows what listening, reading, logging and answering cost
// without the encoder library and the card database.
//   base-driver-server [--port P] [--dir DIR]
// With --dir the handler writes the day's log into DIR, as the program does beside itself;
// without it nothing is logged.
// Prints "port <n>" once it listens; SIGTERM or SIGINT stops it.
#include "bench/BenchListener.h"

#include "encoder/BaseDoorlockUnit.h"
#include "platform/DateTimeUnit.h"
#include "cards/CardDeskUnit.h"
#include "protocols/xml/XmlConnectionUnit.h"
#include "platform/LogFileUnit.h"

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
    TCardDesk desk(&driver, nullptr, nullptr, log.get(), requestLock);

    int status = 0;
    {
        // As the server's listener: one handler per connection, each on the card desk.
        TTcpListener listener([&desk](TConnection& connection) { ServeXmlConnection(connection, desk); }, log.get());
        status =
            bench::ServeUntilStopped("base-driver-server", stop, listener, static_cast<int>(options.Number("port", 0)));
    }
    return status;
}

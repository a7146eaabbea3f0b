// The program's listener with a handler that answers at once: shows what the listener itself
// costs, apart from request handling, the encoder and the log.
//   listener-server [--port P]     (0 or none: a free port)
// Prints "port <n>" once it listens; SIGTERM or SIGINT stops it.
#include "bench/BenchListener.h"

#include "platform/CodePageUnit.h"
#include "protocols/xml/XmlFramingUnit.h"

int main(int argc, char** argv)
{
    using namespace doorlock;
    const sigset_t stop = bench::BlockStopSignals();
    const bench::Options options(argc, argv, "[--port P]");
    TTcpListener listener(
        [](TConnection& connection) {
            // The request is read and converted as the program does, then answered at once.
            (void)Utf8RequestToCp936(ReceiveRequestFrame(connection));
            connection.Send(bench::FixedReply.c_str(), bench::FixedReply.size() + 1);
        },
        nullptr);
    return bench::ServeUntilStopped("listener-server", stop, listener, static_cast<int>(options.Number("port", 0)));
}

// The program's listener with a handler that answers at once: shows what the listener itself
// costs, apart from request handling, the encoder and the log.
//   listener-server [--port P]     (0 or none: a free port)
// Prints "port <n>" once it listens; SIGTERM or SIGINT stops it.
#include "BenchNet.h"
#include "ListenerUnit.h"

#include <csignal>
#include <pthread.h>

int main(int argc, char** argv)
{
    const bench::Options options(argc, argv, "[--port P]");
    // Blocked before any thread starts, so that only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    TTcpListener listener([](TConnection& connection, const std::u16string&) {
        connection.Send(bench::FixedReply.c_str(), bench::FixedReply.size() + 1);
    });
    listener.SetPort(static_cast<int>(options.Number("port", 0)));
    try {
        listener.Activate();
    } catch (const std::exception& e) {
        std::cerr << "listener-server: " << e.what() << '\n';
        return 1;
    }
    std::cout << "port " << listener.Port() << std::endl;
    int received = 0;
    sigwait(&stop, &received);
    try {
        listener.Deactivate();
    } catch (const std::exception& e) {
        std::cerr << "listener-server: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

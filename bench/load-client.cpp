// Sends one request per connection from several concurrent clients and prints the rate and
// the latency of the exchange (connect to end of reply).
//   load-client --port P [--clients 8] [--requests 2000] [--request TEXT | --request-file F]
// Last line: "rate <requests/s> p50 <ms> p99 <ms> failures <n>".
#include "bench/BenchNet.h"
// Built without the platform library: the descriptor helpers are compiled in here.
#include "platform/PosixUnit.cpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

int main(int argc, char** argv)
{
    using namespace doorlock;
    const bench::Options options(argc, argv,
                                 "--port P [--clients N] [--requests N] [--request TEXT | --request-file F]");
    const int port = static_cast<int>(options.Number("port", 0));
    const long clients = std::max(1L, options.Number("clients", 8));
    const long requests = std::max(1L, options.Number("requests", 2000));
    const std::string request = options.Request();
    if (port <= 0) {
        std::cerr << "--port is required\n";
        return 2;
    }

    std::atomic<long> next{0}, failures{0};
    std::mutex mutex;
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(requests));
    std::string sampleReply;

    const auto start = bench::Clock::now();
    std::vector<std::thread> threads;
    for (long c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            std::vector<double> mine;
            std::string reply;
            while (next.fetch_add(1) < requests) {
                const auto sent = bench::Clock::now();
                if (bench::Exchange(port, request, reply))
                    mine.push_back(bench::MillisecondsSince(sent));
                else
                    ++failures;
            }
            std::lock_guard<std::mutex> lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
            if (sampleReply.empty())
                sampleReply = reply;
        });
    for (auto& t : threads)
        t.join();
    const double seconds = bench::MillisecondsSince(start) / 1000;

    const double rate = static_cast<double>(latencies.size()) / seconds;
    std::cout << "requests " << requests << " clients " << clients << " seconds " << seconds << '\n';
    std::cout << "sample reply: " << sampleReply << '\n';
    std::printf("rate %.1f p50 %.3f p99 %.3f failures %ld\n", rate, bench::Percentile(latencies, 0.50),
                bench::Percentile(latencies, 0.99), failures.load());
    return failures == requests ? 1 : 0;
}

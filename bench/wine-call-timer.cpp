// Times calls of an encoder library loaded with dlopen (bench/wine-encoder.sh gives it
// libCardWR-wine.so): the first call alone, then N more of one function, and prints the
// figures as "first_ms <ms>" and "calls <n> median_us <us> p99_us <us> result <code>".
//
//   wine-call-timer LIBRARY FUNCTION COUNT      FUNCTION: R03_Card or L03_Card, on port 1
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dlfcn.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: wine-call-timer LIBRARY R03_Card|L03_Card COUNT\n");
        return 2;
    }
    void* library = ::dlopen(argv[1], RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    using TPortCall = int (*)(const char*);
    const auto call = reinterpret_cast<TPortCall>(::dlsym(library, argv[2]));
    const int count = std::atoi(argv[3]);
    if (!call || count < 1) {
        std::fprintf(stderr, "no function %s, or no count\n", argv[2]);
        return 2;
    }
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    int result = call("1");
    std::printf("first_ms %.1f result %d\n", std::chrono::duration<double, std::milli>(clock::now() - start).count(),
                result);
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        start = clock::now();
        result = call("1");
        micros.push_back(std::chrono::duration<double, std::micro>(clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("calls %d median_us %.0f p99_us %.0f result %d\n", count, micros[micros.size() / 2],
                micros[std::min(micros.size() - 1, micros.size() * 99 / 100)], result);
    return 0;
}

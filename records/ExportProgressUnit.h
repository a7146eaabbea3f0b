#pragma once
// The figures of a long export while it runs: records written out of those that match, and
// the rate. Counted on the exporting thread; shown at most every interval, so that showing
// them costs the export nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace doorlock {

struct TExportProgress {
    int64_t Written = 0;
    // Records that match; -1 when not known.
    int64_t Total = -1;
    // Records written per second since the start; 0 before any time has passed.
    int64_t PerSecond = 0;
    // Written out of Total in thousandths (a progress bar's steps), 0 when Total is not known.
    int Permille() const;
};

class TExportProgressMeter {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    // The start is the clock's time now.
    TExportProgressMeter(
        int64_t total, std::chrono::milliseconds interval,
        TClock clock = [] { return std::chrono::steady_clock::now(); });
    // Counts one record written; true when the figures are due to be shown again (once an
    // interval has passed since they last were, and at the last record that matches).
    bool Count();
    TExportProgress Figures() const;

private:
    TClock clock;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastShown;
    std::chrono::milliseconds interval;
    int64_t total;
    int64_t written = 0;
};

// "12000 of 1000000 records (1%), 150000 records/s": the line of the report's progress.
std::string ExportProgressLine(const TExportProgress& progress);

} // namespace doorlock

/*
 * Counts an export's records against a clock and turns the counts into one line of text: Count
 * runs once per record and tells the caller when to show, Figures takes a snapshot, and
 * ExportProgressLine formats it.
 */
#include "records/ExportProgressUnit.h"

#include <algorithm>

namespace doorlock {

int TExportProgress::Permille() const
{
    // Covers the unknown total (-1) and an empty listing (0), which would divide by zero.
    if (Total <= 0)
        return 0;
    return static_cast<int>(std::min<int64_t>(Written, Total) * 1000 / Total);
}

// Members are initialised in declaration order, clock first, so start can already call it.
TExportProgressMeter::TExportProgressMeter(int64_t total_, std::chrono::milliseconds interval_, TClock clock_)
    : clock(std::move(clock_)), start(clock()), lastShown(start), interval(interval_), total(total_)
{
}

bool TExportProgressMeter::Count()
{
    ++written;
    // An unknown total of -1 never matches, so the interval alone decides then.
    if (written == total)
        return true;
    const auto now = clock();
    if (now - lastShown < interval)
        return false;
    lastShown = now;
    return true;
}

TExportProgress TExportProgressMeter::Figures() const
{
    TExportProgress figures;
    figures.Written = written;
    figures.Total = total;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - start).count();
    figures.PerSecond = elapsed > 0 ? written * 1000 / elapsed : 0;
    return figures;
}

std::string ExportProgressLine(const TExportProgress& progress)
{
    std::string line = std::to_string(progress.Written);
    if (progress.Total >= 0)
        line +=
            " of " + std::to_string(progress.Total) + " records (" + std::to_string(progress.Permille() / 10) + "%)";
    else
        line += " records";
    return line + ", " + std::to_string(progress.PerSecond) + " records/s";
}

} // namespace doorlock

// The figures a running export shows: records written out of those that match, the rate, and
// how often they are shown, on a clock the test moves.
#include "records/ExportProgressUnit.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <chrono>

namespace doorlock {
namespace {

using namespace std::chrono_literals;

// The lambda from Clock() captures this, so the struct must stay in place and outlive the meter
// that holds it. The tests declare it before the meter, which is therefore destroyed first.
struct TFakeClock {
    std::chrono::steady_clock::time_point now{};
    TExportProgressMeter::TClock Clock()
    {
        return [this] { return now; };
    }
};

TEST(ExportProgressMeter, CountsWrittenOutOfTotalAndTheRate)
{
    TFakeClock clock;
    TExportProgressMeter meter(1000, 100ms, clock.Clock());
    for (int i = 0; i < 250; ++i)
        meter.Count();
    clock.now += 500ms;
    const TExportProgress figures = meter.Figures();
    EXPECT_EQ(figures.Written, 250);
    EXPECT_EQ(figures.Total, 1000);
    EXPECT_EQ(figures.PerSecond, 500);
    EXPECT_EQ(figures.Permille(), 250);
    EXPECT_EQ(ExportProgressLine(figures), "250 of 1000 records (25%), 500 records/s");
}

TEST(ExportProgressMeter, IsDueOncePerIntervalAndAtTheLastRecord)
{
    TFakeClock clock;
    TExportProgressMeter meter(5, 100ms, clock.Clock());
    EXPECT_FALSE(meter.Count()); // no time has passed
    clock.now += 99ms;
    EXPECT_FALSE(meter.Count());
    clock.now += 1ms;
    // The limit is inclusive: 99 ms is too early and exactly 100 ms is due.
    EXPECT_TRUE(meter.Count());  // a whole interval since the start
    EXPECT_FALSE(meter.Count()); // and none since it was shown
    // The fifth call is due without time having passed, because 5 equals the total; otherwise the
    // last figures shown could stop short of it.
    EXPECT_TRUE(meter.Count());  // the last of the five
}

struct TFiguresCase {
    const char* name;
    int64_t written;
    // A total of -1 means that the number of matches is unknown; 0 means that nothing matches.
    int64_t total;
    std::chrono::milliseconds elapsed;
    int permille;
    int64_t perSecond;
    std::string line;
};

class ExportProgressFigures : public ::testing::TestWithParam<TFiguresCase> {};

TEST_P(ExportProgressFigures, AreWhatTheBarAndTheLineShow)
{
    TFakeClock clock;
    TExportProgressMeter meter(GetParam().total, 100ms, clock.Clock());
    for (int64_t i = 0; i < GetParam().written; ++i)
        meter.Count();
    clock.now += GetParam().elapsed;
    const TExportProgress figures = meter.Figures();
    EXPECT_EQ(figures.Permille(), GetParam().permille);
    EXPECT_EQ(figures.PerSecond, GetParam().perSecond);
    EXPECT_EQ(ExportProgressLine(figures), GetParam().line);
}

// With no time passed the rate is 0, not a division by zero, and a total of 0 gives 0 permille.
// Twelve of ten stays at 1000 permille, though the line still names both counts. An unknown total
// drops the "of" part and the percentage from the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportProgressFigures,
    ::testing::Values(TFiguresCase{"NothingYet", 0, 10, 0ms, 0, 0, "0 of 10 records (0%), 0 records/s"},
                      TFiguresCase{"NoTimePassed", 3, 10, 0ms, 300, 0, "3 of 10 records (30%), 0 records/s"},
                      TFiguresCase{"Done", 10, 10, 2000ms, 1000, 5, "10 of 10 records (100%), 5 records/s"},
                      TFiguresCase{"NothingMatches", 0, 0, 10ms, 0, 0, "0 of 0 records (0%), 0 records/s"},
                      TFiguresCase{"TotalUnknown", 7, -1, 1000ms, 0, 7, "7 records, 7 records/s"},
                      TFiguresCase{"MoreThanCounted", 12, 10, 1000ms, 1000, 12,
                                   "12 of 10 records (100%), 12 records/s"}),
    RowName);

} // namespace
} // namespace doorlock

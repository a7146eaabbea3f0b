/*
 * Checks the log writer by reading back the bytes it left in a temporary directory. Most tests
 * drive it with a clock they set themselves, so the stamps and the daily file names can be
 * compared exactly; those that run on the default clock look at the text or the shape of a line
 * instead. The log is used in its two ways, with one fixed file and with a file for each day, and
 * the record spool joins in where the permissions of new files are checked.
 */
#include "platform/DateTimeUnit.h"
#include "platform/LogFileUnit.h"
#include "records/RecordSpoolUnit.h"
#include "tests/support/FixedClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

namespace doorlock {

namespace {

class LogFileTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(LogFileTest, NameIsTheStartDay)
{
    // A fraction of 0.99 is shortly before midnight; the name takes the whole day and does not
    // round up to the 6th.
    EXPECT_EQ(LogFileNameFor("/opt/x/", EncodeDate(2024, 3, 5) + 0.99), "/opt/x/20240305.LOG");
}

TEST_F(LogFileTest, EntriesAreStampedAndEndInCrLf)
{
    const std::string file = dir.File("20240305.LOG");
    TFixedClock clock(EncodeDate(2024, 3, 5) + EncodeTime(14, 30, 15, 0));
    TLogFile log(file, clock.Clock());
    EXPECT_FALSE(std::filesystem::exists(file)); // no entry, no file
    // The line break inside the text and the bytes above 0x7F come out as they went in. The entry
    // gets one stamp at its start and one CR LF at its end, not one for each line of the text.
    log.WriteLog("\xCA\xD5\xB5\xBD\xCF\xFB\xCF\xA2: \r\n<req/>");
    log.WriteLog("");
    clock.Set(EncodeDate(2024, 3, 6) + EncodeTime(0, 0, 1, 0)); // after midnight: same file
    log.WriteLog("second");
    EXPECT_EQ(ReadFileBytes(file), "2024-03-05 14:30:15 \xCA\xD5\xB5\xBD\xCF\xFB\xCF\xA2: \r\n<req/>\r\n"
                                   "2024-03-05 14:30:15 \r\n"
                                   "2024-03-06 00:00:01 second\r\n");
}

// A log that follows the calendar: the entry's own moment names its file, so the first entry
// after midnight opens the next day's file and the day before stays as it was.
TEST_F(LogFileTest, DailyLogMovesToTheNextDaysFileAtMidnight)
{
    TFixedClock clock(0);
    TLogFile log(TLogFile::TDaily{dir.Dir()}, clock.Clock());
    // FileNameAt is asked for a day with no entry yet. The expected name is put together without a
    // slash, so dir.Dir() has to end in one.
    EXPECT_EQ(log.FileNameAt(EncodeDate(2024, 2, 29) + 0.5), dir.Dir() + "20240229.LOG");
    struct Entry {
        TDateTime at;
        const char* text;
    };
    // The rows sit on both sides of midnight: 23:59:59.999 still belongs to the 28th, while
    // 00:00:00 is already the 29th. The leap day is followed by 1 March.
    const Entry entries[] = {
        {EncodeDate(2024, 2, 28) + EncodeTime(23, 59, 59, 999), "last of the 28th"},
        {EncodeDate(2024, 2, 29) + EncodeTime(0, 0, 0, 0), "midnight"},
        {EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 58, 0), "leap day"},
        {EncodeDate(2024, 3, 1) + EncodeTime(0, 0, 1, 0), "first of March"},
    };
    for (const Entry& entry : entries) {
        clock.Set(entry.at);
        log.WriteLog(entry.text);
    }
    EXPECT_EQ(ReadFileBytes(dir.File("20240228.LOG")), "2024-02-28 23:59:59 last of the 28th\r\n");
    EXPECT_EQ(ReadFileBytes(dir.File("20240229.LOG")), "2024-02-29 00:00:00 midnight\r\n"
                                                       "2024-02-29 23:59:58 leap day\r\n");
    EXPECT_EQ(ReadFileBytes(dir.File("20240301.LOG")), "2024-03-01 00:00:01 first of March\r\n");
    // With daily files there is no one name to hold, so FileName stays empty even after entries
    // were written.
    EXPECT_TRUE(log.FileName.empty());
}

TEST_F(LogFileTest, FailuresAreAbsorbedAndADeletedFileComesBack)
{
    // The directory "missing" does not exist, so the file cannot be opened. The entry is lost, but
    // the caller must not notice.
    TLogFile unwritable(dir.File("missing/20240305.LOG"));
    EXPECT_NO_THROW(unwritable.WriteLog("lost"));

    const std::string file = dir.File("20240305.LOG");
    TLogFile log(file);
    log.WriteLog("one");
    // A log that kept its file open would go on writing to the removed one, and "two" would never
    // show under this name.
    std::filesystem::remove(file);
    log.WriteLog("two");
    const std::string content = ReadFileBytes(file);
    EXPECT_EQ(content.find("one"), std::string::npos);
    EXPECT_NE(content.find("two\r\n"), std::string::npos);
}

// The process's file-creation mask as the kernel reports it, read without changing it.
mode_t CurrentUmask()
{
    // The kernel gives the mask in octal after the label, as in "Umask:", a tab and "0022".
    // substr(6) drops the label, stoul skips the tab, and base 8 makes 0022 the number 18.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    throw std::runtime_error("no Umask in /proc/self/status");
}

// The log and the spool hold guests' names: a new file is readable by its owner and group,
// never by every user, whichever way the log names its files.
TEST_F(LogFileTest, NewFilesAreNotReadableByOtherUsers)
{
    struct Case {
        const char* name;
        std::function<void()> create;
        std::string file;
    };
    const TClock clock = FixedAt(EncodeDate(2024, 3, 5) + 0.5);
    // Each row makes its file through a short-lived object that is gone when the lambda returns.
    // The daily row's name follows from the fixed clock, which stands at noon on 5 March 2024.
    const Case cases[] = {
        {"Fixed", [&] { TLogFile(dir.File("fixed.LOG"), clock).WriteLog("guest"); }, dir.File("fixed.LOG")},
        {"Daily", [&] { TLogFile(TLogFile::TDaily{dir.Dir()}, clock).WriteLog("guest"); }, dir.File("20240305.LOG")},
        {"Spool", [&] { TRecordSpool spool(dir.File("Spool.db")); }, dir.File("Spool.db")},
    };
    for (const Case& c : cases) {
        c.create();
        struct stat info {};
        ASSERT_EQ(::stat(c.file.c_str(), &info), 0) << c.name;
        // The umask may only take bits away: with 022 the mode stays 0640, with 077 it becomes
        // 0600.
        EXPECT_EQ(info.st_mode & 0777, 0640 & ~CurrentUmask()) << c.name;
    }
}

TEST_F(LogFileTest, ManyThreadsWriteWholeLines)
{
    const std::string file = dir.File("20240305.LOG");
    // One log object is shared by all the workers, so the writer itself has to keep entries apart.
    // The 300 filler characters make an entry long enough for mixed writes to show.
    TLogFile log(file);
    const int threads = 8, perThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&log, t] {
            for (int i = 0; i < perThread; ++i)
                log.WriteLog("thread " + std::to_string(t) + " entry " + std::to_string(i) + std::string(300, 'x'));
        });
    for (auto& w : workers)
        w.join();
    const std::string content = ReadFileBytes(file);
    // The text is cut at LF, so the CR is still at the end of each piece. regex_match needs the
    // whole piece to fit, so two entries run together or one torn apart fail.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d thread \d entry \d+x{300}\r)");
    size_t lines = 0, pos = 0;
    while (pos < content.size()) {
        const size_t nl = content.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_TRUE(std::regex_match(content.substr(pos, nl - pos), line)) << content.substr(pos, nl - pos);
        ++lines;
        pos = nl + 1;
    }
    // 8 threads with 200 entries each must give 1600 lines; this catches entries that vanished
    // without damaging a neighbour.
    EXPECT_EQ(lines, static_cast<size_t>(threads * perThread));
}

} // namespace

} // namespace doorlock

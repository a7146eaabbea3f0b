#pragma once
// The log: one entry = "yyyy-mm-dd hh:nn:ss " + the text's bytes unchanged + CR LF. The file is
// opened, appended to and closed for every entry under the writer's own lock; every
// input/output failure is absorbed and the entry lost, whole: a part that a full disk took
// is cut off again, so the file stays a sequence of whole entries.
//
// Two ways of naming the file: one fixed file (the day the program started, beside it), or
// the calendar (a service running for months), where each entry goes into the file of the
// day it is written. Each entry's moment is read from the clock the log is given.
#include "platform/DateTimeUnit.h"

#include <memory>
#include <mutex>
#include <string>

namespace doorlock {

class TLogFile {
public:
    // Every entry goes into this one file, whatever the day.
    explicit TLogFile(std::string fileName, TClock clock = Now);

    // Every entry goes into "<directory>yyyymmdd.LOG" of the moment it is written.
    struct TDaily {
        std::string Directory; // ends with "/"
    };
    explicit TLogFile(TDaily daily, TClock clock = Now);

    // The fixed file; empty when the log follows the calendar.
    const std::string FileName;
    // The file an entry written at the given moment goes into.
    std::string FileNameAt(double time) const;
    void WriteLog(const std::string& text);

private:
    const std::string dailyDirectory;
    const bool daily = false;
    const TClock Clock;
    std::mutex mutex;
};

// The log file's name for a program started at the given moment: "<dir>yyyymmdd.LOG".
std::string LogFileNameFor(const std::string& programDirectory, double startTime);

// Writes to the given log when there is one.
void WriteLog(TLogFile* log, const std::string& text);

} // namespace doorlock

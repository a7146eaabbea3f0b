#pragma once
// The day's log beside the program: one entry = "yyyy-mm-dd hh:nn:ss " + the text's bytes
// unchanged + CR LF. The file is opened, appended to and closed for every entry under the
// writer's own lock; every input/output failure is absorbed and the entry lost.
#include <memory>
#include <mutex>
#include <string>

namespace doorlock {

class TLogFile {
public:
    explicit TLogFile(std::string fileName);
    const std::string FileName;
    void WriteLog(const std::string& text);

private:
    std::mutex mutex;
};

// The log file's name for a program started at the given moment: "<dir>yyyymmdd.LOG".
std::string LogFileNameFor(const std::string& programDirectory, double startTime);

extern std::unique_ptr<TLogFile> LogFile;

// Writes to the given log when there is one.
void WriteLog(TLogFile* log, const std::string& text);

} // namespace doorlock

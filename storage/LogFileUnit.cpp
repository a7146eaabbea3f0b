#include "LogFileUnit.h"

#include "DateTimeUnit.h"
#include "PosixUnit.h"

#include <fcntl.h>

namespace doorlock {

std::unique_ptr<TLogFile> LogFile;

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

TLogFile::TLogFile(TDaily dailyLog) : dailyDirectory(std::move(dailyLog.Directory)), daily(true) {}

std::string TLogFile::FileNameAt(double time) const
{
    return daily ? LogFileNameFor(dailyDirectory, time) : FileName;
}

void TLogFile::WriteLog(const std::string& text)
{
    std::string entry;
    entry.reserve(text.size() + 22);
    // The moment is taken under the lock, so that entries stand in the order of their stamps
    // and an entry after midnight never lands before one of the day before.
    std::lock_guard<std::mutex> lock(mutex);
    const TDateTime now = Now();
    entry = FormatDateTime("yyyy-mm-dd hh:nn:ss ", now);
    entry += text;
    entry += "\r\n";
    const TOwnedFd fd(::open(FileNameAt(now).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd)
        WriteAll(fd.get(), entry);
}

std::string LogFileNameFor(const std::string& programDirectory, double startTime)
{
    return programDirectory + FormatDateTime("yyyymmdd", startTime) + ".LOG";
}

void WriteLog(TLogFile* log, const std::string& text)
{
    if (log)
        log->WriteLog(text);
}

} // namespace doorlock

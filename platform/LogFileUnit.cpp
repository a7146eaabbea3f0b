#include "platform/LogFileUnit.h"

#include "platform/DateTimeUnit.h"
#include "platform/PosixUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace doorlock {

TLogFile::TLogFile(std::string fileName, TClock clock) : FileName(std::move(fileName)), Clock(std::move(clock)) {}

TLogFile::TLogFile(TDaily dailyLog, TClock clock)
    : dailyDirectory(std::move(dailyLog.Directory)), daily(true), Clock(std::move(clock))
{
}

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
    const TDateTime now = Clock();
    entry = FormatDateTime("yyyy-mm-dd hh:nn:ss ", now);
    entry += text;
    entry += "\r\n";
    // The log holds guests' names: owner and group only. The mode is given at creation, so
    // the process's umask stays the operator's.
    const TOwnedFd fd(::open(FileNameAt(now).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (!fd)
        return;
    struct stat before {};
    const bool sized = ::fstat(fd.get(), &before) == 0;
    if (WriteAll(fd.get(), entry) || !sized)
        return;
    // A full disk may take the first part of an entry and refuse the rest. The part is cut off
    // again, so that the entry is lost whole and the next one starts on a line of its own
    // instead of being glued to a torn line. A file that cannot be cut stays as it is.
    [[maybe_unused]] const int cut = ::ftruncate(fd.get(), before.st_size);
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

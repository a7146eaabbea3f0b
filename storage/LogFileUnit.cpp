#include "LogFileUnit.h"

#include "DateTimeUnit.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace doorlock {

std::unique_ptr<TLogFile> LogFile;

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

void TLogFile::WriteLog(const std::string& text)
{
    // The entry is built before the lock is taken; only the file is touched under it.
    std::string entry;
    entry.reserve(text.size() + 22);
    std::lock_guard<std::mutex> lock(mutex);
    entry = FormatDateTime("yyyy-mm-dd hh:nn:ss ", Now());
    entry += text;
    entry += "\r\n";
    const int fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < entry.size()) {
        const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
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

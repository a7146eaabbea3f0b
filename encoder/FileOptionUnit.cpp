#include "encoder/FileOptionUnit.h"

#include "platform/ExceptionsUnit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace doorlock {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

EInOutError FileError(const std::string& what, const std::string& fileName)
{
    return EInOutError(what + " \"" + fileName + "\": " + std::strerror(errno));
}

} // namespace

void ReadCardDataFile(const std::string& fileName, std::string& cardData)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName.c_str(), "re"));
    if (!file)
        throw FileError("Cannot open file", fileName);
    char* buffer = nullptr;
    size_t capacity = 0;
    errno = 0;
    const ssize_t length = ::getline(&buffer, &capacity, file.get());
    std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    // getline gives -1 both at the end of an empty file and on a read error (a directory).
    if (length < 0 && std::ferror(file.get()))
        throw FileError("Cannot read file", fileName);
    std::string line = length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    cardData = std::move(line);
}

} // namespace doorlock

#pragma once
// Small helpers shared by the tests: a temporary directory removed at the end, whole file
// reads and writes, CP936 literals, and a client of a server on 127.0.0.1.
#include "tests/support/LoopbackClient.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cstdlib>
#include <unistd.h>

namespace doorlock {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "doorlock-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The directory with a trailing "/", like the program directory.
    std::string Dir() const { return path_.string() + "/"; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A log file's entries without their time stamps ("yyyy-mm-dd hh:nn:ss "), one a line.
inline std::vector<std::string> LogTexts(const std::string& file)
{
    std::vector<std::string> texts;
    const std::string bytes = ReadFileBytes(file);
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        texts.push_back(bytes.substr(start + 20, end - start - 20));
    return texts;
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// How many times part stands in text, overlapping ones counted.
inline size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The CP936 bytes of a UTF-8 literal written in a test.
std::string Gbk(const std::string& utf8);

// The folder of the running test binary, ending with "/": the programs that a test runs are
// built beside it.
std::string TestBinaryDirectory();

// A shell command run to its end: its exit status (-1 when it did not exit normally) and what
// it wrote on standard output and standard error together.
struct TCommandRun {
    int exitCode = -1;
    std::string output;
};
TCommandRun RunCommand(const std::string& command);

// A port of 127.0.0.1 (and of every address) that was free a moment ago, drawn below the
// range of ports that the kernel hands out by itself.
int FreeLoopbackPort();

} // namespace doorlock

#include "ProfileFileUnit.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace doorlock {

namespace {

struct Line {
    std::string text; // without its line end
    std::string end;  // "\r\n", "\n" or "" for a last line without one
};

bool ReadWholeFile(const std::string& fileName, std::string& content)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    content = buffer.str();
    return true;
}

std::vector<Line> SplitLines(const std::string& content)
{
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        const size_t nl = content.find('\n', pos);
        Line line;
        if (nl == std::string::npos) {
            line.text = content.substr(pos);
            pos = content.size();
        } else {
            line.text = content.substr(pos, nl - pos);
            line.end = "\n";
            if (!line.text.empty() && line.text.back() == '\r') {
                line.text.pop_back();
                line.end = "\r\n";
            }
            pos = nl + 1;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b]))
        ++b;
    while (e > b && IsSpace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// A section header "[name]" (a header without "]" runs to the end of its line).
bool SectionName(const std::string& text, std::string& name)
{
    const std::string t = Trim(text);
    if (t.empty() || t[0] != '[')
        return false;
    const size_t close = t.find(']');
    name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

bool KeyName(const std::string& text, std::string& name)
{
    const std::string t = Trim(text);
    if (t.empty() || t[0] == ';')
        return false;
    const size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    name = Trim(t.substr(0, eq));
    return true;
}

struct Location {
    long sectionLine = -1;   // index of the header
    long lastContent = -1;   // last non-blank line of the section (the header when empty)
    long keyLine = -1;       // index of the key's line
};

Location Find(const std::vector<Line>& lines, const std::string& section, const std::string& key)
{
    Location loc;
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (SectionName(lines[i].text, name)) {
            if (inSection)
                break;
            if (EqualsNoCase(name, Trim(section))) {
                inSection = true;
                loc.sectionLine = loc.lastContent = static_cast<long>(i);
            }
            continue;
        }
        if (!inSection)
            continue;
        if (!Trim(lines[i].text).empty())
            loc.lastContent = static_cast<long>(i);
        if (loc.keyLine < 0 && KeyName(lines[i].text, name) && EqualsNoCase(name, Trim(key)))
            loc.keyLine = static_cast<long>(i);
    }
    return loc;
}

bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReplaceFile(const std::string& fileName, const std::string& content, mode_t mode)
{
    const size_t slash = fileName.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : fileName.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(temp.c_str(), fileName.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

} // namespace

std::optional<std::string> ReadProfileString(const std::string& fileName, const std::string& section,
                                             const std::string& key)
{
    std::string content;
    if (!ReadWholeFile(fileName, content))
        return std::nullopt;
    const std::vector<Line> lines = SplitLines(content);
    const Location loc = Find(lines, section, key);
    if (loc.keyLine < 0)
        return std::nullopt;
    const std::string& text = lines[static_cast<size_t>(loc.keyLine)].text;
    std::string value = Trim(text.substr(text.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

bool WriteProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                        const std::string& value)
{
    struct stat st {};
    mode_t mode = 0;
    std::string content;
    if (::stat(fileName.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0)
            return false;
        if (!ReadWholeFile(fileName, content))
            return false;
        mode = st.st_mode & 07777;
    } else {
        if (errno != ENOENT)
            return false;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    std::vector<Line> lines = SplitLines(content);
    const std::string eol = content.find("\r\n") != std::string::npos ? "\r\n"
                            : content.find('\n') != std::string::npos ? "\n"
                                                                      : "\r\n";
    const std::string keyLine = key + "=" + value;
    const Location loc = Find(lines, section, key);
    if (loc.keyLine >= 0) {
        lines[static_cast<size_t>(loc.keyLine)].text = keyLine;
    } else if (loc.sectionLine >= 0) {
        Line& after = lines[static_cast<size_t>(loc.lastContent)];
        if (after.end.empty())
            after.end = eol;
        lines.insert(lines.begin() + loc.lastContent + 1, Line{keyLine, eol});
    } else {
        if (!lines.empty() && lines.back().end.empty())
            lines.back().end = eol;
        lines.push_back(Line{"[" + section + "]", eol});
        lines.push_back(Line{keyLine, eol});
    }

    std::string out;
    out.reserve(content.size() + keyLine.size() + 16);
    for (const Line& line : lines)
        out += line.text + line.end;
    return ReplaceFile(fileName, out, mode);
}

} // namespace doorlock

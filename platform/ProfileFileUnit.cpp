#include "platform/ProfileFileUnit.h"

#include "platform/PosixUnit.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace doorlock {

namespace {

namespace fs = std::filesystem;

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
    long sectionLine = -1; // index of the header
    long lastContent = -1; // last non-blank line of the section (the header when empty)
    long keyLine = -1;     // index of the key's line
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

// A line end or a NUL would cut the line short: what follows would be read back as lines of
// its own, and a value pasted with a line end could add a section.
bool FitsOnOneLine(const std::string& text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// The file a write replaces: the end of a chain of symbolic links, so that the links stay
// links and the new file takes the target's place in the target's directory. Nothing when
// the chain does not end (a loop) or a link cannot be read.
std::optional<std::string> FinalTarget(const std::string& fileName)
{
    constexpr int MaxLinks = 40; // the kernel's own limit when it follows a path
    fs::path path = fileName;
    for (int links = 0; links <= MaxLinks; ++links) {
        struct stat st {};
        // A missing file (or one that cannot be looked at) ends the chain; stat says why later.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path.string();
        std::error_code error;
        const fs::path next = fs::read_symlink(path, error);
        if (error) {
            errno = error.value();
            return std::nullopt;
        }
        path = path.parent_path() / next; // an absolute link target replaces the whole path
    }
    errno = ELOOP;
    return std::nullopt;
}

// A name for the temporary file; O_EXCL keeps it unique, so the clock is a good enough
// fallback for the random bytes.
std::string TemporarySuffix()
{
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string suffix;
    for (int i = 0; i < 8; ++i, bits /= sizeof Letters - 1)
        suffix += Letters[bits % (sizeof Letters - 1)];
    return suffix;
}

// Writes the content to a new file beside fileName and renames it over fileName. The new
// file takes the old one's mode exactly, and its owner and group where the process may set
// them; a new file gets 0666 less the umask. The umask itself is never touched: it belongs to
// the whole process, and request threads create files meanwhile.
bool ReplaceFile(const std::string& fileName, const std::string& content, const struct stat* old)
{
    const size_t slash = fileName.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : fileName.substr(0, slash + 1);
    const std::string prefix = slash == std::string::npos ? "." + fileName : dir + "." + fileName.substr(slash + 1);
    const mode_t createMode = old ? old->st_mode & 0777 : 0666;
    std::string temp;
    TOwnedFd file;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        temp = prefix + "." + TemporarySuffix();
        file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode));
        if (!file && errno != EEXIST)
            return false;
    }
    if (!file)
        return false;
    bool ok = WriteAll(file.get(), content);
    if (old) {
        // Owner first: a change of owner may clear the set-id bits that the mode then restores.
        ok = ok && (::fchown(file.get(), old->st_uid, old->st_gid) == 0 || errno == EPERM);
        ok = ok && ::fchmod(file.get(), old->st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(file.get()) == 0;
    ok = ::close(file.release()) == 0 && ok;
    if (ok)
        ok = ::rename(temp.c_str(), fileName.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        ::unlink(temp.c_str());
        errno = error;
        return false;
    }
    const TOwnedFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory)
        ::fsync(directory.get());
    return true;
}

} // namespace

TProfileFile::TProfileFile(std::string fileName) : FileName(std::move(fileName))
{
    readable = ReadWholeFile(FileName, content);
}

std::optional<std::string> ReadProfileString(const std::string& fileName, const std::string& section,
                                             const std::string& key)
{
    return TProfileFile(fileName).Value(section, key);
}

std::optional<std::string> TProfileFile::Value(const std::string& section, const std::string& key) const
{
    if (!readable)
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

namespace {

// The file a change replaces, as read: its lines, its line-end style and its state on disk.
struct TProfileEdit {
    std::string Target;
    struct stat Status {};
    bool Exists = false;
    std::string Content;
    std::vector<Line> Lines;
    std::string Eol;
};

bool BeginEdit(const std::string& fileName, TProfileEdit& edit)
{
    const std::optional<std::string> target = FinalTarget(fileName);
    if (!target)
        return false;
    edit.Target = *target;
    if (::stat(target->c_str(), &edit.Status) == 0) {
        if (!S_ISREG(edit.Status.st_mode) || (edit.Status.st_mode & 0222) == 0)
            return false;
        if (!ReadWholeFile(*target, edit.Content))
            return false;
        edit.Exists = true;
    } else if (errno != ENOENT) {
        return false;
    }
    edit.Lines = SplitLines(edit.Content);
    edit.Eol = edit.Content.find("\r\n") != std::string::npos ? "\r\n"
               : edit.Content.find('\n') != std::string::npos ? "\n"
                                                              : "\r\n";
    return true;
}

bool FinishEdit(const TProfileEdit& edit)
{
    std::string out;
    out.reserve(edit.Content.size() + 64);
    for (const Line& line : edit.Lines)
        out += line.text + line.end;
    return ReplaceFile(edit.Target, out, edit.Exists ? &edit.Status : nullptr);
}

} // namespace

bool WriteProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                        const std::string& value)
{
    if (!FitsOnOneLine(section) || !FitsOnOneLine(key) || !FitsOnOneLine(value)) {
        errno = EINVAL;
        return false;
    }
    TProfileEdit edit;
    if (!BeginEdit(fileName, edit))
        return false;
    std::vector<Line>& lines = edit.Lines;
    const std::string& eol = edit.Eol;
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
    return FinishEdit(edit);
}

bool DeleteProfileString(const std::string& fileName, const std::string& section, const std::string& key, bool& deleted)
{
    deleted = false;
    if (!FitsOnOneLine(section) || !FitsOnOneLine(key)) {
        errno = EINVAL;
        return false;
    }
    TProfileEdit edit;
    if (!BeginEdit(fileName, edit))
        return false;
    const Location loc = Find(edit.Lines, section, key);
    if (loc.keyLine < 0)
        return true;
    edit.Lines.erase(edit.Lines.begin() + loc.keyLine);
    deleted = true;
    return FinishEdit(edit);
}

} // namespace doorlock

#pragma once
// Reading and writing one key of a profile (INI) file, with the semantics of the Windows
// profile functions: section and key names are matched without regard to ASCII case, the
// first matching key wins, blanks around names and values are dropped and a value quoted
// at both ends loses its quotes; lines starting with ";" are comments.
#include <optional>
#include <string>

namespace doorlock {

// A profile file read once, so that every key of every section is read from the same
// contents (the settings of one start come from one reading of Option.ini).
class TProfileFile {
public:
    // Reads the whole file; one that cannot be read has no section and no key.
    explicit TProfileFile(std::string fileName);
    const std::string FileName;
    // The value of the key, or nothing when the file, the section or the key is missing.
    std::optional<std::string> Value(const std::string& section, const std::string& key) const;
    // The file's bytes as read; empty when it could not be read.
    const std::string& Contents() const { return content; }

private:
    std::string content;
    bool readable = false;
};

// The value of the key, or nothing when the file, the section or the key is missing.
std::optional<std::string> ReadProfileString(const std::string& fileName, const std::string& section,
                                             const std::string& key);

// Replaces or adds one key and leaves every other byte of the file as it was; creates the
// file or the section when missing. The file keeps its line-end style (CR LF for a new
// file). The new content goes to a temporary file in the same directory that is then
// renamed over the old one, so a crash never leaves a torn file. A symbolic link is
// followed to its final target, which is replaced in its own directory while the links
// stay. The file keeps its mode, and its owner and group where the process may set them; a
// new file gets 0666 less the umask. A file whose write permission bits are all clear
// counts as read-only. A section, key or value holding CR, LF or NUL is refused before the
// file is touched. Returns false when nothing could be written.
bool WriteProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                        const std::string& value);

// Removes the first line of the key in the section, the same way: every other byte stays, the
// file is replaced through a temporary file. deleted tells whether there was such a line; a
// file without it is left untouched. Returns false when the file could not be read or written.
bool DeleteProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                         bool& deleted);

} // namespace doorlock

/*
 * Checks reading, writing and deleting single keys of an INI file. Each test lays down exact bytes
 * in a temporary directory, makes the call and compares the bytes afterwards, since the text
 * around the changed key has to survive untouched. Beyond the content, the tests look at what the
 * file system shows: inode, mode, owner, links and stray names in the directory. Writing replaces
 * the file by a rename, so mode and owner have to be carried over to a new inode, and a refused
 * write has to leave the old inode in place. A counting umask, shared by the whole program, shows
 * whether the writer touched the process's mask.
 */
#include "platform/ProfileFileUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace doorlock {

// Every call of umask in this test program comes here, so a test sees whether the writer
// touched it: the umask belongs to the whole process, and changing it even for a moment
// gives files that other threads create meanwhile the wrong mode. (A function with C
// linkage is the same one in any namespace: this replaces the C library's umask.)
std::atomic<int> UmaskCalls{0};

// The kernel is called directly, because a call of umask here would come back to this function.
// The old mask is returned as the C library does, which TUmaskScope relies on.
extern "C" mode_t umask(mode_t mask) noexcept
{
    ++UmaskCalls;
    return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace {

namespace fs = std::filesystem;

// lstat describes a link itself and does not follow it, so a target that had been turned into a
// link would show. A failure throws, since the zeroed struct would otherwise pass for a real
// answer.
struct stat StatOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("lstat failed: " + path);
    return st;
}

mode_t ModeOf(const std::string& path)
{
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type that
    // st_mode also carries.
    return StatOf(path).st_mode & 07777;
}

// Sets the process umask for one test and puts the old one back.
class TUmaskScope {
public:
    // umask hands back the mask it replaces, so setting the new one and saving the old one is a
    // single call.
    explicit TUmaskScope(mode_t mask) : saved_(::umask(mask)) {}
    ~TUmaskScope() { ::umask(saved_); }
    // A copy would put the old mask back when it dies, while the original is still meant to hold
    // the new one.
    TUmaskScope(const TUmaskScope&) = delete;
    TUmaskScope& operator=(const TUmaskScope&) = delete;
    static mode_t Current()
    {
        // umask can only be read by setting it, so the mask is 0 for a moment and is then put
        // back. This adds two to UmaskCalls; take a difference of the counter before calling it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
    }

private:
    mode_t saved_;
};

std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives names in no fixed order. It leaves out only "." and "..", so a
    // leftover temporary file with a leading dot is seen too.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ProfileRead, MatchesNamesWithoutCaseAndTrimsValues)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    // The same key stands in two sections with different values, once indented and with blanks
    // round its value. There is also a key with nothing after "=", a quoted value and a line with
    // no "=" at all.
    WriteFileBytes(file, "; comment=1\r\n[SysOption]\r\n  doorlockportno = 9000  \r\nPassword=\r\n"
                         "Quoted=\"a b\"\r\nnoequals\r\n[other]\r\nDoorlockPortNo=1\r\n");
    EXPECT_EQ(ReadProfileString(file, "sysoption", "DOORLOCKPORTNO"), "9000");
    // A key with nothing after "=" is found and gives an empty string; nullopt is kept for a
    // missing key, section or file, as the lines below show.
    EXPECT_EQ(ReadProfileString(file, "SysOption", "Password"), "");
    EXPECT_EQ(ReadProfileString(file, "SysOption", "Quoted"), "a b");
    EXPECT_EQ(ReadProfileString(file, "SysOption", "Missing"), std::nullopt);
    EXPECT_EQ(ReadProfileString(file, "Nowhere", "Password"), std::nullopt);
    EXPECT_EQ(ReadProfileString(dir.File("none.ini"), "SysOption", "Password"), std::nullopt);
}

TEST(ProfileRead, SurvivesMalformedContent)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    // Ahead of the wanted key come a header without its bracket, control and high bytes, a line
    // without "=" and a line without a name. None of them may stop the search for [SysOption].
    std::string junk = "[Other\n\x01\x02\xFF=\xFE\nkey\n=novalue\n[SysOption]\nDoorlockPortNo=";
    junk += std::string(100000, '9');
    // The length is given because a plain literal would end at its first NUL.
    junk += std::string("\0\0\n", 3);
    WriteFileBytes(file, junk);
    const auto value = ReadProfileString(file, "SysOption", "DoorlockPortNo");
    ASSERT_TRUE(value);
    // 100,000 nines and the two NULs: the value is neither cut at some buffer size nor ended by a
    // NUL, and only the line end is left off.
    EXPECT_EQ(value->size(), 100002u);
    // A header without "]" still opens its section.
    WriteFileBytes(file, "[Doorlock\nPortName=COM2");
    EXPECT_EQ(ReadProfileString(file, "Doorlock", "PortName"), "COM2");
}

// An empty "before" means the file does not exist when the write starts.
struct WriteCase {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
};

inline void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProfileWriteTable : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWriteTable, ChangesOneKeyAndKeepsEveryOtherByte)
{
    const WriteCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    if (!c.before.empty())
        WriteFileBytes(file, c.before);
    ASSERT_TRUE(WriteProfileString(file, c.section, c.key, c.value));
    EXPECT_EQ(ReadFileBytes(file), c.after);
}

// New lines take the line end the file already uses, and a new file gets CR LF. In "ReplaceCrLf"
// the header keeps its own spelling while the key takes the caller's, so K=1 becomes k=9. A new
// key goes behind the last key of its section, ahead of the blank line. A last line without an
// end, such as "[A]\nK=1", is ended before anything is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileWriteTable,
    ::testing::Values(WriteCase{"NewFile", "", "SysOption", "Password", "x", "[SysOption]\r\nPassword=x\r\n"},
                      WriteCase{"ReplaceCrLf", "; keep me\r\n[A]\r\nK=1\r\nOther=2\r\n[B]\r\nK=3\r\n", "a", "k", "9",
                                "; keep me\r\n[A]\r\nk=9\r\nOther=2\r\n[B]\r\nK=3\r\n"},
                      WriteCase{"ReplaceLf", "[A]\nK=1\nUnknown=z\n", "A", "K", "2", "[A]\nK=2\nUnknown=z\n"},
                      WriteCase{"AddToSectionBeforeBlankLine", "[A]\r\nK=1\r\n\r\n[B]\r\nX=1\r\n", "A", "New", "v",
                                "[A]\r\nK=1\r\nNew=v\r\n\r\n[B]\r\nX=1\r\n"},
                      WriteCase{"AddSectionAfterLastLineWithoutEnd", "[A]\nK=1", "B", "X", "2", "[A]\nK=1\n[B]\nX=2\n"},
                      WriteCase{"AddToLastSectionWithoutEnd", "[A]\r\nK=1", "A", "Y", "2", "[A]\r\nK=1\r\nY=2\r\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& row) { return std::string(row.param.name); });

TEST(ProfileDelete, RemovesTheKeysOneLineAndKeepsEveryOtherByte)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    // K and k are the same name to the search, so section A holds the key twice and section B once
    // more.
    const std::string before = "; keep me\r\n[A]\r\nK=1\r\nk=2\r\nOther=3\r\n[B]\r\nK=4\r\n";
    WriteFileBytes(file, before);
    bool deleted = false;
    ASSERT_TRUE(DeleteProfileString(file, "a", "k", deleted));
    EXPECT_TRUE(deleted);
    // The first key of that name in the section goes; another section's stays.
    EXPECT_EQ(ReadFileBytes(file), "; keep me\r\n[A]\r\nk=2\r\nOther=3\r\n[B]\r\nK=4\r\n");
    // The return value says that nothing went wrong, and "deleted" says whether a line went. The
    // flag is still true from the call above, so the function has to clear it itself.
    ASSERT_TRUE(DeleteProfileString(file, "A", "Missing", deleted));
    EXPECT_FALSE(deleted);
    ASSERT_TRUE(DeleteProfileString(file, "C", "K", deleted));
    EXPECT_FALSE(deleted);
    EXPECT_EQ(ReadFileBytes(file), "; keep me\r\n[A]\r\nk=2\r\nOther=3\r\n[B]\r\nK=4\r\n");
    // A name with a line break in it is refused as an error and not treated as a key that is not
    // there.
    EXPECT_FALSE(DeleteProfileString(file, "A", "k\nOther", deleted));
    // No file: nothing to delete. A read-only file is not touched.
    ASSERT_TRUE(DeleteProfileString(dir.File("none.ini"), "A", "K", deleted));
    EXPECT_FALSE(deleted);
    // Replacing a file by a rename needs write permission on its directory, not on the file.
    // Without a look at the file itself, a read-only one would be replaced all the same.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    EXPECT_FALSE(DeleteProfileString(file, "A", "k", deleted));
    EXPECT_EQ(ReadFileBytes(file), "; keep me\r\n[A]\r\nk=2\r\nOther=3\r\n[B]\r\nK=4\r\n");
}

TEST(ProfileWrite, FailsWhenTheFileCannotBeWritten)
{
    TempDir dir;
    // A directory that does not exist and a file marked read-only.
    EXPECT_FALSE(WriteProfileString(dir.File("missing/Option.ini"), "A", "K", "1"));
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "[A]\r\nK=1\r\n");
    // The directory stays writable here, so the refusal has to come from the file's own mode.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    EXPECT_FALSE(WriteProfileString(file, "A", "K", "2"));
    EXPECT_EQ(ReadFileBytes(file), "[A]\r\nK=1\r\n");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Dir()), {}), 1);
}

using namespace std::string_literals;

// The texts are std::string so that they can hold a NUL. The rows with a NUL need the s suffix:
// "a\0b"s has three characters, while the bare literal would arrive as "a" and be a valid value.
struct LineBreakCase {
    const char* name;
    std::string section, key, value;
};

inline void PrintTo(const LineBreakCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProfileWriteLineBreaks : public ::testing::TestWithParam<LineBreakCase> {};

// A line end or a NUL inside a name or a value would write lines of its own (a pasted value
// could add a section); such a write fails and leaves the file alone.
TEST_P(ProfileWriteLineBreaks, FailWithoutTouchingTheFile)
{
    const LineBreakCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    const std::string before = "[DoorlockOption]\r\nDataBasePath=C:\\\r\n";
    WriteFileBytes(file, before);
    const ino_t inode = StatOf(file).st_ino;
    EXPECT_FALSE(WriteProfileString(file, c.section, c.key, c.value));
    EXPECT_EQ(ReadFileBytes(file), before);
    // Equal bytes alone would also fit a file written anew with the same content; the same inode
    // shows it was not replaced.
    EXPECT_EQ(StatOf(file).st_ino, inode);
    EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"Option.ini"});

    // A file that does not exist yet must not appear, not even empty, when the write is refused.
    const std::string missing = dir.File("New.ini");
    EXPECT_FALSE(WriteProfileString(missing, c.section, c.key, c.value));
    EXPECT_FALSE(fs::exists(missing));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileWriteLineBreaks,
                         ::testing::Values(LineBreakCase{"PastedValueWithCrLf", "DoorlockOption", "DataBasePath",
                                                         "D:\\db\r\n[SysOption]\r\nPassword=x"},
                                           LineBreakCase{"ValueWithLf", "DoorlockOption", "DataBasePath", "a\nb"},
                                           LineBreakCase{"ValueWithCr", "DoorlockOption", "DataBasePath", "a\rb"},
                                           LineBreakCase{"ValueWithNul", "DoorlockOption", "DataBasePath", "a\0b"s},
                                           LineBreakCase{"KeyWithLf", "DoorlockOption", "Data\nBasePath", "x"},
                                           LineBreakCase{"KeyWithNul", "DoorlockOption", "Data\0BasePath"s, "x"},
                                           LineBreakCase{"SectionWithCr", "Doorlock\rOption", "DataBasePath", "x"},
                                           LineBreakCase{"SectionWithNul", "Doorlock\0Option"s, "DataBasePath", "x"}),
                         [](const ::testing::TestParamInfo<LineBreakCase>& row) {
                             return std::string(row.param.name);
                         });

// Option.ini may be a link into another directory (a chain of them, relative or absolute):
// the write replaces the final target there and leaves every link as it was.
TEST(ProfileWrite, GoesThroughSymlinksToTheTarget)
{
    TempDir dir;
    fs::create_directory(dir.File("program"));
    fs::create_directory(dir.File("data"));
    const std::string target = dir.File("data/Option.ini");
    WriteFileBytes(target, "[A]\r\nK=1\r\n");
    ::chmod(target.c_str(), 0640);
    // The chain is program/Option.ini to data/current.ini to data/Option.ini. The last step is
    // absolute; the first is relative and counts from the directory the link is in, not from the
    // working directory.
    fs::create_symlink(target, dir.File("data/current.ini"));
    fs::create_symlink("../data/current.ini", dir.File("program/Option.ini"));
    const ino_t targetInode = StatOf(target).st_ino;

    ASSERT_TRUE(WriteProfileString(dir.File("program/Option.ini"), "A", "K", "2"));
    EXPECT_EQ(ReadFileBytes(target), "[A]\r\nK=2\r\n");
    EXPECT_TRUE(S_ISREG(StatOf(target).st_mode));
    EXPECT_NE(StatOf(target).st_ino, targetInode); // replaced by a rename, not rewritten in place
    // The new inode starts with a mode of its own, so 0640 has to be given to it on purpose.
    EXPECT_EQ(ModeOf(target), 0640u);
    EXPECT_EQ(fs::read_symlink(dir.File("program/Option.ini")), "../data/current.ini");
    EXPECT_EQ(fs::read_symlink(dir.File("data/current.ini")), target);
    // The temporary file lived beside the target and is gone.
    EXPECT_EQ(Names(dir.File("program")), std::vector<std::string>{"Option.ini"});
    // A rename works only within one file system, so a temporary file next to the link in
    // "program" could fail when the target is on another one.
    EXPECT_EQ(Names(dir.File("data")), (std::vector<std::string>{"Option.ini", "current.ini"}));
}

TEST(ProfileWrite, SymlinkToAMissingFileCreatesTheTarget)
{
    TempDir dir;
    // The link is there but its target is not. The file has to be created under the target's name,
    // beside the link, and the link must stay a link.
    fs::create_symlink("Real.ini", dir.File("Option.ini"));
    ASSERT_TRUE(WriteProfileString(dir.File("Option.ini"), "A", "K", "1"));
    EXPECT_EQ(ReadFileBytes(dir.File("Real.ini")), "[A]\r\nK=1\r\n");
    EXPECT_EQ(fs::read_symlink(dir.File("Option.ini")), "Real.ini");
}

TEST(ProfileWrite, SymlinkLoopFails)
{
    TempDir dir;
    // Each link names the other, so following them never reaches a file. The write has to give up
    // with false and not go round for ever.
    fs::create_symlink("b.ini", dir.File("a.ini"));
    fs::create_symlink("a.ini", dir.File("b.ini"));
    EXPECT_FALSE(WriteProfileString(dir.File("a.ini"), "A", "K", "1"));
    EXPECT_EQ(Names(dir.Dir()), (std::vector<std::string>{"a.ini", "b.ini"}));
}

TEST(ProfileWrite, KeepsOwnerAndGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another owner needs root";
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "[A]\r\nK=1\r\n");
    // The two numbers differ so that a mix-up of owner and group would show. They need no account
    // on the system.
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    // A file made by root belongs to root, so after the rename the old owner and group are there
    // only if the writer copied them.
    ASSERT_TRUE(WriteProfileString(file, "A", "K", "2"));
    EXPECT_EQ(ReadFileBytes(file), "[A]\r\nK=2\r\n");
    EXPECT_EQ(StatOf(file).st_uid, 4321u);
    EXPECT_EQ(StatOf(file).st_gid, 4322u);
}

struct UmaskCase {
    const char* name;
    mode_t mask;
    mode_t existingMode; // kept exactly, whatever the umask would strip
};

inline void PrintTo(const UmaskCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProfileWriteUmask : public ::testing::TestWithParam<UmaskCase> {};

TEST_P(ProfileWriteUmask, LeavesTheUmaskAloneAndGivesTheRightModes)
{
    const UmaskCase& c = GetParam();
    TempDir dir;
    // Set before any file is made and put back by the destructor, also when an ASSERT leaves the
    // test early.
    TUmaskScope scope(c.mask);
    const std::string existing = dir.File("Option.ini");
    WriteFileBytes(existing, "[A]\r\nK=1\r\n");
    // chmod is not subject to the umask, so the file gets exactly this mode, even bits the mask
    // would strip.
    ASSERT_EQ(::chmod(existing.c_str(), c.existingMode), 0);
    const std::string created = dir.File("New.ini");

    // Taken after the scope has set the mask, since that call is counted too.
    const int callsBefore = UmaskCalls;
    ASSERT_TRUE(WriteProfileString(existing, "A", "K", "2"));
    ASSERT_TRUE(WriteProfileString(created, "A", "K", "1"));
    // This has to come before the next check, because Current calls umask itself.
    EXPECT_EQ(UmaskCalls - callsBefore, 0);
    EXPECT_EQ(TUmaskScope::Current(), c.mask);
    EXPECT_EQ(ModeOf(existing), c.existingMode);
    // A new file gets what an ordinary create would give: 0666 with mask 027 is 0640, with 077 it
    // is 0600.
    EXPECT_EQ(ModeOf(created), 0666 & ~c.mask);
}

// In each row the existing file's mode differs from the mode a new file gets, so one rule used for
// both fails. With mask 027 the old file keeps 0604, which the mask would cut to 0600, and the new
// one gets 0640.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileWriteUmask,
                         ::testing::Values(UmaskCase{"Group027", 027, 0604}, UmaskCase{"Private077", 077, 0660},
                                           UmaskCase{"None", 0, 0600}, UmaskCase{"Usual022", 022, 0666}),
                         [](const ::testing::TestParamInfo<UmaskCase>& row) { return std::string(row.param.name); });

} // namespace

} // namespace doorlock

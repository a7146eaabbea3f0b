/*
 * Runs the client administration command in process and checks its exit status, its texts and the
 * bytes it leaves in Option.ini. Keyapi calls RunKeyApiCommand with string streams in place of the
 * terminal and gathers the results in a TRun. Each test has a temporary data folder, named by
 * option or by the environment argument, and successive calls in a test build on the file the
 * earlier ones left. Status 0 means done, 1 a request that the stored clients rule out, and 2 a
 * bad command line.
 */
#include "tools/doorlock-keyapi/KeyApiClientsUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/PasswordHashUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace doorlock {
namespace {

struct TRun {
    int Status = -1;
    std::string Out;
    std::string Err;
};

// The second argument stands in for the environment's data folder, so no test has to change the
// real environment; null means that none is given.
TRun Keyapi(const std::vector<std::string>& args, const char* environmentDataDir = nullptr)
{
    std::ostringstream out, err;
    TRun run;
    run.Status = RunKeyApiCommand(args, environmentDataDir, out, err);
    run.Out = out.str();
    run.Err = err.str();
    return run;
}

// Trailing newlines are skipped first: for "a\nbc\n" the end is index 3 and the newline before it
// index 1, which gives "bc". A text without an inner newline is returned whole, and an empty text
// gives an empty string.
std::string LastLine(const std::string& text)
{
    const size_t end = text.find_last_not_of('\n');
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(KeyApiCommand, AddClientStoresOnlyTheHashAndKeepsEveryOtherByte)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    // CRLF line ends, a comment in CP936 and a neighbouring section are what a careless rewrite of
    // the file would alter.
    const std::string before =
        "[SysOption]\r\nPassword=x\r\n; " + Utf8ToCp936("前台") + "\r\n[KeyApi]\r\nPort=8443\r\n";
    WriteFileBytes(file, before);

    const TRun added = Keyapi({"--data-dir", dir.Dir(), "add-client", "opera"});
    ASSERT_EQ(added.Status, 0) << added.Err;
    const std::string secret = LastLine(added.Out);
    EXPECT_EQ(secret.size(), 43u);
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const std::string after = ReadFileBytes(file);
    // The old content must be an exact prefix of the new, so the new section may only be appended.
    ASSERT_EQ(after.rfind(before, 0), 0u) << "the lines before the new section changed";
    const std::string addedLines = after.substr(before.size());
    ASSERT_EQ(addedLines.rfind("[KeyApiClients]\r\nopera=$argon2id$", 0), 0u) << addedLines;
    EXPECT_EQ(addedLines.find(secret), std::string::npos) << "the secret itself was stored";
    // The first equals sign is the one after "opera", since the section line has none; the hash
    // may contain more. The 3 takes off that sign and the final CR LF: for a hash of one character
    // the text has 26 bytes with the sign at 22, and 26 - 22 - 3 = 1.
    const std::string hash = addedLines.substr(addedLines.find('=') + 1, addedLines.size() - addedLines.find('=') - 3);
    EXPECT_TRUE(PasswordMatches(hash, secret));
    EXPECT_FALSE(PasswordMatches(hash, secret + "x"));

    // Every client gets a secret of its own; the environment names the folder too.
    const TRun second = Keyapi({"add-client", "kiosk"}, dir.Dir().c_str());
    ASSERT_EQ(second.Status, 0) << second.Err;
    EXPECT_NE(LastLine(second.Out), secret);
    EXPECT_EQ(Keyapi({"list-clients"}, dir.Dir().c_str()).Out, "opera\nkiosk\n");
}

TEST(KeyApiCommand, ClientsAreAddedOnceAndRemovedByName)
{
    TempDir dir;
    const std::vector<std::string> at = {"--data-dir", dir.Dir()};
    // Puts the folder option before the command, as the command line expects it.
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), at.begin(), at.end());
        return Keyapi(args);
    };
    ASSERT_EQ(with({"add-client", "opera"}).Status, 0);
    // Names are compared without regard to case, so the second spelling counts as the same client.
    const TRun again = with({"add-client", "OPERA"});
    EXPECT_EQ(again.Status, 1);
    EXPECT_NE(again.Err.find("exists already"), std::string::npos) << again.Err;
    EXPECT_EQ(again.Out, "");
    EXPECT_EQ(with({"remove-client", "nobody"}).Status, 1);
    EXPECT_EQ(with({"remove-client", "opera"}).Status, 0);
    EXPECT_EQ(with({"list-clients"}).Out, "");
    // Removing the last client takes away its line but leaves the section heading.
    EXPECT_EQ(ReadFileBytes(dir.File("Option.ini")), "[KeyApiClients]\r\n");
}

TEST(KeyApiCommand, BadCommandLinesExitTwoWithTheReason)
{
    TempDir dir;
    // Besides wrong commands and wrong numbers of arguments, an ID with a colon and a data folder
    // that does not exist also count as command line errors, with status 2 and not 1.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {},
             {"add-client"},
             {"add-client", "a:b"},
             {"add-client", "a", "b"},
             {"list-clients", "x"},
             {"rename-client", "a"},
             {"--data-dir"},
             {"--colour", "list-clients"},
             {"--data-dir", dir.File("missing"), "list-clients"},
         }) {
        const TRun run = Keyapi(args);
        std::string shown;
        for (const std::string& arg : args)
            shown += arg + " ";
        EXPECT_EQ(run.Status, 2) << shown;
        EXPECT_EQ(run.Err.rfind("doorlock-keyapi: ", 0), 0u) << shown << run.Err;
        EXPECT_EQ(run.Out, "") << shown;
    }
    EXPECT_EQ(Keyapi({"--help"}).Status, 0);
    EXPECT_EQ(Keyapi({"--help"}).Out.rfind("usage: doorlock-keyapi [--data-dir DIR] add-client ID\n", 0), 0u);
}

} // namespace
} // namespace doorlock

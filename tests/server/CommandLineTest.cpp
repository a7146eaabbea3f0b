/*
 * Checks how command-line arguments and the data directory taken from the environment become an
 * action, a folder, a service flag and a text. Each test goes through Parse, which supplies the
 * program name and passes the environment value by hand, so the real environment plays no part. A
 * table covers the precedence and the refusals, and the other tests look at the wording of errors,
 * help and version.
 */
#include "server/CommandLineUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace doorlock {

namespace {

using TAction = TCommandLine::TAction;

// The program name goes in before any pointer is taken, since inserting moves the strings. A null
// environment stands for an unset variable.
TCommandLine Parse(std::vector<std::string> arguments, const char* environment = nullptr)
{
    arguments.insert(arguments.begin(), "VardaneKX3Doorlock");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), environment);
}

TEST(CommandLineTest, DataDirectoryAndServiceMode)
{
    TempDir option, environment;
    const std::string missing = option.File("missing");
    // Kept in a named string because the table stores its c_str(), which would dangle if it came
    // from a temporary.
    const std::string environmentDir = environment.Dir();
    const struct {
        std::vector<std::string> arguments;
        const char* environment;
        TAction action;
        std::string dataDirectory;
        bool service;
    } cases[] = {
        {{}, nullptr, TAction::Run, "", false},
        {{}, "", TAction::Run, "", false}, // an empty variable counts as unset
        {{"--service"}, nullptr, TAction::Run, "", true},
        {{"--data-dir", option.Dir()}, nullptr, TAction::Run, option.Dir(), false},
        {{"--data-dir=" + option.Dir(), "--service"}, nullptr, TAction::Run, option.Dir(), true},
        {{}, environmentDir.c_str(), TAction::Run, environmentDir, false},
        // The option wins over the environment, also when the environment's folder is missing.
        {{"--data-dir", option.Dir()}, environmentDir.c_str(), TAction::Run, option.Dir(), false},
        {{"--data-dir", option.Dir()}, missing.c_str(), TAction::Run, option.Dir(), false},
        {{}, missing.c_str(), TAction::Error, "", false},
        {{"--data-dir", missing}, nullptr, TAction::Error, "", false},
        {{"--data-dir", option.File("file")}, nullptr, TAction::Error, "", false},
        {{"--data-dir", ""}, nullptr, TAction::Error, "", false},
        {{"--data-dir"}, nullptr, TAction::Error, "", false},
        {{"--daemon"}, nullptr, TAction::Error, "", false},
        {{"-platform", "offscreen"}, nullptr, TAction::Error, "", false},
        {{"extra"}, nullptr, TAction::Error, "", false},
        {{"--help"}, nullptr, TAction::Help, "", false},
        {{"-h", "--service"}, nullptr, TAction::Help, "", false},
        {{"--version"}, missing.c_str(), TAction::Version, "", false},
    };
    // The table holds only this path; the file must exist before the loop so that its row tests a
    // name that exists but is no folder.
    WriteFileBytes(option.File("file"), "");
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += argument + " ";
        SCOPED_TRACE(shown + "| environment " + (c.environment ? c.environment : "(unset)"));
        const TCommandLine result = Parse(c.arguments, c.environment);
        EXPECT_EQ(result.Action, c.action) << result.Text;
        // Folder and service flag are compared for Run alone; in the other rows those two columns
        // are mere fillers.
        if (c.action == TAction::Run) {
            EXPECT_EQ(result.DataDirectory, c.dataDirectory);
            EXPECT_EQ(result.Service, c.service);
        }
        // rfind from position 0 can match only at the very start, so this is a prefix test.
        if (c.action == TAction::Error) {
            // One line, naming the program.
            EXPECT_EQ(result.Text.rfind("VardaneKX3Doorlock: ", 0), 0u) << result.Text;
            EXPECT_EQ(result.Text.find('\n'), std::string::npos) << result.Text;
        }
    }
}

TEST(CommandLineTest, ErrorsNameWhatIsWrong)
{
    // Only the offending word or path has to appear, which leaves the rest of the message free to
    // change.
    EXPECT_NE(Parse({"--daemon"}).Text.find("daemon"), std::string::npos);
    EXPECT_NE(Parse({"--data-dir", "/nonexistent/doorlock"}).Text.find("/nonexistent/doorlock"), std::string::npos);
    EXPECT_NE(Parse({}, "/nonexistent/from-environment").Text.find("/nonexistent/from-environment"), std::string::npos);
}

TEST(CommandLineTest, HelpAndVersionTexts)
{
    const std::string help = Parse({"--help"}).Text;
    for (const char* option : {"--data-dir", "--service", "--help", "--version", "DOORLOCK_DATA_DIR"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // The package's versions are x.y.z.
    const std::string version = Parse({"--version"}).Text;
    // regex_match must cover the whole text, so exactly one closing newline is required here,
    // whereas an error text may contain none.
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(VardaneKX3Doorlock \d+\.\d+\.\d+\n)"))) << version;
}

} // namespace

} // namespace doorlock

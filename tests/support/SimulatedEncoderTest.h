#pragma once
// A fixture for tests that drive the simulated encoder: a temporary state directory, a
// temporary current directory (where R_card.txt goes), and the process's environment and
// current directory put back afterwards.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace doorlock {

inline std::vector<std::string> SplitText(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

// The lines of a text ending in "\n", without their ends.
inline std::vector<std::string> TextLines(const std::string& text)
{
    std::vector<std::string> lines = SplitText(text, "\n");
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

class SimulatedEncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousDir = std::filesystem::current_path();
        std::filesystem::create_directory(work.File("cwd"));
        std::filesystem::current_path(work.File("cwd"));
        ::setenv("CARDWR_SIM_DIR", StateDir().c_str(), 1);
        ::unsetenv("CARDWR_SIM_DELAY_MS");
    }
    void TearDown() override
    {
        std::filesystem::current_path(previousDir);
        ::unsetenv("CARDWR_SIM_DIR");
        ::unsetenv("CARDWR_SIM_DELAY_MS");
    }

    std::string StateDir() const { return work.File("state"); }
    std::string StateFile(const std::string& name) const { return StateDir() + "/" + name; }
    // The lines of calls.log, one per call.
    std::vector<std::string> CallLines() const { return TextLines(ReadFileBytes(StateFile("calls.log"))); }
    // Results the encoder gives instead of doing the next calls.
    void InjectResults(const std::string& lines)
    {
        std::filesystem::create_directories(StateDir());
        WriteFileBytes(StateFile("results"), lines);
    }
    // Lays a card with the given data line on the encoder.
    void PutCard(const std::string& line)
    {
        std::filesystem::create_directories(StateDir());
        WriteFileBytes(StateFile("card"), line + "\n");
    }

    TempDir work;
    std::filesystem::path previousDir;
};

} // namespace doorlock

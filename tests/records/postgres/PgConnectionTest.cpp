#include "records/postgres/PgConnectionUnit.h"
#include "records/RecordStoreUnit.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace doorlock {

namespace {

// A connection string that libpq cannot read, and the part of it that must never reach the
// log (the error is written there on every operation).
struct MalformedCase {
    const char* name;
    std::string conninfo;
    std::string secret;
    // Whether libpq refuses the text itself (rather than the server being away).
    bool unreadable = true;
};

inline void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name;
}

class PgMalformedConnectionString : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PgMalformedConnectionString, FailsWithAFixedTextThatRepeatsNothingOfIt)
{
    const MalformedCase& c = GetParam();
    try {
        PgConnect(c.conninfo, 2000);
        FAIL() << "connected";
    } catch (const EDatabaseError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
        if (c.unreadable) {
            EXPECT_EQ(message, PgMalformedConnectionText);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PgMalformedConnectionString,
    ::testing::Values(
        MalformedCase{"PasswordWithABlank", "host=127.0.0.1 port=1 password=abc def", "def"},
        MalformedCase{"UnterminatedQuote", "host=127.0.0.1 port=1 password='abc def", "abc"},
        MalformedCase{"UriPasswordWithABadEscape", "postgresql://u:pw%zzsecret@127.0.0.1:1/db", "zzsecret"},
        MalformedCase{"UriUnknownParameter", "postgresql://127.0.0.1:1/db?pw_secret_key=x", "pw_secret_key"},
        // A database name that looks like a connection string is a name here, never parsed again.
        MalformedCase{"ConnectionStringInTheDatabaseName", "host=127.0.0.1 port=1 dbname='password=abc def'", "def",
                      false}),
    RowName);

} // namespace

} // namespace doorlock

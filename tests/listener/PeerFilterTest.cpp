/*
 * Checks how a comma-separated list of IPv4 addresses and blocks decides which peers are allowed.
 * Each table row builds a filter from its list and asks it about one peer, which ParseIPv4 first
 * turns into a 32-bit number. Separate tests cover the filter built without a list and the
 * conversion between text and number.
 */
#include "listener/PeerFilterUnit.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <ostream>

namespace doorlock {

namespace {

struct FilterCase {
    const char* name;
    const char* allowedClients;
    const char* peer;
    bool allowed;
};

// googletest finds this overload by argument lookup and prints a row by its name instead of its
// raw bytes.
inline void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}

class PeerFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PeerFilterTest, AllowsOnlyListedPeers)
{
    const FilterCase& c = GetParam();
    uint32_t peer = 0;
    // Stops the row when its peer is mistyped; otherwise the filter would be asked about 0.0.0.0.
    ASSERT_TRUE(ParseIPv4(c.peer, peer)) << c.peer;
    EXPECT_EQ(TPeerFilter(c.allowedClients).Allows(peer), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerFilterTest,
    ::testing::Values(FilterCase{"LoopbackListed", "127.0.0.1", "127.0.0.1", true},
                      FilterCase{"OtherLoopbackNotListed", "127.0.0.1", "127.0.0.2", false},
                      FilterCase{"SlashZeroTakesEveryone", "0.0.0.0/0", "203.0.113.77", true},
                      FilterCase{"SlashZeroWithHostBits", "10.1.2.3/0", "255.255.255.255", true},
                      FilterCase{"Slash32IsOneAddress", "192.168.1.7/32", "192.168.1.7", true},
                      FilterCase{"Slash32NeighbourRefused", "192.168.1.7/32", "192.168.1.8", false},
                      FilterCase{"Slash8First", "10.0.0.0/8", "10.0.0.0", true},
                      FilterCase{"Slash8Last", "10.0.0.0/8", "10.255.255.255", true},
                      FilterCase{"Slash8Outside", "10.0.0.0/8", "11.0.0.0", false},
                      FilterCase{"Slash8HostBitsIgnored", "127.9.9.9/8", "127.0.0.1", true},
                      FilterCase{"Slash24Outside", "192.168.1.0/24", "192.168.2.1", false},
                      FilterCase{"Slash31Pair", "192.168.1.6/31", "192.168.1.7", true},
                      FilterCase{"SecondEntryWithBlanks", "10.0.0.0/8,  192.168.1.7 ", "192.168.1.7", true},
                      FilterCase{"TabsAroundEntry", "\t127.0.0.1\t", "127.0.0.1", true},
                      FilterCase{"ListDoesNotWidenEntries", "10.0.0.0/8, 192.168.1.7", "192.168.1.6", false},
                      FilterCase{"BadEntrySkippedGoodKept", "300.1.1.1, 127.0.0.1", "127.0.0.1", true},
                      FilterCase{"OctetAbove255", "127.0.0.256", "127.0.0.0", false},
                      FilterCase{"PrefixAbove32", "127.0.0.1/33", "127.0.0.1", false},
                      FilterCase{"EmptyPrefix", "127.0.0.1/", "127.0.0.1", false},
                      FilterCase{"PrefixWithoutAddress", "/8", "0.0.0.1", false},
                      FilterCase{"ThreeOctets", "127.0.1", "127.0.0.1", false},
                      FilterCase{"FiveOctets", "127.0.0.1.5", "127.0.0.1", false},
                      FilterCase{"LeadingZeroOctet", "127.0.0.01", "127.0.0.1", false},
                      FilterCase{"SignedOctet", "127.0.0.+1", "127.0.0.1", false},
                      FilterCase{"HostName", "localhost", "127.0.0.1", false},
                      FilterCase{"BlankInsideEntry", "127.0.0.1 /32", "127.0.0.1", false},
                      FilterCase{"EmptyListRefusesAll", "", "127.0.0.1", false},
                      FilterCase{"OnlyCommas", " , ,", "127.0.0.1", false},
                      FilterCase{"AllEntriesBad", "x, 1.2.3, 999.0.0.0/8", "1.2.3.4", false}),
    RowName);

// A filter built without a list differs from one built with an empty list, which refuses even
// loopback.
TEST(PeerFilterDefault, IsLoopbackOnly)
{
    const TPeerFilter filter;
    uint32_t loopback = 0, other = 0;
    ASSERT_TRUE(ParseIPv4("127.0.0.1", loopback));
    ASSERT_TRUE(ParseIPv4("192.168.1.7", other));
    EXPECT_TRUE(filter.Allows(loopback));
    EXPECT_FALSE(filter.Allows(other));
}

TEST(DottedIPv4, RoundTripsThroughParse)
{
    for (const char* text : {"0.0.0.0", "127.0.0.1", "10.200.3.45", "255.255.255.255"}) {
        uint32_t address = 0;
        ASSERT_TRUE(ParseIPv4(text, address)) << text;
        EXPECT_EQ(DottedIPv4(address), text);
    }
    uint32_t address = 0;
    ASSERT_TRUE(ParseIPv4("1.2.3.4", address));
    // The round trip would also pass if both functions reversed the octets. This value fixes the
    // order: the first octet is the highest byte.
    EXPECT_EQ(address, 0x01020304u);
}

} // namespace

} // namespace doorlock

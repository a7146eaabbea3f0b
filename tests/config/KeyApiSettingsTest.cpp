#include "config/KeyApiSettingsUnit.h"
#include "platform/ProfileFileUnit.h"
#include "tests/support/RowName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace doorlock {
namespace {

struct KeyApiCase {
    const char* name;
    std::string keyApi; // the [KeyApi] section's lines
    // "" when the API does not start; else what it starts with.
    std::string settings;
    std::vector<std::string> problems;
};

std::string Describe(const TKeyApiSettings& s)
{
    std::string hotels;
    for (const std::string& id : s.HotelIds)
        hotels += (hotels.empty() ? "" : ",") + id;
    return s.ListenAddress + ":" + std::to_string(s.Port) + " " + (s.BasePath.empty() ? "(root)" : s.BasePath) +
           " hotels " + hotels + " cert " + (s.CertificateFile.empty() ? "-" : s.CertificateFile) + " key " +
           (s.PrivateKeyFile.empty() ? "-" : s.PrivateKeyFile) + " busy " + std::to_string(s.BusyWait.count());
}

class KeyApiSettingsTable : public ::testing::TestWithParam<KeyApiCase> {};

TEST_P(KeyApiSettingsTable, StartsOnlyWithWhatItNeeds)
{
    const KeyApiCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "[SysOption]\r\nDoorlockPortNo=8886\r\n[KeyApi]\r\n" + c.keyApi);
    const TKeyApiSettingsRead read = ReadKeyApiSettings(TProfileFile(file), "/var/lib/d/");
    EXPECT_EQ(read.Settings ? Describe(*read.Settings) : std::string(), c.settings);
    EXPECT_EQ(read.Problems, c.problems);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyApiSettingsTable,
    ::testing::Values(
        KeyApiCase{"NoPortNoApi", "HotelIds=H1\r\n", "", {}},
        KeyApiCase{"TlsWithRelativePathsFromTheDataDirectory",
                   "Port=8443\r\nHotelIds= H1 , H2,\r\nCertificateFile=api.pem\r\nPrivateKeyFile=/etc/k.pem\r\n",
                   "0.0.0.0:8443 /v1 hotels H1,H2 cert /var/lib/d/api.pem key /etc/k.pem busy 15",
                   {}},
        KeyApiCase{
            "PlainHttpOnLoopbackBehindAProxy",
            "Port=8080\r\nListenAddress=127.0.0.1\r\nBasePath=doorlock/\r\nHotelIds=H1\r\nKeyApiBusySeconds=12\r\n",
            "127.0.0.1:8080 /doorlock hotels H1 cert - key - busy 12",
            {}},
        KeyApiCase{"PlainHttpElsewhereRefused",
                   "Port=8080\r\nHotelIds=H1\r\n",
                   "",
                   {"[KeyApi] no CertificateFile: plain HTTP is served only on a loopback ListenAddress, not on "
                    "0.0.0.0; no key API"}},
        KeyApiCase{"HotelIdsRequired",
                   "Port=8080\r\nListenAddress=127.0.0.1\r\nHotelIds= , \r\n",
                   "",
                   {"[KeyApi] HotelIds names no hotel; no key API"}},
        KeyApiCase{
            "BadPort", "Port=99999\r\nHotelIds=H1\r\n", "", {"[KeyApi] Port '99999' is not a port number; no key API"}},
        KeyApiCase{"CertificateWithoutKey",
                   "Port=8443\r\nHotelIds=H1\r\nCertificateFile=api.pem\r\n",
                   "",
                   {"[KeyApi] CertificateFile and PrivateKeyFile go together; no key API"}},
        KeyApiCase{"BadBusySecondsKeepsTheDefault",
                   "Port=8080\r\nListenAddress=localhost\r\nBasePath=/\r\nHotelIds=H1\r\nKeyApiBusySeconds=0\r\n",
                   "localhost:8080 (root) hotels H1 cert - key - busy 15",
                   {"[KeyApi] KeyApiBusySeconds '0' is not a number of seconds; 15 is used"}}),
    RowName);

TEST(KeyApiClients, ReadInTheFilesOrderAndIdsThatHttpBasicCanCarry)
{
    TempDir dir;
    const std::string file = dir.File("Option.ini");
    WriteFileBytes(file, "[KeyApiClients]\r\nopera=$argon2id$a\r\nkiosk.1=$argon2id$b\r\nOPERA=$argon2id$c\r\n");
    const std::vector<TKeyApiClient> clients = ReadKeyApiClients(TProfileFile(file));
    ASSERT_EQ(clients.size(), 2u); // names without regard to case, the first one counts
    EXPECT_EQ(clients[0].Id, "opera");
    EXPECT_EQ(clients[0].SecretHash, "$argon2id$a");
    EXPECT_EQ(clients[1].Id, "kiosk.1");
    for (const char* id : {"opera", "kiosk-1", "a@b.c", "X_9"})
        EXPECT_TRUE(IsKeyApiClientId(id)) << id;
    for (const char* id : {"", "a:b", "a b", "a=b", ";a", "[a]", "测试", "a\r"})
        EXPECT_FALSE(IsKeyApiClientId(id)) << id;
    EXPECT_FALSE(IsKeyApiClientId(std::string(65, 'a')));
    for (const char* address : {"127.0.0.1", "127.1.2.3", "localhost", "::1"})
        EXPECT_TRUE(IsLoopbackAddress(address)) << address;
    for (const char* address : {"0.0.0.0", "10.0.0.1", "128.0.0.1", "127.0.0", ""})
        EXPECT_FALSE(IsLoopbackAddress(address)) << address;
}

} // namespace
} // namespace doorlock

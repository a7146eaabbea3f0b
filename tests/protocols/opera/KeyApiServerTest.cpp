// The key API's server with fake handlers: its routes and refusals, both authorizations, TLS
// and plain HTTP, the deadline and the connection limit, garbage on the port, the certificate
// at start and on reload, and a stop while a handler runs.
#include "protocols/opera/KeyApiServerUnit.h"

#include "platform/LogFileUnit.h"
#include "platform/PasswordHashUnit.h"
#include "tests/support/FixedClock.h"
#include "tests/support/Gate.h"
#include "tests/support/TestSupport.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace doorlock {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

const char Secret[] = "s3cret-of-opera";
const char JsonType[] = "application/json;charset=UTF-8";
const char RoomKeysPath[] = "/v1/hotels/HOTEL1/roomKeysOutbound";

// The encoded-length macro counts the terminating zero that sodium writes, so the buffer starts
// one byte too long for a string. Three input bytes give a buffer of 5, and the last line cuts it
// to the 4 characters of text.
std::string Base64(const std::string& text)
{
    std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Joins id and secret with a colon before encoding, as HTTP Basic wants it. The first colon ends
// the id, so an id used here must not contain one.
std::string BasicOf(const std::string& id, const std::string& secret)
{
    return "Basic " + Base64(id + ":" + secret);
}

// A self-signed pair whose certificate names commonName.
void MakeCertificate(const std::string& certificate, const std::string& key, const std::string& commonName)
{
    // The key is written without a passphrase (-nodes), so that a server can load it unattended.
    // The paths are quoted for the shell but commonName is not, so it must stay a plain word.
    const TCommandRun run = RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                       "-days 2 -subj /CN=" +
                                       commonName + " -keyout '" + key + "' -out '" + certificate + "'");
    // A fatal assertion leaves only this helper. The caller runs on, so a failure here is followed
    // by failures wherever the files are used.
    ASSERT_EQ(run.exitCode, 0) << run.output;
}

// One answer as the client saw it. Status stays 0 unless a whole response was read, which lets a
// test expect "no answer" with the same comparison it uses for HTTP codes.
struct TReply {
    int Status = 0; // 0: no answer (the connection failed or closed)
    http::fields Headers;
    std::string Body;
    // Gives an empty string for an absent header, so a test cannot tell absent from empty. The
    // name is matched without regard to case, as in Beast's field container.
    std::string Header(http::field field) const
    {
        const auto found = Headers.find(field);
        return found == Headers.end() ? std::string() : std::string(found->value());
    }
};

// Filled by position in the tests, so the order of the members matters: {false} is a plain HTTP
// client, and {true, v, v} is a TLS client pinned to version v.
struct TClientOptions {
    bool Tls = true;
    // TLS versions the client offers (0: OpenSSL's own limits).
    int MinVersion = 0;
    int MaxVersion = 0;
};

// A client of the server on 127.0.0.1 with one connection, kept alive between calls.
class TClient {
public:
    // Connects and, with TLS, shakes hands at once. A failure is not thrown: it leaves handshaken
    // false, Connected() reports it, and later calls return an empty reply with Status 0.
    TClient(int port, TClientOptions options = {}) : Options(options), context(ssl::context::tls_client)
    {
        // The test certificates are self-signed, so a verifying client would refuse them. Tests
        // that care which certificate was served ask PeerName() instead.
        context.set_verify_mode(ssl::verify_none);
        if (options.MinVersion)
            SSL_CTX_set_min_proto_version(context.native_handle(), options.MinVersion);
        if (options.MaxVersion) {
            SSL_CTX_set_max_proto_version(context.native_handle(), options.MaxVersion);
            // Old versions need the weakest security level on the client's side: only the
            // server is to refuse them.
            SSL_CTX_set_cipher_list(context.native_handle(), "DEFAULT:@SECLEVEL=0");
        }
        beast::error_code error;
        tcp::socket socket(io);
        // The overload with an error code is used because a refused connection is a normal outcome
        // for a test client. On failure neither stream is made.
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), error);
        if (error)
            return;
        if (options.Tls) {
            tls.emplace(std::move(socket), context);
            beast::get_lowest_layer(*tls).expires_after(20s);
            tls->handshake(ssl::stream_base::client, error);
            // A failed handshake leaves the tls stream in place but handshaken false, so Send()
            // must look at the flag and not at the stream.
            handshaken = !error;
        } else {
            plain.emplace(std::move(socket));
            handshaken = true;
        }
    }

    bool Connected() const { return handshaken; }

    // Builds an HTTP/1.1 request (11), whose connections stay open by default; this is what lets a
    // test make several calls through one client. An empty contentType or authorization leaves
    // that header out altogether, which differs from sending it empty.
    TReply Call(http::verb method, const std::string& target, const std::string& contentType = "",
                const std::string& authorization = "", const std::string& body = "")
    {
        http::request<http::string_body> request(method, target, 11);
        request.set(http::field::host, "127.0.0.1");
        if (!contentType.empty())
            request.set(http::field::content_type, contentType);
        if (!authorization.empty())
            request.set(http::field::authorization, authorization);
        request.body() = body;
        // Sets Content-Length from the body, so it has to come after the body is assigned. A GET
        // with a body gets the header too.
        request.prepare_payload();
        return Send(request);
    }

    // Writes the request and reads one response on whichever stream the constructor made. Any
    // failure on the way, in writing or in reading, gives the empty reply with Status 0.
    TReply Send(http::request<http::string_body>& request)
    {
        TReply reply;
        if (!handshaken)
            return reply;
        beast::error_code error;
        http::response<http::string_body> response;
        // Generic because the TLS stream and the plain one are different types; get_lowest_layer
        // yields the TCP stream beneath either of them.
        auto exchange = [&](auto& stream) {
            beast::get_lowest_layer(stream).expires_after(20s);
            http::write(stream, request, error);
            // The buffer is a member because a read may take in more bytes than one response
            // needs. What is left over belongs to the next response on this connection.
            if (!error)
                http::read(stream, buffer, response, error);
        };
        if (tls)
            exchange(*tls);
        else
            exchange(*plain);
        if (error)
            return reply;
        reply.Status = response.result_int();
        // Inserting, unlike setting, keeps several fields of the same name, so repeated headers
        // survive the copy.
        for (const auto& field : response)
            reply.Headers.insert(field.name_string(), field.value());
        reply.Body = response.body();
        return reply;
    }

    // Whether the server closed the connection (within 20 s).
    bool ClosedByServer()
    {
        char byte;
        beast::error_code error;
        if (tls) {
            beast::get_lowest_layer(*tls).expires_after(20s);
            tls->read_some(net::buffer(&byte, 1), error);
        } else if (plain) {
            plain->expires_after(20s);
            plain->read_some(net::buffer(&byte, 1), error);
        } else {
            return true;
        }
        return error && error != beast::error::timeout;
    }

    // The common name of the server's certificate.
    std::string PeerName()
    {
        if (!tls)
            return "";
        // This call returns a reference of its own, which the X509_free below gives back; without
        // it each call would leak a certificate.
        X509* certificate = SSL_get1_peer_certificate(tls->native_handle());
        if (!certificate)
            return "";
        // Zeroed beforehand, so a subject without a common name gives an empty string.
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
        X509_free(certificate);
        return name;
    }

private:
    const TClientOptions Options;
    // Declared before the streams, so it is destroyed after them: their sockets belong to this
    // context and must not outlive it.
    net::io_context io;
    ssl::context context;
    std::optional<ssl::stream<beast::tcp_stream>> tls;
    // At most one of tls and plain holds a stream, chosen by Options.Tls; both stay empty when the
    // TCP connection failed.
    std::optional<beast::tcp_stream> plain;
    beast::flat_buffer buffer;
    bool handshaken = false;
};

// A room-keys call with an empty body from the known client (the tests' handler answers 201).
TReply PostRoomKeys(TClient& client)
{
    return client.Call(http::verb::post, RoomKeysPath, "application/json", BasicOf("opera", Secret), "{}");
}

// What the room-keys handler was given in one call, recorded so that tests can check what the
// server passed on.
struct TCall {
    std::string HotelId, Body, ClientId;
};

// Sets up a valid configuration and recording handlers for each test. A test first changes
// settings, roomKeysDelay or gate, then starts a server. The handler runs on the server's threads,
// so those members must be in place before the first call. Servers are locals of the tests and so
// are destroyed before the log, clock and handlers they work with.
class KeyApiServerTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the two certificate pairs and the hash of
    // the main secret are made once and shared. The tests only read them.
    static void SetUpTestSuite()
    {
        folder = new TempDir;
        MakeCertificate(folder->File("first.crt"), folder->File("first.key"), "first");
        MakeCertificate(folder->File("second.crt"), folder->File("second.key"), "second");
        secretHash = new std::string(HashPassword(Secret));
    }
    static void TearDownTestSuite()
    {
        delete folder;
        delete secretHash;
    }

    KeyApiServerTest()
    {
        // Each test works on its own copies, so the one that overwrites the certificate and key
        // does not disturb the shared pair.
        std::filesystem::copy_file(folder->File("first.crt"), dir.File("api.crt"));
        std::filesystem::copy_file(folder->File("first.key"), dir.File("api.key"));
        // The system chooses the port as the server binds it, so no other test can take it
        // between a look for a free one and the bind.
        settings.Port = 0;
        settings.ListenAddress = "127.0.0.1";
        settings.BasePath = "/v1";
        settings.HotelIds = {"HOTEL1", "HOTEL2"};
        settings.CertificateFile = dir.File("api.crt");
        settings.PrivateKeyFile = dir.File("api.key");
        // Two clients with different secrets, so that a test can pair the id of one with the
        // secret of the other and expect a refusal.
        settings.Clients = {{"opera", *secretHash}, {"kiosk", HashPassword("kiosk-secret")}};
        // The call is recorded before the delay and the gate, so a test can see through Calls()
        // that a handler is running while it is still held.
        handlers.RoomKeys = [this](const std::string& hotelId, const std::string& body, const std::string& clientId) {
            {
                // The lock covers the recording alone. Held through the delay or the gate, it
                // would make the handlers wait for one another and block Calls().
                std::lock_guard<std::mutex> lock(callsMutex);
                calls.push_back({hotelId, body, clientId});
            }
            if (roomKeysDelay.count())
                std::this_thread::sleep_for(roomKeysDelay);
            if (gate)
                gate->Pass();
            // The client id goes back in the answer, so a test can see from outside whom the
            // server took the caller for.
            return TKeyApiAnswer{201, "{\"responseCode\":\"OK\",\"client\":\"" + clientId + "\"}"};
        };
        handlers.Status = [] { return std::string("{\"version\":\"test\"}"); };
    }

    // Builds a server without starting it, for the tests that expect Start() to throw and have to
    // catch it themselves.
    std::unique_ptr<TKeyApiServer> MakeServer(TKeyApiLimits limits = {})
    {
        return std::make_unique<TKeyApiServer>(settings, &log, handlers, clock.Clock(), limits);
    }
    std::unique_ptr<TKeyApiServer> Started(TKeyApiLimits limits = {})
    {
        auto server = MakeServer(limits);
        server->Start();
        return server;
    }
    // Returns a copy made under the lock, since handlers may still be adding calls. Two
    // invocations can therefore give different results.
    std::vector<TCall> Calls()
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        return calls;
    }
    // Reads the whole log file again each time. Tests that want only the new lines remember the
    // text before and cut off its length.
    std::string LogText() { return ReadFileBytes(dir.File("api.log")); }

    static TempDir* folder;
    static std::string* secretHash;
    // Must stay above log, which opens a file in this folder: members are initialised in the order
    // of their declaration.
    TempDir dir;
    TLogFile log{dir.File("api.log")};
    // Time stands still for the server unless a test moves it, so token expiry can be tested
    // without waiting. The request deadline is a different matter: its test measures real time.
    TFixedClock clock{EncodeDateTime({2027, 1, 4, 12, 0, 0, 0})};
    TKeyApiSettings settings;
    TKeyApiHandlers handlers;
    std::mutex callsMutex;
    std::vector<TCall> calls;
    // How long the room-keys handler sleeps before it answers; zero means not at all.
    std::chrono::milliseconds roomKeysDelay{0};
    // Not owned: points to a gate in the running test, or is null when handlers are not to be
    // held. The tests declare the gate before the server, so it outlives the handlers that wait on
    // it.
    TGate* gate = nullptr;
};

TempDir* KeyApiServerTest::folder = nullptr;
std::string* KeyApiServerTest::secretHash = nullptr;

TEST_F(KeyApiServerTest, RoutesAndRefusals)
{
    const auto server = Started();
    const std::string good = BasicOf("opera", Secret);
    const std::string body = "{\"roomId\":\"101\"}";
    struct TCase {
        http::verb Method;
        std::string Target, ContentType, Authorization;
        int Status;
        // The value unknown means that no particular header is checked. An empty BodyPart matches
        // every body, because searching for an empty string succeeds at position 0.
        http::field Field; // a header the answer must have, with its value
        std::string FieldValue, BodyPart;
    };
    // The successes show that the media type is compared without regard to case or parameters and
    // that the query is ignored. The near misses, such as a longer last word or an extra path
    // segment, guard against matching by prefix or suffix. A wrong method on the token route gives
    // 405 even without credentials, as that route is where callers get them.
    const std::vector<TCase> cases = {
        {http::verb::post, RoomKeysPath, "application/json", good, 201, http::field::unknown, "",
         "\"client\":\"opera\""},
        {http::verb::post, "/v1/hotels/HOTEL2/roomKeysOutbound?x=1", "Application/JSON; charset=utf-8", good, 201,
         http::field::unknown, "", "OK"},
        {http::verb::post, "/v1/hotels/HOTEL9/roomKeysOutbound", "application/json", good, 404, http::field::unknown,
         "",
         "{\"title\":\"Not Found\",\"status\":404,\"detail\":\"This lock system does not serve hotel HOTEL9.\","
         "\"o:errorCode\":\"HOTEL_NOT_FOUND\"}"},
        {http::verb::post, RoomKeysPath, "text/plain", good, 415, http::field::unknown, "", "\"status\":415"},
        {http::verb::post, RoomKeysPath, "", good, 415, http::field::unknown, "", "\"status\":415"},
        {http::verb::get, RoomKeysPath, "", good, 405, http::field::allow, "POST", "\"status\":405"},
        {http::verb::post, "/v1/status", "application/json", good, 405, http::field::allow, "GET", ""},
        {http::verb::get, "/v1/oauth/token", "", "", 405, http::field::allow, "POST", ""},
        {http::verb::post, "/v1/oauth/token", "application/json", good, 415, http::field::unknown, "",
         "\"status\":415"},
        {http::verb::get, "/v1/status", "", good, 200, http::field::unknown, "", "{\"version\":\"test\"}"},
        {http::verb::get, "/v1/nothing", "", good, 404, http::field::unknown, "", "\"status\":404"},
        {http::verb::get, "/v2/status", "", good, 404, http::field::unknown, "", ""},
        {http::verb::get, "/v1/statusx", "", good, 404, http::field::unknown, "", ""},
        {http::verb::post, "/v1/hotels/HOTEL1/x/roomKeysOutbound", "application/json", good, 404, http::field::unknown,
         "", ""},
        {http::verb::post, RoomKeysPath, "application/json", "", 401, http::field::www_authenticate,
         "Basic realm=\"OPERA key API\", charset=\"UTF-8\", Bearer realm=\"OPERA key API\"", "\"status\":401"},
        {http::verb::post, RoomKeysPath, "application/json", BasicOf("opera", "wrong"), 401, http::field::unknown, "",
         ""},
        {http::verb::post, RoomKeysPath, "application/json", BasicOf("kiosk", Secret), 401, http::field::unknown, "",
         ""},
        {http::verb::post, RoomKeysPath, "application/json", BasicOf("nobody", Secret), 401, http::field::unknown, "",
         ""},
        {http::verb::post, RoomKeysPath, "application/json", "Basic !!!", 401, http::field::unknown, "", ""},
        {http::verb::post, RoomKeysPath, "application/json", "Bearer made-up-token", 401, http::field::unknown, "", ""},
        {http::verb::get, "/v1/status", "", "", 401, http::field::unknown, "", ""},
    };
    // One connection serves the whole table on purpose: if a refusal closed it, the next case
    // would get Status 0. So the loop also proves that these refusals keep the connection usable.
    TClient client(server->Port());
    ASSERT_TRUE(client.Connected());
    for (const TCase& each : cases) {
        SCOPED_TRACE(std::string(http::to_string(each.Method)) + " " + each.Target + " " + each.ContentType + " " +
                     each.Authorization);
        const TReply reply = client.Call(each.Method, each.Target, each.ContentType, each.Authorization, body);
        EXPECT_EQ(reply.Status, each.Status);
        EXPECT_EQ(reply.Header(http::field::content_type), JsonType);
        if (each.Field != http::field::unknown) {
            EXPECT_EQ(reply.Header(each.Field), each.FieldValue);
        }
        EXPECT_NE(reply.Body.find(each.BodyPart), std::string::npos) << reply.Body;
        // Checked for each 401 and not just the case that spells out the value: HTTP requires a
        // challenge with this status.
        if (each.Status == 401) {
            EXPECT_NE(reply.Header(http::field::www_authenticate), "");
        }
    }
    const std::vector<TCall> seen = Calls();
    // Only the two cases that expect 201 may reach the handler; a third entry would mean that a
    // refused call was passed on.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].HotelId, "HOTEL1");
    EXPECT_EQ(seen[0].Body, body);
    EXPECT_EQ(seen[0].ClientId, "opera");
    EXPECT_EQ(seen[1].HotelId, "HOTEL2");
}

TEST_F(KeyApiServerTest, BodyOver64KiBIsRefusedAndTheConnectionClosed)
{
    const auto server = Started();
    struct TCase {
        size_t Size;
        int Status;
        bool Closed;
    };
    // The limit is inclusive: 65,536 bytes pass and 65,537 are refused. The accepted body is a run
    // of x and not JSON, so the server evidently leaves the content to the handler.
    for (const TCase& each :
         std::vector<TCase>{{64 * 1024, 201, false}, {64 * 1024 + 1, 413, true}, {1 << 20, 413, true}}) {
        SCOPED_TRACE(each.Size);
        // A new client for each size, because a refused body costs the connection.
        TClient client(server->Port());
        const TReply reply = client.Call(http::verb::post, RoomKeysPath, "application/json", BasicOf("opera", Secret),
                                         std::string(each.Size, 'x'));
        EXPECT_EQ(reply.Status, each.Status);
        EXPECT_EQ(reply.Header(http::field::content_type), JsonType);
        // Asked only where closing is expected: on a connection that stays open the read would
        // have nothing to receive and would just wait.
        if (each.Closed) {
            EXPECT_TRUE(client.ClosedByServer());
        }
    }
    // The one accepted body; the oversized ones must be refused before the handler is called.
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(KeyApiServerTest, TokensFromBothFormsOfClientCredentials)
{
    const auto server = Started();
    struct TCase {
        std::string Authorization, Form;
        int Status;
    };
    const std::string form = "application/x-www-form-urlencoded";
    // Credentials may come in the header or in the form. The form's fields may stand in either
    // order, unknown ones such as scope are ignored, and %2D is decoded to a hyphen. When both are
    // given the header decides: a wrong header with a right form is refused. So is a grant type
    // other than client_credentials.
    const std::vector<TCase> cases = {
        {BasicOf("opera", Secret), "grant_type=client_credentials", 200},
        {"", "grant_type=client_credentials&client_id=opera&client_secret=s3cret%2Dof-opera", 200},
        {"", "client_id=opera&grant_type=client_credentials&client_secret=s3cret-of-opera&scope=x", 200},
        {"", "grant_type=password&client_id=opera&client_secret=s3cret-of-opera", 401},
        {BasicOf("opera", Secret), "grant_type=", 401},
        {"", "grant_type=client_credentials&client_id=opera&client_secret=wrong", 401},
        {"", "grant_type=client_credentials&client_id=opera", 401},
        {BasicOf("opera", "wrong"), "grant_type=client_credentials&client_id=opera&client_secret=s3cret-of-opera", 401},
        {"Bearer x", "grant_type=client_credentials", 401},
    };
    for (const TCase& each : cases) {
        SCOPED_TRACE(each.Authorization + " " + each.Form);
        TClient client(server->Port());
        const TReply reply = client.Call(http::verb::post, "/v1/oauth/token", form, each.Authorization, each.Form);
        ASSERT_EQ(reply.Status, each.Status) << reply.Body;
        EXPECT_EQ(reply.Header(http::field::content_type), JsonType);
        if (each.Status != 200)
            continue;
        const std::string prefix = "{\"access_token\":\"";
        const std::string suffix = "\",\"token_type\":\"Bearer\",\"expires_in\":3600}";
        // Searching backwards from position 0 can match only there, which makes this a test for
        // "starts with".
        ASSERT_EQ(reply.Body.rfind(prefix, 0), 0u) << reply.Body;
        // Needed before the subtraction below: the sizes are unsigned, so a shorter body would
        // wrap round to a huge length. It also rules out an empty token.
        ASSERT_GT(reply.Body.size(), prefix.size() + suffix.size());
        ASSERT_EQ(reply.Body.substr(reply.Body.size() - suffix.size()), suffix) << reply.Body;
        const std::string token = reply.Body.substr(prefix.size(), reply.Body.size() - prefix.size() - suffix.size());
        // Each base64 character carries 6 bits: 22 make 132, while 21 would make only 126.
        EXPECT_GE(token.size(), 22u); // at least 128 bits in base64
        EXPECT_EQ(client.Call(http::verb::post, RoomKeysPath, "application/json", "Bearer " + token, "{}").Status, 201);
        // The scheme is written in lower case here, as HTTP compares its name without regard to
        // case. The next line shows that the token itself must match to its end.
        EXPECT_EQ(client.Call(http::verb::get, "/v1/status", "", "bearer " + token).Status, 200);
        EXPECT_EQ(client.Call(http::verb::get, "/v1/status", "", "Bearer " + token + "x").Status, 401);
    }
    const std::vector<TCall> seen = Calls();
    // One room-keys call for each of the three tokens issued; the status calls go to another
    // handler and are not recorded.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const TCall& each) { return each.ClientId == "opera"; }));
}

TEST_F(KeyApiServerTest, ATokenExpiresAfterAnHour)
{
    const auto server = Started();
    TClient client(server->Port());
    const TReply reply = client.Call(http::verb::post, "/v1/oauth/token", "application/x-www-form-urlencoded",
                                     BasicOf("opera", Secret), "grant_type=client_credentials");
    ASSERT_EQ(reply.Status, 200);
    // The first colon in the body stands at index 15 and is followed by a quote, so the token
    // starts at 17 and runs to the next quote.
    const size_t start = reply.Body.find(':') + 2;
    const std::string token = reply.Body.substr(start, reply.Body.find('"', start) - start);
    // The clock has not moved since the token was issued, so this is exactly its time of issue.
    const TDateTime issued = clock.Get();
    struct TCase {
        int SecondsLater, Status;
    };
    // The offsets count from the time of issue, not from the previous case. The last one turns the
    // clock back to that moment and still expects 401: a token once found expired does not come
    // back to life.
    for (const TCase& each : std::vector<TCase>{{3599, 200}, {3601, 401}, {0, 401}}) {
        SCOPED_TRACE(each.SecondsLater);
        // TDateTime counts in days, hence the division. The divisor must be floating point: in
        // integers 3599 / 86400 would be 0 and the clock would not move.
        clock.Set(issued + each.SecondsLater / 86400.0);
        EXPECT_EQ(client.Call(http::verb::get, "/v1/status", "", "Bearer " + token).Status, each.Status);
    }
}

TEST_F(KeyApiServerTest, ARefusalWritesOneLineWithThePeerAndNeverTheSecret)
{
    const auto server = Started();
    TClient client(server->Port());
    const TReply token = client.Call(http::verb::post, "/v1/oauth/token", "application/x-www-form-urlencoded",
                                     BasicOf("opera", Secret), "grant_type=client_credentials");
    ASSERT_EQ(token.Status, 200);
    // Taken after the successful token call, so the text added later comes from the refusals
    // alone.
    const std::string before = LogText();
    const std::string wrong = "not-the-Secret-42";
    struct TCase {
        http::verb Method;
        std::string Target, ContentType, Authorization, Body;
    };
    // One refusal for each way a secret can arrive: in a Basic header, as a Bearer token and in
    // the token form.
    const std::vector<TCase> cases = {
        {http::verb::post, RoomKeysPath, "application/json", BasicOf("opera", wrong), "{}"},
        {http::verb::get, "/v1/status", "", "Bearer " + wrong, ""},
        {http::verb::post, "/v1/oauth/token", "application/x-www-form-urlencoded", "",
         "grant_type=client_credentials&client_id=opera&client_secret=" + wrong},
    };
    for (const TCase& each : cases)
        EXPECT_EQ(client.Call(each.Method, each.Target, each.ContentType, each.Authorization, each.Body).Status, 401);
    const std::string added = LogText().substr(before.size());
    // Log lines end in CR LF, so counting these pairs counts lines: exactly one for each refusal.
    EXPECT_EQ(Occurrences(added, "\r\n"), cases.size()) << added;
    EXPECT_EQ(Occurrences(added, " OPERA unauthorized call to "), cases.size()) << added;
    EXPECT_EQ(Occurrences(added, " from 127.0.0.1 refused"), cases.size()) << added;
    EXPECT_EQ(added.find(wrong), std::string::npos);
    // The Basic header carries the secret encoded, and anyone can decode it, so the encoded form
    // must not appear either.
    EXPECT_EQ(added.find(Base64("opera:" + wrong)), std::string::npos);
    // The whole log is searched here, since the right secret and the token were used before the
    // snapshot was taken.
    EXPECT_EQ(LogText().find(Secret), std::string::npos);
    // The token starts at index 17, after the opening of the JSON body; its first 20 characters
    // are enough to recognise it.
    EXPECT_EQ(LogText().find(token.Body.substr(17, 20)), std::string::npos);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(KeyApiServerTest, OnlyTls12AndLaterAreSpoken)
{
    const auto server = Started();
    struct TCase {
        int Version;
        bool Served;
    };
    for (const TCase& each : std::vector<TCase>{
             {TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}}) {
        SCOPED_TRACE(each.Version);
        // The same version as minimum and maximum leaves the client nothing to fall back on, so
        // the handshake succeeds only if the server accepts exactly that version.
        TClient client(server->Port(), {true, each.Version, each.Version});
        EXPECT_EQ(client.Connected(), each.Served);
        EXPECT_EQ(client.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status,
                  each.Served ? 200 : 0);
    }
}

TEST_F(KeyApiServerTest, WithoutACertificatePlainHttpIsServed)
{
    // Both names are cleared together; with them empty the server speaks plain HTTP.
    settings.CertificateFile.clear();
    settings.PrivateKeyFile.clear();
    const auto server = Started();
    TClient plain(server->Port(), {false});
    EXPECT_EQ(plain.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status, 200);
    TClient tls(server->Port());
    // A TLS handshake sent to a plain HTTP port must fail and not be answered in some mixed way.
    EXPECT_FALSE(tls.Connected());
    // The port in the settings is 0, so the log line has to show the port really bound for this to
    // match.
    EXPECT_NE(LogText().find("OPERA key API listening on 127.0.0.1:" + std::to_string(server->Port()) +
                             " (plain HTTP)"),
              std::string::npos);
}

TEST_F(KeyApiServerTest, AStalledClientIsClosedAfterTheDeadlineWhileOthersAreServed)
{
    TKeyApiLimits limits;
    limits.RequestDeadline = 1000ms;
    // A header that lacks only its Content-Length and the closing blank line; the last case adds
    // them.
    const std::string head =
        "POST /v1/hotels/HOTEL1/roomKeysOutbound HTTP/1.1\r\nHost: x\r\nAuthorization: " + BasicOf("opera", Secret) +
        "\r\nContent-Type: application/json\r\n";
    struct TCase {
        std::string Name;
        bool Tls;
        std::string Sent;
    };
    // Each case stops at a different stage. The handshake bytes contain zeros, so their length,
    // 11, is given explicitly; otherwise the string would end at the first zero. The last case
    // announces 10 body bytes and sends 5.
    const std::vector<TCase> cases = {
        {"no handshake", true, ""},
        {"half a handshake", true, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        {"nothing", false, ""},
        {"half a header", false, "POST /v1/hotels/HOTEL1/roomKeysOutbound HTTP/1.1\r\nHost:"},
        {"a short body", false, head + "Content-Length: 10\r\n\r\n{\"a\":"},
    };
    for (const TCase& each : cases) {
        SCOPED_TRACE(each.Name);
        // A copy, so that a plain HTTP case does not take the certificate away from the fixture's
        // settings.
        TKeyApiSettings used = settings;
        if (!each.Tls) {
            used.CertificateFile.clear();
            used.PrivateKeyFile.clear();
        }
        TKeyApiServer server(used, &log, handlers, clock.Clock(), limits);
        server.Start();
        // Taken before the connection is made, so the measured time cannot come out shorter than
        // the server's own deadline.
        const auto start = std::chrono::steady_clock::now();
        TLoopbackClient stalled(server.Port());
        ASSERT_TRUE(stalled.Connected());
        ASSERT_TRUE(each.Sent.empty() || stalled.Send(each.Sent));
        // Another client is served meanwhile, twice on one connection.
        TClient other(server.Port(), {each.Tls});
        EXPECT_EQ(other.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status, 200);
        EXPECT_EQ(other.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status, 200);
        const auto answered = std::chrono::steady_clock::now();
        EXPECT_TRUE(stalled.Quiet());
        // The stalled connection is closed without a single byte of answer.
        EXPECT_EQ(stalled.ReadToEnd(), "");
        EXPECT_FALSE(stalled.TimedOut());
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the deadline closed the connection and not an error at the
        // first bytes; it leaves 100 ms for the timers' inexactness. The upper bound is loose, for
        // slow machines.
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 6s);
        // A kept-alive connection idle past the deadline after an answer is closed too.
        EXPECT_TRUE(other.ClosedByServer());
        // Measured from the second answer, not from the connection's start: the deadline begins
        // afresh after each answer.
        EXPECT_GE(std::chrono::steady_clock::now() - answered, 900ms);
    }
}

TEST_F(KeyApiServerTest, AClientThatExpectsContinueIsToldToGoOn)
{
    settings.CertificateFile.clear();
    settings.PrivateKeyFile.clear();
    const auto server = Started();
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->Port())));
    stream.expires_after(20s);
    const std::string body = "{\"roomId\":\"101\"}";
    // Only the header is sent; the body is held back until the server asks for it. The joined
    // string is a temporary, which is fine because the write is synchronous and ends before the
    // string is destroyed.
    net::write(stream, net::buffer("POST " + std::string(RoomKeysPath) +
                                   " HTTP/1.1\r\nHost: x\r\nAuthorization: " + BasicOf("opera", Secret) +
                                   "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n"));
    std::string interim;
    net::read_until(stream, net::dynamic_buffer(interim), "\r\n\r\n");
    // Compares all that was received, so a final answer sent along with the interim one would fail
    // here.
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    net::write(stream, net::buffer(body));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), 201);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].Body, body);
}

TEST_F(KeyApiServerTest, AThousandClientsAtOnceAreAllAnsweredWithAtMost64Open)
{
    // Each client and the server's side of it need a descriptor in this one process.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Raises the soft limit as far as the hard limit allows, up to 4096.
    if (files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    settings.CertificateFile.clear();
    settings.PrivateKeyFile.clear();
    // Makes the calls overlap so that connections pile up at the limit: with at most 64 open, 1000
    // calls of 20 ms need more than 300 ms.
    roomKeysDelay = 20ms;
    const auto server = Started();
    // 1000 clients take 2000 descriptors for both ends, and 2200 leaves room for the rest of the
    // process. Below that 400 clients are used, which need 800 and still far exceed the limit of
    // 64.
    const int clients = files.rlim_cur >= 2200 ? 1000 : 400;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            TClient client(server->Port(), {false});
            if (PostRoomKeys(client).Status == 201)
                ++answered;
        });
    for (auto& thread : threads)
        thread.join();
    // Clients beyond the limit have to wait their turn, not be turned away: all of them expect
    // 201.
    EXPECT_EQ(answered.load(), clients);
    EXPECT_LE(server->MostConnections(), 64u);
    // Shows that calls really did overlap; a server that took them one by one would pass the upper
    // bound without being tested by it.
    EXPECT_GE(server->MostConnections(), 2u);
    // The server notices the clients' closing a little after they are gone, so it gets up to 5 s
    // (100 times 50 ms) to count down to zero.
    for (int i = 0; i < 100 && server->OpenConnections() > 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server->OpenConnections(), 0u);
}

// Calls are made on the threads that read them: however many wait in their handlers (on
// their encoders), the next clients are still read and answered.
TEST_F(KeyApiServerTest, CallsHeldInTheirHandlersHoldUpNoOtherClient)
{
    TGate inHandler;
    gate = &inHandler;
    const auto server = Started();
    // Connected and used before the handlers are held, so that later both an old connection and a
    // new one can be tried.
    TClient kept(server->Port());
    ASSERT_EQ(kept.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status, 200);
    constexpr int Held = 6;
    std::vector<std::future<TReply>> held;
    // The async policy is needed: a deferred call would start only at get(), and the wait below
    // would never see six calls.
    for (int i = 0; i < Held; ++i)
        held.push_back(std::async(std::launch::async, [&] {
            TClient client(server->Port());
            return PostRoomKeys(client);
        }));
    // Up to 20 s for all six to be inside the handler. They are recorded before they stop at the
    // gate, so the count shows that they have arrived.
    for (int i = 0; i < 400 && Calls().size() < Held; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(Calls().size(), static_cast<size_t>(Held));
    EXPECT_EQ(kept.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status, 200);
    TClient fresh(server->Port());
    EXPECT_EQ(fresh.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status, 200);
    // Must come before the futures are read, because the held calls cannot answer while the gate
    // is closed.
    inHandler.Open();
    for (auto& reply : held)
        EXPECT_EQ(reply.get().Status, 201);
}

// Calls that come and go on several connections, some of them long (an encoder's card): a short
// call never waits for a long one to end, whichever threads the long ones took.
TEST_F(KeyApiServerTest, ShortCallsNeverWaitBehindLongOnesThatComeAndGo)
{
    settings.CertificateFile.clear();
    settings.PrivateKeyFile.clear();
    // Short enough for the long calls to come and go many times in the 3 s: a pool that leaves a
    // short call behind a long one shows it only when threads change hands (with 1 s calls it
    // went unseen).
    roomKeysDelay = 300ms;
    const auto server = Started();
    // The secret's one slow check is made before the clock runs; later calls find it verified.
    ASSERT_EQ(TClient(server->Port(), {false}).Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status,
              200);
    std::atomic<bool> running{true};
    std::atomic<int> longAnswered{0};
    std::vector<std::thread> longCalls;
    for (int i = 0; i < 8; ++i)
        longCalls.emplace_back([&] {
            TClient client(server->Port(), {false});
            // The flag is read between calls, so each thread finishes the call it is in and the
            // server is not left with a broken exchange.
            while (running)
                if (PostRoomKeys(client).Status == 201)
                    ++longAnswered;
        });
    // Guards slowest and shortAnswered, which the four threads below share. The final checks read
    // them without it, after the threads are joined.
    std::mutex slowestMutex;
    std::chrono::steady_clock::duration slowest{};
    int shortAnswered = 0;
    std::vector<std::thread> shortCalls;
    for (int i = 0; i < 4; ++i)
        shortCalls.emplace_back([&] {
            TClient client(server->Port(), {false});
            // The end is fixed once, when the loop starts, so each thread runs for 3 s however
            // many calls it makes.
            for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
                const auto sent = std::chrono::steady_clock::now();
                const bool answered =
                    client.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status == 200;
                // Taken before the lock, so that waiting for the other threads does not count as
                // the server's time.
                const auto took = std::chrono::steady_clock::now() - sent;
                std::lock_guard<std::mutex> lock(slowestMutex);
                slowest = std::max(slowest, took);
                shortAnswered += answered ? 1 : 0;
            }
        });
    for (auto& thread : shortCalls)
        thread.join();
    // Only after the short callers have finished: the long calls must keep the server busy for the
    // whole time that is measured.
    running = false;
    for (auto& thread : longCalls)
        thread.join();
    // These two keep the test meaningful: enough short calls to catch a rare delay, and more long
    // calls than the eight clients, so that at least one client came back for another.
    EXPECT_GT(shortAnswered, 100);
    EXPECT_GT(longAnswered.load(), 8);
    // A short call is under a millisecond here; waiting for a long one would take 300 ms.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 200);
}

TEST_F(KeyApiServerTest, GarbageEndsOnlyItsOwnConnection)
{
    // Fresh random bytes in each run, so a failure here may not repeat with the next one.
    std::string random(4096, '\0');
    randombytes_buf(random.data(), random.size());
    struct TCase {
        std::string Name;
        bool Tls;
        std::string Bytes;
    };
    // The short record header is given with its length, 5, because it contains a zero byte that
    // would otherwise end the string.
    const std::vector<TCase> cases = {
        {"random bytes over TLS", true, random},
        {"a TLS record of garbage", true, std::string("\x16\x03\x01\x00\x20", 5) + random.substr(0, 32)},
        {"plain HTTP on the TLS port", true, "GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"random bytes over HTTP", false, random},
        {"a broken request line", false, "GET\r\n\r\n"},
    };
    for (const TCase& each : cases) {
        SCOPED_TRACE(each.Name);
        TKeyApiSettings used = settings;
        if (!each.Tls) {
            used.CertificateFile.clear();
            used.PrivateKeyFile.clear();
        }
        TKeyApiServer server(used, &log, handlers, clock.Clock());
        server.Start();
        TLoopbackClient garbage(server.Port());
        ASSERT_TRUE(garbage.Send(each.Bytes));
        // What the server sends back, if anything, does not matter here; only that it ends the
        // connection by itself.
        garbage.ReadToEnd();
        EXPECT_FALSE(garbage.TimedOut());
        // An ordinary client on the same server must still reach the handler after the garbage.
        TClient client(server.Port(), {each.Tls});
        EXPECT_EQ(PostRoomKeys(client).Status, 201);
    }
}

TEST_F(KeyApiServerTest, StartFailsWithAClearTextWhenTheCertificateOrThePortCannotBeUsed)
{
    // A port of its own, so that nothing must listen there after a failed start.
    settings.Port = FreeLoopbackPort();
    WriteFileBytes(dir.File("garbage.pem"), "not a certificate\n");
    struct TCase {
        std::string Certificate, Key, Part;
    };
    // Each case expects the message to name the file at fault. In the last one both files are
    // valid, but the key belongs to the other certificate, and it is the key that is blamed.
    const std::vector<TCase> cases = {
        {dir.File("missing.crt"), dir.File("api.key"), "certificate file " + dir.File("missing.crt")},
        {dir.File("garbage.pem"), dir.File("api.key"), "certificate file " + dir.File("garbage.pem")},
        {dir.File("api.crt"), dir.File("missing.key"), "private key file " + dir.File("missing.key")},
        {dir.File("api.crt"), folder->File("second.key"), "private key file " + folder->File("second.key")},
    };
    for (const TCase& each : cases) {
        SCOPED_TRACE(each.Certificate + " " + each.Key);
        settings.CertificateFile = each.Certificate;
        settings.PrivateKeyFile = each.Key;
        const auto server = MakeServer();
        try {
            server->Start();
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(each.Part), std::string::npos) << e.what();
        }
        // A failed start must leave no listener behind, whichever file was the cause.
        EXPECT_FALSE(CanConnectLoopback(settings.Port));
    }
    settings.CertificateFile = dir.File("api.crt");
    settings.PrivateKeyFile = dir.File("api.key");
    settings.Port = 0;
    const auto first = Started();
    // The port that first really holds. It stays alive until the end of the test, so the second
    // server finds the port taken.
    settings.Port = first->Port();
    const auto second = MakeServer();
    try {
        second->Start();
        ADD_FAILURE() << "started twice on one port";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(settings.Port)),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(KeyApiServerTest, AReloadedCertificateServesNewConnectionsAndABadOneKeepsTheOld)
{
    const auto server = Started();
    // Shakes hands before the files change, so this connection holds the first certificate
    // throughout.
    TClient before(server->Port());
    EXPECT_EQ(before.PeerName(), "first");
    // Certificate and key are both replaced before the reload is asked for: a new certificate
    // beside the old key would be refused as a mismatch.
    std::filesystem::copy_file(folder->File("second.crt"), dir.File("api.crt"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(folder->File("second.key"), dir.File("api.key"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(server->ReloadCertificate());
    EXPECT_EQ(TClient(server->Port()).PeerName(), "second");
    // The connection made before goes on with what it had.
    EXPECT_EQ(before.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status, 200);

    const std::string logBefore = LogText();
    // Only the key is spoiled; the certificate beside it is still good. The reload has to refuse
    // the pair as a whole.
    WriteFileBytes(dir.File("api.key"), "broken\n");
    EXPECT_FALSE(server->ReloadCertificate());
    const std::string added = LogText().substr(logBefore.size());
    EXPECT_EQ(Occurrences(added, "\r\n"), 1u) << added;
    EXPECT_NE(added.find(" OPERA key API: cannot use the private key file " + dir.File("api.key")), std::string::npos)
        << added;
    TClient after(server->Port());
    // The second certificate, not the first: a failed reload keeps what was last loaded, not what
    // the server started with.
    EXPECT_EQ(after.PeerName(), "second");
    EXPECT_EQ(after.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status, 200);
}

TEST_F(KeyApiServerTest, StopLetsTheRunningHandlerAnswerAndClosesTheRest)
{
    TGate inHandler;
    gate = &inHandler;
    const auto server = Started();
    // Kept alive after one answer, so it stands for a connection with no call in progress when the
    // server stops.
    TClient idle(server->Port());
    ASSERT_EQ(idle.Call(http::verb::get, "/v1/status", "", BasicOf("opera", Secret)).Status, 200);
    auto answer = std::async(std::launch::async, [&] {
        TClient client(server->Port());
        return PostRoomKeys(client);
    });
    // Without this wait the stop could come before the call has reached its handler, and there
    // would be nothing for it to wait for.
    ASSERT_TRUE(inHandler.WaitForArrival());
    // On a thread of its own, because Stop() blocks until the held handler is done, and this
    // thread is the one that opens the gate.
    auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
    // Accepting ends first; the idle connection is closed; the handler still holds the stop.
    for (int i = 0; i < 100 && CanConnectLoopback(server->Port()); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(CanConnectLoopback(server->Port()));
    EXPECT_TRUE(idle.ClosedByServer());
    // A timeout is the wanted result: Stop() has not returned, because the handler is still held.
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    inHandler.Open();
    // Stop() is over before the reply is looked at, and the call in progress must still have got
    // its complete answer.
    stopped.get();
    const TReply reply = answer.get();
    EXPECT_EQ(reply.Status, 201);
    EXPECT_EQ(reply.Body, "{\"responseCode\":\"OK\",\"client\":\"opera\"}");
}

} // namespace
} // namespace doorlock

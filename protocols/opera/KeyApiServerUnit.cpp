#include "protocols/opera/KeyApiServerUnit.h"

#include "platform/LogFileUnit.h"
#include "platform/PasswordHashUnit.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

namespace doorlock {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

using TRequest = http::request<http::string_body>;
using TResponse = http::response<http::string_body>;

const char JsonType[] = "application/json;charset=UTF-8";
const char Challenge[] = "Basic realm=\"OPERA key API\", charset=\"UTF-8\", Bearer realm=\"OPERA key API\"";
// Threads kept free for the network however many calls are under way.
const int NetworkThreads = 2;

double SecondsAsDays(double seconds)
{
    return seconds / 86400.0;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x80) {
            // Only this server's own texts are written here; a byte of a client's that is not
            // ASCII (a hotel id in a path) must not make the answer invalid UTF-8.
            out += '?';
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// OPERA's exceptionDetailType.
std::string ExceptionBody(int status, const std::string& title, const std::string& detail, const std::string& code)
{
    return "{\"title\":" + JsonString(title) + ",\"status\":" + std::to_string(status) +
           ",\"detail\":" + JsonString(detail) + ",\"o:errorCode\":" + JsonString(code) + "}";
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether a Content-Type names the media type, whatever its parameters and case.
bool IsMediaType(const TRequest& request, const std::string& wanted)
{
    const auto found = request.find(http::field::content_type);
    if (found == request.end())
        return false;
    const std::string value(found->value());
    return Lower(Trim(value.substr(0, value.find(';')))) == wanted;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded; a malformed escape keeps its bytes.
std::map<std::string, std::string> ParseForm(const std::string& body)
{
    auto decode = [](const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                       HexValue(text[i + 2]) >= 0) {
                out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    size_t at = 0;
    while (at <= body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos)
            end = body.size();
        const std::string pair = body.substr(at, end - at);
        const size_t equals = pair.find('=');
        if (!pair.empty())
            fields.emplace(decode(pair.substr(0, equals)),
                           equals == std::string::npos ? "" : decode(pair.substr(equals + 1)));
        at = end + 1;
    }
    return fields;
}

// A keyed hash with a key of this process's own: what is kept of a token or a secret, so that
// memory never holds one and every comparison is of fixed length, in constant time. The key is
// drawn at the first use, so that a server that takes no call never starts libsodium (its
// tables and code pages are a good part of what an idle server would hold for it).
class TKeyedHash {
public:
    using TDigest = std::array<unsigned char, crypto_generichash_BYTES>;
    ~TKeyedHash() { sodium_memzero(key.data(), key.size()); }
    TDigest Of(const std::string& text) const
    {
        std::call_once(keyed, [this] {
            StartSodium();
            randombytes_buf(key.data(), key.size());
        });
        TDigest digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()),
                           text.size(), key.data(), key.size());
        return digest;
    }
    static bool Same(const TDigest& a, const TDigest& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

private:
    mutable std::once_flag keyed;
    mutable std::array<unsigned char, crypto_generichash_KEYBYTES> key{};
};

// The clients' secrets and the tokens issued to them.
class TAuthority {
public:
    TAuthority(const std::vector<TKeyApiClient>& clients, TClock clock, const TKeyApiLimits& limits)
        : Clients(clients), Clock(std::move(clock)), Limits(limits), verifications(std::max(1, limits.MaxVerifications))
    {
    }

    // The client whose secret this is.
    std::optional<std::string> Verify(const std::string& id, const std::string& secret)
    {
        const auto client =
            std::find_if(Clients.begin(), Clients.end(), [&](const TKeyApiClient& each) { return each.Id == id; });
        if (client == Clients.end())
            return std::nullopt;
        const TKeyedHash::TDigest digest = hash.Of(secret);
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto cached = verified.find(id);
            if (cached != verified.end() && cached->second.Expires > Clock() &&
                TKeyedHash::Same(cached->second.Digest, digest))
                return id;
        }
        verifications.acquire();
        bool matches = false;
        try {
            matches = PasswordMatches(client->SecretHash, secret);
        } catch (...) {
            verifications.release();
            throw;
        }
        verifications.release();
        if (!matches)
            return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        verified[id] = {digest, Clock() + SecondsAsDays(static_cast<double>(Limits.SecretCacheTime.count()))};
        return id;
    }

    // "Basic <base64 of id:secret>" or "Bearer <token>".
    std::optional<std::string> Authorize(const std::string& authorization)
    {
        const size_t space = authorization.find(' ');
        if (space == std::string::npos)
            return std::nullopt;
        const std::string scheme = Lower(authorization.substr(0, space));
        const std::string credentials = Trim(authorization.substr(space + 1));
        if (scheme == "basic") {
            std::string id, secret;
            if (!DecodeBasic(credentials, id, secret))
                return std::nullopt;
            return Verify(id, secret);
        }
        if (scheme == "bearer")
            return TokenClient(credentials);
        return std::nullopt;
    }

    static bool DecodeBasic(const std::string& credentials, std::string& id, std::string& secret)
    {
        StartSodium();
        std::string decoded(credentials.size(), '\0');
        size_t length = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), credentials.data(),
                              credentials.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
            return false;
        decoded.resize(length);
        const size_t colon = decoded.find(':');
        if (colon == std::string::npos)
            return false;
        id = decoded.substr(0, colon);
        secret = decoded.substr(colon + 1);
        return true;
    }

    std::string IssueToken(const std::string& clientId)
    {
        const std::string token = NewSecretText();
        std::lock_guard<std::mutex> lock(mutex);
        const double now = Clock();
        std::erase_if(tokens, [now](const TToken& each) { return each.Expires <= now; });
        tokens.push_back(
            {hash.Of(token), clientId, now + SecondsAsDays(static_cast<double>(Limits.TokenLifetime.count()))});
        return token;
    }

    std::optional<std::string> TokenClient(const std::string& token)
    {
        const TKeyedHash::TDigest digest = hash.Of(token);
        std::lock_guard<std::mutex> lock(mutex);
        const double now = Clock();
        std::erase_if(tokens, [now](const TToken& each) { return each.Expires <= now; });
        std::optional<std::string> client;
        // Every token is compared, so the time taken tells nothing of which one was close.
        for (const TToken& each : tokens)
            if (TKeyedHash::Same(each.Digest, digest))
                client = each.ClientId;
        return client;
    }

private:
    struct TVerified {
        TKeyedHash::TDigest Digest;
        TDateTime Expires;
    };
    struct TToken {
        TKeyedHash::TDigest Digest;
        std::string ClientId;
        TDateTime Expires;
    };

    const std::vector<TKeyApiClient> Clients;
    const TClock Clock;
    const TKeyApiLimits Limits;
    const TKeyedHash hash;
    std::counting_semaphore<> verifications;
    std::mutex mutex;
    std::map<std::string, TVerified> verified;
    std::vector<TToken> tokens;
};

class TServerCore;

class TSessionBase : public std::enable_shared_from_this<TSessionBase> {
public:
    virtual ~TSessionBase() = default;
    virtual void Start() = 0;
    // From any thread: closes the connection unless a call of it is in its handler, whose
    // answer still goes out (and the connection is closed after it).
    virtual void PostShutdown() = 0;
};

// Everything but the sessions: the listener, the connection count, the threads and what a
// request is answered.
class TServerCore {
public:
    TServerCore(TKeyApiSettings settings, TLogFile* log, TKeyApiHandlers handlers, TClock clock, TKeyApiLimits limits)
        : Settings(std::move(settings)), Log(log), Handlers(std::move(handlers)), Limits(limits),
          authority(Settings.Clients, std::move(clock), Limits)
    {
    }

    virtual ~TServerCore() = default;

    void Start();
    bool ReloadCertificate();
    void Stop();
    int Port() const { return port; }
    size_t OpenConnections() const
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        return open;
    }
    size_t MostConnections() const
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        return most;
    }

    // For the sessions.
    const TKeyApiLimits& GetLimits() const { return Limits; }
    void ConnectionClosed(TSessionBase* session);
    // Around a call made on a network thread: before it, another thread is made sure of to go
    // on with the network. False when none can be had and none is left free: the call is not
    // made. Every true is followed by EndCall.
    bool BeginCall();
    void EndCall();
    TResponse Answer(const TRequest& request, const std::string& peer);
    static TResponse JsonAnswer(unsigned version, http::status status, std::string body);

private:
    std::shared_ptr<ssl::context> LoadContext() const;
    void DoAccept();
    void OnAccept(const beast::error_code& error, tcp::socket socket);
    TResponse Refuse(const TRequest& request, const std::string& peer, const char* route);
    TResponse RoomKeys(const TRequest& request, const std::string& hotelId, const std::string& peer);
    TResponse Token(const TRequest& request, const std::string& peer);
    TResponse Status(const TRequest& request, const std::string& peer);
    // Starts one more network thread, unless the stop has taken them; under poolMutex.
    void AddNetworkThread();

    const TKeyApiSettings Settings;
    TLogFile* const Log;
    const TKeyApiHandlers Handlers;
    const TKeyApiLimits Limits;
    TAuthority authority;

    std::mutex contextMutex;
    std::shared_ptr<ssl::context> context; // null: plain HTTP
    int port = 0;

    mutable std::mutex connectionsMutex;
    std::condition_variable connectionsChanged;
    size_t open = 0;
    size_t most = 0;
    bool accepting = false;
    bool started = false;
    bool stopping = false;
    std::unordered_map<TSessionBase*, std::weak_ptr<TSessionBase>> sessions;

    // The threads that run the network and make the calls. A request's call is made on the
    // thread that read it, which then writes its answer, so that a call crosses no thread: a
    // hand-over cost more than the card on a fast encoder. Never fewer than NetworkThreads are
    // out of a call, so that no request waits behind another's encoder. Kept for the next
    // calls once started.
    std::mutex poolMutex;
    std::condition_variable callEnded;
    std::list<std::thread> pool;
    int inCalls = 0;
    bool poolClosed = false; // the stop has taken the threads to join

    // After the state the sessions report to, since destroying the context destroys the
    // sessions its queue still holds; before the I/O objects that use it.
    net::io_context io{NetworkThreads};
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> retryTimer;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

    template <class Stream>
    friend class TSession;
};

// One connection: reads a request under the deadline, hands it to a call's thread, writes
// the answer, and again while the client keeps it alive.
template <class Stream>
class TSession : public TSessionBase {
public:
    TSession(TServerCore& server, Stream connection, std::shared_ptr<ssl::context> context, std::string peer)
        : Server(server), stream(std::move(connection)), Context(std::move(context)), Peer(std::move(peer))
    {
    }
    ~TSession() override { Server.ConnectionClosed(this); }

    void Start() override
    {
        Lowest().expires_after(Server.GetLimits().RequestDeadline);
        if constexpr (IsTls) {
            stream.async_handshake(ssl::stream_base::server, [self = Self()](const beast::error_code& error) {
                if (error)
                    self->Close();
                else
                    self->ReadRequest();
            });
        } else {
            ReadRequest();
        }
    }

    void PostShutdown() override
    {
        net::post(Lowest().get_executor(), [self = Self()] {
            self->closing = true;
            if (!self->busy)
                self->Close();
        });
    }

private:
    static constexpr bool IsTls = !std::is_same_v<Stream, beast::tcp_stream>;

    std::shared_ptr<TSession> Self() { return std::static_pointer_cast<TSession>(shared_from_this()); }
    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream); }

    void ReadRequest()
    {
        parser.emplace();
        parser->body_limit(Server.GetLimits().MaxBodyBytes);
        http::async_read_header(stream, buffer, *parser,
                                [self = Self()](const beast::error_code& error, size_t) { self->OnHeader(error); });
    }

    // A client that asks first whether to send its body (curl does for a larger one) is told
    // to go on; the body is then read under the same deadline.
    void OnHeader(const beast::error_code& error)
    {
        if (error || parser->is_done()) {
            OnRead(error);
            return;
        }
        const auto expect = parser->get().find(http::field::expect);
        if (expect != parser->get().end() && Lower(std::string(expect->value())) == "100-continue") {
            interim =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, parser->get().version());
            http::async_write(stream, *interim, [self = Self()](const beast::error_code& writeError, size_t) {
                self->interim.reset();
                if (writeError)
                    self->Close();
                else
                    self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    void ReadBody()
    {
        http::async_read(stream, buffer, *parser,
                         [self = Self()](const beast::error_code& error, size_t) { self->OnRead(error); });
    }

    void OnRead(const beast::error_code& error)
    {
        if (error == http::error::body_limit && !closing) {
            // The rest of the body is not read: answer and close.
            const TRequest& request = parser->get();
            TResponse response =
                TServerCore::JsonAnswer(request.version(), http::status::payload_too_large,
                                        ExceptionBody(413, "Payload Too Large", "The request body exceeds 64 KiB.",
                                                      "PAYLOAD_TOO_LARGE"));
            response.keep_alive(false);
            Write(std::move(response));
            return;
        }
        if (error || closing) {
            Close();
            return;
        }
        if (!Server.BeginCall()) {
            // No thread to go on with the network (the system is out of them): this
            // connection only ends.
            Close();
            return;
        }
        // The call is made here, on the connection's strand: a stop's close waits for it.
        busy = true;
        Lowest().expires_never();
        const TRequest request = parser->release();
        TResponse response;
        try {
            response = Server.Answer(request, Peer);
        } catch (...) {
            // Whatever a handler throws ends in this answer, and the call is counted off.
            response = TServerCore::JsonAnswer(request.version(), http::status::internal_server_error,
                                               ExceptionBody(500, "Internal Server Error",
                                                             "The call could not be handled.", "INTERNAL_ERROR"));
            response.keep_alive(false);
        }
        Server.EndCall();
        Write(std::move(response));
    }

    void Write(TResponse response)
    {
        busy = true;
        keepAlive = response.keep_alive();
        // The whole answer in one write, so that it goes out as one TLS record and one packet
        // rather than a record each for the header and the body.
        std::ostringstream wire;
        wire << response;
        answerBytes = std::make_shared<std::string>(wire.str());
        Lowest().expires_after(Server.GetLimits().RequestDeadline);
        net::async_write(stream, net::buffer(*answerBytes),
                         [self = Self()](const beast::error_code& error, size_t) { self->OnWrite(error); });
    }

    void OnWrite(const beast::error_code& error)
    {
        busy = false;
        answerBytes.reset();
        if (error || closing) {
            Close();
        } else if (!keepAlive) {
            Linger();
        } else {
            Lowest().expires_after(Server.GetLimits().RequestDeadline);
            ReadRequest();
        }
    }

    // Ends the sending side and reads whatever the client still sends until it closes (or the
    // deadline): closing with unread bytes would reset the connection and could lose the
    // answer before the client has read it.
    void Linger()
    {
        beast::error_code ignored;
        Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        Lowest().expires_after(Server.GetLimits().RequestDeadline);
        Drain();
    }

    void Drain()
    {
        Lowest().async_read_some(net::buffer(scratch), [self = Self()](const beast::error_code& error, size_t) {
            if (error)
                self->Close();
            else
                self->Drain();
        });
    }

    void Close()
    {
        beast::error_code ignored;
        Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        Lowest().close();
    }

    TServerCore& Server;
    Stream stream;
    const std::shared_ptr<ssl::context> Context; // kept while the connection uses it
    const std::string Peer;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::shared_ptr<std::string> answerBytes; // the answer being written
    std::shared_ptr<http::response<http::empty_body>> interim;
    std::array<char, 4096> scratch{};
    bool busy = false; // in a handler or writing its answer
    bool closing = false;
    bool keepAlive = true;
};

std::shared_ptr<ssl::context> TServerCore::LoadContext() const
{
    auto result = std::make_shared<ssl::context>(ssl::context::tls_server);
    result->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(result->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_options(result->native_handle(), SSL_OP_NO_RENEGOTIATION);
    beast::error_code error;
    result->use_certificate_chain_file(Settings.CertificateFile, error);
    if (error)
        throw std::runtime_error("OPERA key API: cannot use the certificate file " + Settings.CertificateFile + ": " +
                                 error.message());
    result->use_private_key_file(Settings.PrivateKeyFile, ssl::context::pem, error);
    if (error)
        throw std::runtime_error("OPERA key API: cannot use the private key file " + Settings.PrivateKeyFile + ": " +
                                 error.message());
    if (SSL_CTX_check_private_key(result->native_handle()) != 1)
        throw std::runtime_error("OPERA key API: the private key file " + Settings.PrivateKeyFile +
                                 " does not belong to the certificate file " + Settings.CertificateFile);
    return result;
}

void TServerCore::Start()
{
    std::shared_ptr<ssl::context> loaded;
    if (!Settings.CertificateFile.empty() || !Settings.PrivateKeyFile.empty())
        loaded = LoadContext();
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        context = loaded;
    }
    const std::string where = Settings.ListenAddress + ":" + std::to_string(Settings.Port);
    beast::error_code error;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(Settings.ListenAddress, std::to_string(Settings.Port),
                                            tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || endpoints.empty())
        throw std::runtime_error("OPERA key API: cannot listen on " + where + ": " + error.message());
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    acceptor.emplace(net::make_strand(io));
    retryTimer.emplace(acceptor->get_executor());
    acceptor->open(endpoint.protocol(), error);
    if (!error)
        acceptor->set_option(net::socket_base::reuse_address(true), error);
    if (!error)
        acceptor->bind(endpoint, error);
    if (!error)
        acceptor->listen(net::socket_base::max_listen_connections, error);
    if (error) {
        acceptor.reset();
        throw std::runtime_error("OPERA key API: cannot listen on " + where + ": " + error.message());
    }
    port = acceptor->local_endpoint().port();
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        started = true;
        accepting = true;
    }
    work.emplace(io.get_executor());
    net::post(acceptor->get_executor(), [this] { DoAccept(); });
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        for (int i = 0; i < NetworkThreads; ++i)
            AddNetworkThread();
    }
    WriteLog(Log, "OPERA key API listening on " + Settings.ListenAddress + ":" + std::to_string(port) +
                      (loaded ? " (HTTPS)" : " (plain HTTP)"));
}

bool TServerCore::ReloadCertificate()
{
    if (Settings.CertificateFile.empty() && Settings.PrivateKeyFile.empty())
        return true;
    std::shared_ptr<ssl::context> loaded;
    try {
        loaded = LoadContext();
    } catch (const std::exception& e) {
        WriteLog(Log, std::string(e.what()) + "; the certificate in use stays");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        context = loaded;
    }
    WriteLog(Log, "OPERA key API: certificate " + Settings.CertificateFile + " reloaded");
    return true;
}

void TServerCore::DoAccept()
{
    acceptor->async_accept(net::make_strand(io), [this](const beast::error_code& error, tcp::socket socket) {
        OnAccept(error, std::move(socket));
    });
}

void TServerCore::OnAccept(const beast::error_code& error, tcp::socket socket)
{
    if (error) {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (stopping || error == net::error::operation_aborted) {
            accepting = false;
            return;
        }
        // Out of descriptors or memory for a moment: try again shortly rather than spin.
        retryTimer->expires_after(std::chrono::milliseconds(100));
        retryTimer->async_wait([this](const beast::error_code& waitError) {
            if (!waitError)
                DoAccept();
        });
        return;
    }
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (stopping) {
            accepting = false;
            return;
        }
        ++open;
        most = std::max(most, open);
    }
    beast::error_code ignored;
    // An answer goes out in several writes (the TLS records, the header and the body): Nagle's
    // wait for the peer's delayed acknowledgement would hold each call up by tens of ms.
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peer = socket.remote_endpoint(ignored).address().to_string();
    std::shared_ptr<ssl::context> tls;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        tls = context;
    }
    std::shared_ptr<TSessionBase> session;
    try {
        if (tls)
            session = std::make_shared<TSession<ssl::stream<beast::tcp_stream>>>(
                *this, ssl::stream<beast::tcp_stream>(std::move(socket), *tls), tls, std::move(peer));
        else
            session = std::make_shared<TSession<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)),
                                                                    nullptr, std::move(peer));
    } catch (const std::exception& e) {
        WriteLog(Log, std::string("OPERA key API: a connection could not be set up: ") + e.what());
    }
    bool more = false;
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (session) {
            sessions[session.get()] = session;
        } else {
            --open;
        }
        stopped = stopping;
        more = open < Limits.MaxConnections && !stopping;
        accepting = more;
    }
    if (session) {
        session->Start();
        // Stop may have listed the connections before this one was among them.
        if (stopped)
            session->PostShutdown();
    }
    // With the most connections open the rest wait in the kernel's backlog; the next one is
    // accepted when one of these closes.
    if (more)
        DoAccept();
}

void TServerCore::ConnectionClosed(TSessionBase* session)
{
    bool rearm = false;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        sessions.erase(session);
        --open;
        if (!accepting && !stopping && open < Limits.MaxConnections) {
            accepting = true;
            rearm = true;
        }
    }
    connectionsChanged.notify_all();
    if (rearm)
        net::post(acceptor->get_executor(), [this] { DoAccept(); });
}

void TServerCore::AddNetworkThread()
{
    if (poolClosed)
        throw std::runtime_error("OPERA key API: stopped");
    pool.emplace_back([this] { io.run(); });
}

bool TServerCore::BeginCall()
{
    std::lock_guard<std::mutex> lock(poolMutex);
    ++inCalls;
    if (static_cast<int>(pool.size()) - inCalls >= NetworkThreads)
        return true;
    try {
        AddNetworkThread();
    } catch (...) {
        // No thread for it: the call is still made while another thread is left for the
        // network, which then goes on with fewer.
        if (static_cast<int>(pool.size()) - inCalls >= 1)
            return true;
        --inCalls;
        return false;
    }
    return true;
}

void TServerCore::EndCall()
{
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        --inCalls;
    }
    callEnded.notify_all();
}

void TServerCore::Stop()
{
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (!started || stopping)
            return;
        stopping = true;
    }
    // Accept no more, first.
    std::promise<void> closed;
    net::post(acceptor->get_executor(), [this, &closed] {
        beast::error_code ignored;
        acceptor->close(ignored);
        retryTimer->cancel();
        closed.set_value();
    });
    closed.get_future().wait();
    std::vector<std::shared_ptr<TSessionBase>> live;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (auto& [pointer, weak] : sessions)
            if (auto session = weak.lock())
                live.push_back(std::move(session));
    }
    for (auto& session : live)
        session->PostShutdown();
    live.clear();
    // The calls under way finish; their answers are then written.
    {
        std::unique_lock<std::mutex> lock(poolMutex);
        callEnded.wait(lock, [this] { return inCalls == 0; });
    }
    {
        std::unique_lock<std::mutex> lock(connectionsMutex);
        connectionsChanged.wait_for(lock, Limits.RequestDeadline + std::chrono::seconds(1),
                                    [this] { return open == 0; });
    }
    work.reset();
    io.stop();
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        poolClosed = true;
        threads.swap(pool);
    }
    for (auto& thread : threads)
        thread.join();
    WriteLog(Log, "OPERA key API stopped");
}

TResponse TServerCore::JsonAnswer(unsigned version, http::status status, std::string body)
{
    TResponse response(status, version);
    response.set(http::field::content_type, JsonType);
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

TResponse TServerCore::Refuse(const TRequest& request, const std::string& peer, const char* route)
{
    WriteLog(Log, "OPERA unauthorized call to " + std::string(route) + " from " + peer + " refused");
    TResponse response =
        JsonAnswer(request.version(), http::status::unauthorized,
                   ExceptionBody(401, "Unauthorized", "Valid client credentials or a valid token are needed.",
                                 "UNAUTHORIZED"));
    response.set(http::field::www_authenticate, Challenge);
    response.keep_alive(request.keep_alive());
    return response;
}

TResponse TServerCore::Answer(const TRequest& request, const std::string& peer)
{
    std::string path(request.target());
    path = path.substr(0, path.find('?'));
    enum class TRoute { None, RoomKeys, Token, Status } route = TRoute::None;
    std::string hotelId;
    const std::string& base = Settings.BasePath;
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/') {
        const std::string rest = path.substr(base.size());
        const std::string hotels = "/hotels/", roomKeys = "/roomKeysOutbound";
        if (rest == "/oauth/token") {
            route = TRoute::Token;
        } else if (rest == "/status") {
            route = TRoute::Status;
        } else if (rest.size() > hotels.size() + roomKeys.size() && rest.compare(0, hotels.size(), hotels) == 0 &&
                   rest.compare(rest.size() - roomKeys.size(), roomKeys.size(), roomKeys) == 0) {
            hotelId = rest.substr(hotels.size(), rest.size() - hotels.size() - roomKeys.size());
            if (hotelId.find('/') == std::string::npos)
                route = TRoute::RoomKeys;
        }
    }
    TResponse response;
    if (route == TRoute::None) {
        response = JsonAnswer(request.version(), http::status::not_found,
                              ExceptionBody(404, "Not Found", "No such resource.", "NOT_FOUND"));
    } else {
        const http::verb allowed = route == TRoute::Status ? http::verb::get : http::verb::post;
        if (request.method() != allowed) {
            response = JsonAnswer(request.version(), http::status::method_not_allowed,
                                  ExceptionBody(405, "Method Not Allowed", "This resource does not take that method.",
                                                "METHOD_NOT_ALLOWED"));
            response.set(http::field::allow, http::to_string(allowed));
        } else if (route == TRoute::RoomKeys) {
            response = RoomKeys(request, hotelId, peer);
        } else if (route == TRoute::Token) {
            response = Token(request, peer);
        } else {
            response = Status(request, peer);
        }
    }
    response.keep_alive(request.keep_alive());
    return response;
}

TResponse TServerCore::RoomKeys(const TRequest& request, const std::string& hotelId, const std::string& peer)
{
    const auto authorization = request.find(http::field::authorization);
    const std::optional<std::string> client =
        authorization == request.end() ? std::nullopt : authority.Authorize(std::string(authorization->value()));
    if (!client)
        return Refuse(request, peer, "roomKeysOutbound");
    if (!IsMediaType(request, "application/json"))
        return JsonAnswer(request.version(), http::status::unsupported_media_type,
                          ExceptionBody(415, "Unsupported Media Type", "The body must be application/json.",
                                        "UNSUPPORTED_MEDIA_TYPE"));
    if (std::find(Settings.HotelIds.begin(), Settings.HotelIds.end(), hotelId) == Settings.HotelIds.end())
        return JsonAnswer(request.version(), http::status::not_found,
                          ExceptionBody(404, "Not Found", "This lock system does not serve hotel " + hotelId + ".",
                                        "HOTEL_NOT_FOUND"));
    try {
        TKeyApiAnswer answer = Handlers.RoomKeys(hotelId, request.body(), *client);
        return JsonAnswer(request.version(), static_cast<http::status>(answer.Status), std::move(answer.Body));
    } catch (const std::exception& e) {
        WriteLog(Log, std::string("OPERA roomKeysOutbound failed: ") + e.what());
        return JsonAnswer(request.version(), http::status::internal_server_error,
                          ExceptionBody(500, "Internal Server Error", "The call could not be handled.",
                                        "INTERNAL_ERROR"));
    }
}

TResponse TServerCore::Token(const TRequest& request, const std::string& peer)
{
    if (!IsMediaType(request, "application/x-www-form-urlencoded"))
        return JsonAnswer(request.version(), http::status::unsupported_media_type,
                          ExceptionBody(415, "Unsupported Media Type",
                                        "The body must be application/x-www-form-urlencoded.",
                                        "UNSUPPORTED_MEDIA_TYPE"));
    const std::map<std::string, std::string> form = ParseForm(request.body());
    const auto grant = form.find("grant_type");
    if (grant == form.end() || grant->second != "client_credentials")
        return Refuse(request, peer, "oauth/token");
    std::string id, secret;
    const auto authorization = request.find(http::field::authorization);
    if (authorization != request.end()) {
        const std::string value(authorization->value());
        const size_t space = value.find(' ');
        if (space == std::string::npos || Lower(value.substr(0, space)) != "basic" ||
            !TAuthority::DecodeBasic(Trim(value.substr(space + 1)), id, secret))
            return Refuse(request, peer, "oauth/token");
    } else {
        const auto formId = form.find("client_id");
        const auto formSecret = form.find("client_secret");
        if (formId == form.end() || formSecret == form.end())
            return Refuse(request, peer, "oauth/token");
        id = formId->second;
        secret = formSecret->second;
    }
    const std::optional<std::string> client = authority.Verify(id, secret);
    if (!client)
        return Refuse(request, peer, "oauth/token");
    TResponse response =
        JsonAnswer(request.version(), http::status::ok,
                   "{\"access_token\":" + JsonString(authority.IssueToken(*client)) +
                       ",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(Limits.TokenLifetime.count()) +
                       "}");
    response.set(http::field::cache_control, "no-store");
    response.prepare_payload();
    return response;
}

TResponse TServerCore::Status(const TRequest& request, const std::string& peer)
{
    const auto authorization = request.find(http::field::authorization);
    if (authorization == request.end() || !authority.Authorize(std::string(authorization->value())))
        return Refuse(request, peer, "status");
    try {
        return JsonAnswer(request.version(), http::status::ok, Handlers.Status());
    } catch (const std::exception& e) {
        WriteLog(Log, std::string("OPERA status failed: ") + e.what());
        return JsonAnswer(request.version(), http::status::internal_server_error,
                          ExceptionBody(500, "Internal Server Error", "The status could not be read.",
                                        "INTERNAL_ERROR"));
    }
}

} // namespace

class TKeyApiServer::TImpl : public TServerCore {
public:
    using TServerCore::TServerCore;
};

TKeyApiServer::TKeyApiServer(TKeyApiSettings settings, TLogFile* log, TKeyApiHandlers handlers, TClock clock,
                             TKeyApiLimits limits)
    : impl(std::make_unique<TImpl>(std::move(settings), log, std::move(handlers), std::move(clock), limits))
{
}

TKeyApiServer::~TKeyApiServer()
{
    impl->Stop();
}

void TKeyApiServer::Start()
{
    impl->Start();
}

bool TKeyApiServer::ReloadCertificate()
{
    return impl->ReloadCertificate();
}

void TKeyApiServer::Stop()
{
    impl->Stop();
}

int TKeyApiServer::Port() const
{
    return impl->Port();
}

size_t TKeyApiServer::OpenConnections() const
{
    return impl->OpenConnections();
}

size_t TKeyApiServer::MostConnections() const
{
    return impl->MostConnections();
}

} // namespace doorlock

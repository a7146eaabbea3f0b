// The key API's side of bench/keyapi.sh: the same New call many times over HTTPS, on one kept-
// alive connection or on a new TLS connection each, and beside it the same card over the XML
// protocol, so that both are timed by one client written the same way.
//   https-client --port P --ca FILE --request-file HTTP_REQUEST --xml-port X --xml-file XML_REQUEST
//                [--calls N] [--fresh 1]
// Last line: "api mean <ms> p50 <ms> p99 <ms> xml mean <ms> p50 <ms> p99 <ms>".
#include "bench/BenchNet.h"
// Built without the platform library: the descriptor helpers are compiled in here.
#include "platform/PosixUnit.cpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>

namespace {

std::string ReadFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TTls {
    int Fd = -1;
    SSL* Ssl = nullptr;
    ~TTls()
    {
        if (Ssl) {
            SSL_shutdown(Ssl);
            SSL_free(Ssl);
        }
        if (Fd >= 0)
            ::close(Fd);
    }
};

bool Connect(SSL_CTX* context, int port, TTls& tls)
{
    tls.Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(tls.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    const int one = 1;
    ::setsockopt(tls.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tls.Ssl = SSL_new(context);
    SSL_set_fd(tls.Ssl, tls.Fd);
    SSL_set_tlsext_host_name(tls.Ssl, "localhost");
    return SSL_connect(tls.Ssl) == 1;
}

// One request and its whole answer (headers and Content-Length body); true for a 201.
bool Call(TTls& tls, const std::string& request)
{
    if (SSL_write(tls.Ssl, request.data(), static_cast<int>(request.size())) <= 0)
        return false;
    std::string answer;
    char buffer[16384];
    size_t headerEnd = std::string::npos;
    size_t length = 0;
    for (;;) {
        const int n = SSL_read(tls.Ssl, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        answer.append(buffer, static_cast<size_t>(n));
        if (headerEnd == std::string::npos && (headerEnd = answer.find("\r\n\r\n")) != std::string::npos) {
            const size_t field = answer.find("Content-Length: ");
            length = field == std::string::npos ? 0 : std::stoul(answer.substr(field + 16));
        }
        if (headerEnd != std::string::npos && answer.size() >= headerEnd + 4 + length)
            return answer.compare(0, 12, "HTTP/1.1 201") == 0;
    }
}

double Mean(const std::vector<double>& values)
{
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

} // namespace

int main(int argc, char** argv)
{
    namespace bench = doorlock::bench;
    const bench::Options options(
        argc, argv, "--port P --ca FILE --request-file F --xml-port X --xml-file F [--calls N] [--fresh 1]");
    const int port = static_cast<int>(options.Number("port", 0));
    const int xmlPort = static_cast<int>(options.Number("xml-port", 0));
    const long calls = std::max(1L, options.Number("calls", 300));
    const bool fresh = options.Number("fresh", 0) != 0;
    const std::string request = ReadFile(options.Text("request-file"));
    std::string xml = ReadFile(options.Text("xml-file"));
    xml.push_back('\0');

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, options.Text("ca").c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    std::vector<double> api, plain;
    std::string reply;
    auto kept = std::make_unique<TTls>();
    if (!fresh && (!Connect(context, port, *kept) || !Call(*kept, request))) {
        std::cerr << "https-client: the first call failed\n";
        return 1;
    }
    // The first calls of a new daemon fill its caches and start its threads; a tenth of the
    // calls, both kinds, go before the timed ones.
    const long warmUp = calls / 10;
    for (long i = -warmUp; i < calls; ++i) {
        if (i == 0) {
            api.clear();
            plain.clear();
        }
        auto sent = bench::Clock::now();
        if (!bench::Exchange(xmlPort, xml, reply) || reply.find("<ResultCode>200</ResultCode>") == std::string::npos) {
            std::cerr << "https-client: the XML call failed: " << reply << "\n";
            return 1;
        }
        plain.push_back(bench::MillisecondsSince(sent));
        sent = bench::Clock::now();
        if (fresh) {
            TTls once;
            if (!Connect(context, port, once) || !Call(once, request)) {
                std::cerr << "https-client: a call failed\n";
                return 1;
            }
        } else if (!Call(*kept, request)) {
            std::cerr << "https-client: a call failed\n";
            return 1;
        }
        api.push_back(bench::MillisecondsSince(sent));
    }
    kept.reset();
    SSL_CTX_free(context);
    std::printf("api mean %.3f p50 %.3f p99 %.3f xml mean %.3f p50 %.3f p99 %.3f\n", Mean(api),
                bench::Percentile(api, 0.50), bench::Percentile(api, 0.99), Mean(plain), bench::Percentile(plain, 0.50),
                bench::Percentile(plain, 0.99));
    return 0;
}

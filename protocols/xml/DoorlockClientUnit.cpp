#include "protocols/xml/DoorlockClientUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/PosixUnit.h"
#include "protocols/xml/RequestReaderUnit.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace doorlock {

std::string XmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

std::string Element(const std::string& name, const std::string& value)
{
    return "<" + name + ">" + XmlEscape(value) + "</" + name + ">";
}

void SplitDateTime(const std::string& text, const char* what, std::string& date, std::string& time)
{
    const size_t first = text.find_first_not_of(' ');
    const size_t blank = first == std::string::npos ? first : text.find(' ', first);
    const size_t timeAt = blank == std::string::npos ? blank : text.find_first_not_of(' ', blank);
    if (timeAt == std::string::npos)
        throw std::invalid_argument(std::string(what) + " needs a date and a time, e.g. \"2024-03-05 14:30\"");
    date = text.substr(first, blank - first);
    time = text.substr(timeAt);
}

// A reply is a few hundred bytes; a peer that sends this much without a zero byte is not
// the door-lock server.
constexpr size_t ReplyLimit = 1 << 20;

// A socket connected to the first address of host:port that takes the connection.
TOwnedFd Connect(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
        throw EConnectFailed("cannot connect to " + host + ":" + port + ": " + ::gai_strerror(rc));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> found(list, &::freeaddrinfo);
    std::string lastError = "no address";
    for (const addrinfo* a = found.get(); a; a = a->ai_next) {
        TOwnedFd connection(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (connection && ::connect(connection.get(), a->ai_addr, a->ai_addrlen) == 0)
            return connection;
        lastError = std::strerror(errno);
    }
    throw EConnectFailed("cannot connect to " + host + ":" + port + ": " + lastError);
}

} // namespace

std::string IssueCardRequest(const TIssueArguments& args)
{
    std::string inDate, inTime, outDate, outTime;
    SplitDateTime(args.CheckIn, "--check-in", inDate, inTime);
    SplitDateTime(args.CheckOut, "--check-out", outDate, outTime);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Request type=\"IssueCard\">" + Element("RequestID", "") +
           Element("RegisterId", args.RegisterId) + Element("BuildingCode", args.BuildingCode) +
           Element("FloorCode", args.FloorCode) + Element("RoomNo", args.RoomNo) +
           Element("GuestName", args.GuestName) + Element("CheckInDate", inDate) + Element("CheckInTime", inTime) +
           Element("CheckOutDate", outDate) + Element("CheckOutTime", outTime) +
           Element("IsCopy", args.IsCopy ? "true" : "false") + "</Request>";
}

std::string OperationRequest(const std::string& type)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Request type=\"" + XmlEscape(type) + "\"/>";
}

std::string Exchange(const std::string& host, const std::string& port, const std::string& request, int timeoutSeconds)
{
    const TOwnedFd connection = Connect(host, port);
    timeval timeout{};
    timeout.tv_sec = timeoutSeconds;
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // A server that closes early makes the send fail; what it sent is still read below.
    SendAll(connection.get(), request + std::string(1, '\0'));
    // Closed, reset or timed out before the zero byte: what arrived is all there is.
    TReceived reply = ReceiveUntilZero(connection.get(), ReplyLimit);
    if (reply.End == TReceiveEnd::ZeroByte)
        reply.Bytes += '\0';
    return std::move(reply.Bytes);
}

TReply ReadReply(const std::string& bytes)
{
    TReply reply;
    const size_t zero = bytes.find('\0');
    if (zero == std::string::npos) {
        if (!bytes.empty())
            reply.Problem = std::to_string(bytes.size()) + " bytes without a closing zero byte";
        return reply;
    }
    try {
        // The server composes its reply in CP936, so reading it back there loses nothing.
        const TRequestDocument doc = ReadRequest(Utf8ToCp936(bytes.substr(0, zero)));
        if (doc.Name != "DoorResponse")
            throw std::runtime_error("the document is <" + doc.Name + ">, not <DoorResponse>");
        bool haveCode = false;
        for (const auto& child : doc.Children) {
            const std::string value = Cp936ToUtf8(child.Value);
            if (child.Kind != TXmlNodeKind::Element)
                continue;
            if (child.Name == "RequestID") {
                reply.RequestID = value;
            } else if (child.Name == "ResultCode") {
                reply.ResultCode = value;
                haveCode = true;
            } else if (child.Name == "ResultMessage") {
                reply.ResultMessage = value;
            } else if (child.Name == "CardNo") {
                reply.CardNo = value;
            }
        }
        if (!haveCode)
            throw std::runtime_error("the reply has no ResultCode");
        reply.Received = true;
    } catch (const std::exception& e) {
        reply.Problem = std::string("unreadable reply: ") + e.what();
    }
    return reply;
}

std::string FormatReply(const TReply& reply)
{
    if (!reply.Received)
        return "no reply\n";
    return "RequestID: " + reply.RequestID + "\nResultCode: " + reply.ResultCode +
           "\nResultMessage: " + reply.ResultMessage + "\nCardNo: " + reply.CardNo + "\n";
}

int ExitCodeFor(const TReply& reply)
{
    if (!reply.Received)
        return 2;
    return reply.ResultCode == "200" ? 0 : 1;
}

} // namespace doorlock

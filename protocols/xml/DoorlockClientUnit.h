#pragma once
// The pieces of the command-line client: the request documents it sends, one exchange on
// a TCP connection, and the reading of the reply. Texts are UTF-8 here, as on the wire.
#include <stdexcept>
#include <string>

namespace doorlock {

// The five markup characters as references, so any text survives as an element's value.
std::string XmlEscape(const std::string& text);

struct TIssueArguments {
    std::string RegisterId;
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomNo;
    std::string GuestName;
    std::string CheckIn;  // "date time", e.g. "2024-03-05 14:30"
    std::string CheckOut; // likewise
    bool IsCopy = false;
};

// An IssueCard request: eleven children in the server's positional order (an empty
// RequestID first). Throws std::invalid_argument when a date-time has no blank between
// its date and its time.
std::string IssueCardRequest(const TIssueArguments& args);
// A request of an operation that reads nothing but its type (ReadCard, EraseCard).
std::string OperationRequest(const std::string& type);

class EConnectFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Connects, sends the request followed by one zero byte, and reads the reply up to its zero
// byte, or until the server closes the connection or timeoutSeconds pass without a byte.
// Returns the bytes read, the zero byte included when it came. Throws EConnectFailed when
// no connection can be made.
std::string Exchange(const std::string& host, const std::string& port, const std::string& request, int timeoutSeconds);

struct TReply {
    bool Received = false; // a whole DoorResponse, ended by its zero byte
    std::string Problem;   // why there is no reply, when bytes came but not a reply
    std::string RequestID, ResultCode, ResultMessage, CardNo;
};

// Reads what the server sent: the text before the first zero byte, as a DoorResponse.
TReply ReadReply(const std::string& bytes);

// The four fields, one "Name: value" line each, or "no reply".
std::string FormatReply(const TReply& reply);

// 0 for result code 200, 1 for any other result code, 2 for no reply.
int ExitCodeFor(const TReply& reply);
constexpr int ExitCannotConnect = 3;
constexpr int ExitUsage = 4;

} // namespace doorlock

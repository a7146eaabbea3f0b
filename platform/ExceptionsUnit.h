#pragma once
// Error types of the whole program. Errors are exceptions; each kind says what went wrong
// so that callers and tests can tell them apart, and what() is the text the operator sees.
#include <stdexcept>
#include <string>

namespace doorlock {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A text that is not a number or not a date-time.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A file that cannot be opened, read or written.
class EInOutError : public Exception {
public:
    using Exception::Exception;
};

// An index outside a list.
class EListError : public Exception {
public:
    using Exception::Exception;
};

// A settings file that cannot be written ("Unable to write to <path>").
class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

// A socket that cannot be bound, or a listener that does not stop in time.
class ESocketError : public Exception {
public:
    using Exception::Exception;
};

// The text an error is shown or reported with: its message, with a full stop added when the
// last character sorts after ".".
inline std::string ErrorBoxText(const std::string& message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        return message + ".";
    return message;
}

} // namespace doorlock

#pragma once
// The XML front end's server side of one connection: it reads the request frame, converts
// it, has the handler carry it out on the card desk, and writes the reply. The handler only
// fills a response; the listener only hands over the connection.
#include "platform/ConnectionUnit.h"

#include <string>

namespace doorlock {

class TCardDesk;

// Carries out one request (CP936 text) and answers it on connection: takes the desk's
// request lock through TCardDesk::Serve and holds it from the first log line to the last,
// so the lines of two requests never mix; the reply is written while the lock is held, and
// the last line ("完成一次操作") after it. A request type the handler does not know gets no
// reply, only the log lines. Returns false when the desk's stop had begun before the lock was
// had (nothing done). Errors are not caught: they reach the caller with the lock released and
// no reply written. The connection is not closed.
bool AnswerXmlRequest(TConnection& connection, TCardDesk& desk, const std::string& request);

// The handling of one connection, from the first byte read to the close: reads the request up
// to its zero byte (at most 16384 bytes before it), converts it from UTF-8 to CP936 and
// answers it. A request read after the connection's stop began is not handled. Every error
// ends the connection silently: no reply, nothing shown or logged here. The connection is
// always closed.
void ServeXmlConnection(TConnection& connection, TCardDesk& desk) noexcept;

} // namespace doorlock

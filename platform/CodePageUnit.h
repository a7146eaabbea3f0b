#pragma once
// Text conversions. Inside the program all text is CP936 (GBK) bytes in std::string; UTF-8
// is spoken only on the TCP connection and at the edges of Qt and SQLite.
#include <string>

namespace doorlock {

// The request decoder: 0x01-0x7F is one character; a lead byte 0xC0-0xDF takes one
// continuation byte, 0xE0-0xEF two, 0xF0-0xF7 three (a character beyond U+FFFF, kept as a
// surrogate pair); continuation bytes lie in 0x80-0xBF. Any other byte where a character
// should begin, a bad continuation or a sequence cut off by the end gives the empty text.
std::u16string DecodeRequestUtf8(const std::string& bytes);
// A request's bytes to CP936 in one step: decoded by DecodeRequestUtf8's rules (a malformed
// request gives the empty text) and written as Utf16ToCp936 would.
std::string Utf8RequestToCp936(const std::string& bytes);

// The reply encoder: below U+0080 one byte, below U+0800 two, the rest of the basic plane
// three; a surrogate pair becomes its four-byte sequence, a lone surrogate "?".
std::string EncodeUtf8(const std::u16string& text);

// UTF-16 to CP936; every character CP936 cannot hold becomes one "?".
std::string Utf16ToCp936(const std::u16string& text);
// CP936 to UTF-16; a byte or byte pair that is not CP936 becomes "?".
std::u16string Cp936ToUtf16(const std::string& text);

// The other edges (SQLite, the environment, files written as UTF-8), each in one step. UTF-8
// is read the standard way, every byte that starts no well-formed sequence becoming "?".
std::string Utf8ToCp936(const std::string& utf8);
// CP936 to UTF-8 as Cp936ToUtf16 and then EncodeUtf8 would give it; also the reply's bytes.
std::string Cp936ToUtf8(const std::string& cp936);

} // namespace doorlock

#pragma once
// The FIAS link's text conversion: the wire carries the site's code page (FiasCodePage),
// the program works in CP936. Conversions go through UTF-16 with iconv; a byte sequence or a
// character the other side cannot hold becomes "?". One object per thread: an iconv handle
// must not be used by two threads at once.
#include "protocols/fias/FiasRecordUnit.h"

#include <memory>
#include <string>
#include <string_view>

namespace doorlock {

class TFiasCodePage {
public:
    // Throws Exception when iconv does not know the code page.
    explicit TFiasCodePage(const std::string& codePage);
    ~TFiasCodePage();
    TFiasCodePage(const TFiasCodePage&) = delete;
    TFiasCodePage& operator=(const TFiasCodePage&) = delete;

    struct TDecoded {
        std::string Text;      // CP936
        size_t Characters = 0; // characters on the wire (a surrogate pair counts once)
        bool Clean = true;     // false when some bytes were not text of the code page ("?" now)
    };
    TDecoded Decode(std::string_view wire);
    // A whole record (CP936 text) in the code page. The record is encoded as one text, so a
    // character whose second byte on the wire is 0x7C is written whole.
    std::string Encode(std::string_view cp936);

    struct TDecodedRecord {
        TFiasParse Parse; // the record with CP936 values; Status tells whether it could be read
        std::string Text; // the record as CP936 text, for the log
        size_t Characters = 0;
        bool Clean = true;
    };
    // Decodes the whole record before it is split into fields: in the site's code page a
    // double-byte character may end with 0x7C, the byte of "|", and must stay one character.
    TDecodedRecord DecodeRecord(std::string_view wire);

private:
    class TConverter;
    std::unique_ptr<TConverter> toUtf16, fromUtf16;
};

} // namespace doorlock

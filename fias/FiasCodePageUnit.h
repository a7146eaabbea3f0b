#pragma once
// The FIAS link's text conversion: the wire carries the site's code page (FiasCodePage),
// the program works in CP936. Conversions go through UTF-16 with iconv; a byte sequence or a
// character the other side cannot hold becomes "?". One object per thread: an iconv handle
// must not be used by two threads at once.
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
    };
    TDecoded Decode(std::string_view wire);
    std::string Encode(std::string_view cp936);

private:
    class TConverter;
    std::unique_ptr<TConverter> toUtf16, fromUtf16;
};

} // namespace doorlock

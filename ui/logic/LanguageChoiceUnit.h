#pragma once
// The language of the windows: English for a locale whose language is English, the Chinese
// of the source texts for any other (also for the C locale of a bare session); Language= of
// [SysOption] ("en" or "zh") wins over the locale. The log, the XML replies and the FIAS
// answers never follow it.
#include <string>

namespace doorlock {

enum class TUiLanguage { Chinese, English };

struct TUiLanguageChoice {
    TUiLanguage Language = TUiLanguage::Chinese;
    // A log line (CP936) when the setting could not be followed; empty otherwise.
    std::string Problem;
};

// setting: the Language= value as read (empty when absent); localeName: the locale's name as
// Qt gives it ("en_US", "zh_CN", "C").
TUiLanguageChoice ChooseUiLanguage(const std::string& setting, const std::string& localeName);

} // namespace doorlock

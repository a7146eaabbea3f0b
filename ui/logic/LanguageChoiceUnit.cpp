/*
 * An explicit setting is decided first and the locale is consulted only when the setting is empty
 * or blank. The result carries any complaint as text, so the caller does the logging.
 */
#include "ui/logic/LanguageChoiceUnit.h"

#include "platform/CodePageUnit.h"

#include <algorithm>
#include <cctype>

namespace doorlock {

namespace {

// " EN" followed by a tab becomes "en"; text of blanks alone becomes empty and so counts as
// absent.
std::string LowerTrimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    std::string result = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

} // namespace

TUiLanguageChoice ChooseUiLanguage(const std::string& setting, const std::string& localeName)
{
    const std::string chosen = LowerTrimmed(setting);
    if (chosen == "en")
        return {TUiLanguage::English, {}};
    if (chosen == "zh")
        return {TUiLanguage::Chinese, {}};
    // An unknown value does not fall back to the locale, and the message quotes it as it was read.
    if (!chosen.empty())
        return {TUiLanguage::Chinese, Utf8ToCp936("界面语言设置无效(Language=") + setting + Utf8ToCp936(")，使用中文")};
    // The third character must end the language code: "en" and "en_US" match, a longer code such
    // as "enm" does not.
    const bool english = localeName.size() >= 2 && std::tolower(static_cast<unsigned char>(localeName[0])) == 'e' &&
                         std::tolower(static_cast<unsigned char>(localeName[1])) == 'n' &&
                         (localeName.size() == 2 || localeName[2] == '_' || localeName[2] == '-');
    return {english ? TUiLanguage::English : TUiLanguage::Chinese, {}};
}

} // namespace doorlock

// The choice of the windows' language from the Language= setting and the locale.
#include "ui/logic/LanguageChoiceUnit.h"
#include "platform/CodePageUnit.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

namespace doorlock {
namespace {

struct TChoiceCase {
    const char* name;
    std::string setting;
    std::string locale;
    TUiLanguage expected;
    bool problem;
};

class LanguageChoice : public ::testing::TestWithParam<TChoiceCase> {};

TEST_P(LanguageChoice, FollowsTheSettingThenTheLocale)
{
    const TUiLanguageChoice choice = ChooseUiLanguage(GetParam().setting, GetParam().locale);
    EXPECT_EQ(choice.Language, GetParam().expected);
    EXPECT_EQ(!choice.Problem.empty(), GetParam().problem) << Cp936ToUtf8(choice.Problem);
}

constexpr TUiLanguage En = TUiLanguage::English;
constexpr TUiLanguage Zh = TUiLanguage::Chinese;

INSTANTIATE_TEST_SUITE_P(Cases, LanguageChoice,
                         ::testing::Values(TChoiceCase{"EnglishUs", "", "en_US", En, false},
                                           TChoiceCase{"EnglishGb", "", "en_GB", En, false},
                                           TChoiceCase{"EnglishBare", "", "en", En, false},
                                           TChoiceCase{"ChineseLocale", "", "zh_CN", Zh, false},
                                           TChoiceCase{"TaiwanLocale", "", "zh_TW", Zh, false},
                                           TChoiceCase{"GermanLocale", "", "de_DE", Zh, false},
                                           TChoiceCase{"CLocale", "", "C", Zh, false},
                                           TChoiceCase{"NoLocale", "", "", Zh, false},
                                           TChoiceCase{"NotEnglishButStartsWithE", "", "el_GR", Zh, false},
                                           TChoiceCase{"SettingEnOverChinese", "en", "zh_CN", En, false},
                                           TChoiceCase{"SettingZhOverEnglish", "zh", "en_US", Zh, false},
                                           TChoiceCase{"SettingCaseAndBlanks", " EN ", "C", En, false},
                                           TChoiceCase{"UnknownSetting", "fr", "en_US", Zh, true},
                                           TChoiceCase{"LocaleNameAsSetting", "en_US", "en_US", Zh, true}),
                         RowName);

TEST(LanguageChoiceProblem, NamesTheValueInChinese)
{
    const TUiLanguageChoice choice = ChooseUiLanguage("klingon", "en_US");
    EXPECT_EQ(Cp936ToUtf8(choice.Problem), "界面语言设置无效(Language=klingon)，使用中文");
}

} // namespace
} // namespace doorlock

#pragma once
// The windows' texts in the language chosen at start-up: the program's English translation
// (translations/doorlock_en.qm beside the program) or the Chinese source texts, and Qt's own
// texts (message-box buttons, the file dialog) in the same language.
#include "ui/logic/LanguageChoiceUnit.h"

#include <QLocale>
#include <QString>

#include <functional>
#include <string>

class QCoreApplication;

namespace doorlock {

// The folder of the program's .qm files: "translations" beside the program.
QString TranslationsDirectory();

// Chooses the language (ChooseUiLanguage) and installs its translators into application,
// which owns them. A setting that cannot be followed, or an English translation that cannot
// be loaded, gives the Chinese texts and one line to log (CP936); it never stops the start.
// Returns the language the windows show.
TUiLanguage InstallUiTranslations(QCoreApplication& application, const std::string& languageSetting,
                                  const QLocale& locale, const std::function<void(const std::string&)>& log,
                                  const QString& directory = TranslationsDirectory());

} // namespace doorlock

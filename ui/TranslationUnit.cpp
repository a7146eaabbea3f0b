#include "ui/TranslationUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/ProgramDirUnit.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace doorlock {

QString TranslationsDirectory()
{
    return QString::fromStdString(ProgramDirectory()) + "translations";
}

TUiLanguage InstallUiTranslations(QCoreApplication& application, const std::string& languageSetting,
                                  const QLocale& locale, const std::function<void(const std::string&)>& log,
                                  const QString& directory)
{
    TUiLanguageChoice choice = ChooseUiLanguage(languageSetting, locale.name().toStdString());
    if (!choice.Problem.empty())
        log(choice.Problem);
    if (choice.Language == TUiLanguage::English) {
        auto* program = new QTranslator(&application);
        const QString file = directory + "/doorlock_en.qm";
        if (program->load(file)) {
            application.installTranslator(program);
        } else {
            delete program;
            log(Utf8ToCp936("界面语言文件无法读取: ") + file.toStdString() + Utf8ToCp936("，使用中文"));
            choice.Language = TUiLanguage::Chinese;
        }
    }
    // English is the language of Qt's own texts; for Chinese, Qt's translation when the system
    // has it (without it the buttons of Qt's own dialogs stay English, as before).
    if (choice.Language == TUiLanguage::Chinese) {
        auto* qt = new QTranslator(&application);
        if (qt->load("qtbase_zh_CN", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            application.installTranslator(qt);
        else
            delete qt;
    }
    return choice.Language;
}

} // namespace doorlock

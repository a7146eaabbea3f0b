// Every window in each language: English shows no CJK character in any text, Chinese shows
// exactly the texts the windows have without any translation, and Language= wins over the
// locale. The translators are the program's own (bin/translations), installed as start-up does.
#include "ui/ChangePasswordFormUnit.h"
#include "ui/CheckPasswordFormUnit.h"
#include "ui/DoorlockTestFormUnit.h"
#include "ui/OptionFormUnit.h"
#include "ui/RecordsFormUnit.h"
#include "ui/TranslationUnit.h"
#include "ui/AboutFormUnit.h"
#include "ui/MainFormUnit.h"
#include "platform/CodePageUnit.h"
#include "tests/support/RecordsTestDatabase.h"
#include "tests/support/RowName.h"
#include "tests/support/WindowTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>
#include <QTranslator>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace doorlock {
namespace {

// Every text a window can show: its title, and each label, button, field, menu, action, list
// entry and column title of the widgets in it (hidden ones too, such as the export's parts).
QStringList WindowTexts(QWidget& window)
{
    QStringList texts{window.windowTitle()};
    // The search goes down through all levels, so widgets inside panels and group boxes are found
    // too. The window itself is not in the list, which is why its title is taken separately.
    QList<QWidget*> widgets = window.findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        texts << widget->toolTip();
        if (auto* label = qobject_cast<QLabel*>(widget))
            texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            texts << button->text();
        // What a field holds is data (the test dialog's times change by the second); its hint
        // is a text of the window.
        if (auto* edit = qobject_cast<QLineEdit*>(widget))
            texts << edit->placeholderText();
        if (auto* memo = qobject_cast<QPlainTextEdit*>(widget))
            texts << memo->toPlainText();
        if (auto* combo = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
        if (auto* menu = qobject_cast<QMenu*>(widget))
            texts << menu->title();
        if (auto* table = qobject_cast<QTableWidget*>(widget)) {
            // A column without a header item or a cell without an item gives a null pointer here,
            // so a table must have both set throughout before its texts are collected.
            for (int column = 0; column < table->columnCount(); ++column)
                texts << table->horizontalHeaderItem(column)->text();
            for (int row = 0; row < table->rowCount(); ++row)
                for (int column = 0; column < table->columnCount(); ++column)
                    texts << table->item(row, column)->text();
        }
        // Where an action has no icon text or tool tip of its own, Qt derives them from its text,
        // so one untranslated action can show up three times.
        for (QAction* action : widget->actions())
            texts << action->text() << action->iconText() << action->toolTip();
    }
    return texts;
}

bool HasCjk(const QString& text)
{
    // The first range takes in ideographs, kana and CJK punctuation such as U+3002, the second the
    // compatibility ideographs, the third the full-width forms such as the comma U+FF0C. A Chinese
    // punctuation mark left in an English text is therefore found as well. The expression is
    // compiled once, at the first call.
    static const QRegularExpression cjk("[\\x{2E80}-\\x{9FFF}\\x{F900}-\\x{FAFF}\\x{FF00}-\\x{FFEF}]");
    return text.contains(cjk);
}

// Waits with qWait, not a plain sleep, because the event loop has to run for anything queued to
// the window's thread to arrive. Returns false when the form is still busy after ten seconds.
bool WaitIdle(const TRecordsForm& form)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (form.Busy() && std::chrono::steady_clock::now() < deadline)
        QTest::qWait(2);
    return !form.Busy();
}

class WindowLanguageTest : public WindowTest {
protected:
    void SetUp() override
    {
        // The base class comes first, since the settings and the message recording must be in
        // place before a window is built. Translators left on the application would change the
        // source texts that the tests compare with.
        WindowTest::SetUp();
        RemoveTranslators();
        // ASCII names, so that the cells' own text is no CJK; one copy card, one not.
        Db.Add({"R1", "0101", "Smith", At(2026, 3, 2, 10, 0, 0), true, "A0000001", 1});
        Db.Add({"R2", "0102", "Jones", At(2026, 3, 5, 9, 0, 0), false, "A0000002", 1});
    }
    void TearDown() override
    {
        // The application object outlives each test, so a translator left on it would carry this
        // test's language into the next one.
        RemoveTranslators();
        WindowTest::TearDown();
    }
    static void RemoveTranslators()
    {
        // Deleting a translator removes it from the application.
        qDeleteAll(qApp->findChildren<QTranslator*>(Qt::FindDirectChildrenOnly));
    }
    // Installs the translators for a Language= setting and a locale. Log lines arrive in code page
    // 936 and are kept as UTF-8, so that tests can compare them with literals. Windows built after
    // this call show the chosen language.
    TUiLanguage Use(const std::string& setting, const char* locale, const QString& directory = TranslationsDirectory())
    {
        return InstallUiTranslations(
            *qApp, setting, QLocale(locale), [this](const std::string& line) { Logged.push_back(Cp936ToUtf8(line)); },
            directory);
    }

    // Each window with the texts it shows, a message box of its own among them where it has one.
    std::vector<std::pair<std::string, QStringList>> EveryWindowsTexts()
    {
        // Every window is built anew in a block of its own and destroyed at its end, so each call
        // shows the language installed at that moment. The texts are copied out before the window
        // goes.
        std::vector<std::pair<std::string, QStringList>> windows;
        const auto add = [&](const std::string& name, QWidget& window) {
            windows.emplace_back(name, WindowTexts(window));
        };
        {
            TMainForm form(Server());
            add("main window", form);
        }
        {
            TAboutForm form;
            add("about", form);
        }
        {
            TOptionForm form(Server().Option.get(), Server().RequestLock);
            add("lock options", form);
        }
        {
            TDoorlockTestForm form(TestDeskOf(Server()));
            add("door-lock test", form);
        }
        {
            // The fixture's password is "secret", so "wrong" is refused, which gives the first of
            // the three message boxes.
            TCheckPasswordForm form(*Server().SysOption, nullptr, false);
            form.edtPswd->setText("wrong");
            form.btnOK->click();
            add("password prompt", form);
        }
        {
            TCheckPasswordForm form(*Server().SysOption, nullptr, true);
            add("password set-up", form);
        }
        {
            TChangePasswordForm form(*Server().SysOption);
            // Two different entries make the form refuse the change, which gives the second
            // message box.
            form.edtPswd->setText("a");
            form.edtConfirmPswd->setText("b");
            form.btnOK->click();
            add("password change", form);
        }
        {
            TRecordsForm form(Db.Manager.get(), &Lock);
            // The query has to finish with both records in the grid before the texts are read;
            // otherwise the cells, the card type among them, would go unchecked.
            form.btnQuery->click();
            EXPECT_TRUE(WaitIdle(form));
            EXPECT_EQ(form.grdRecords->rowCount(), 2);
            // 30 February does not exist, so this query ends in the third message box instead of a
            // search.
            form.edtFrom->setText("2026-02-30");
            form.btnQuery->click();
            form.edtFrom->clear();
            add("card records", form);
        }
        // The boxes go in as the last entry, two strings for each, caption and text; the language
        // test finds them through back().
        QStringList boxes;
        for (const TMessageRecord& message : Messages)
            boxes << QString::fromStdString(Cp936ToUtf8(message.Caption))
                  << QString::fromStdString(Cp936ToUtf8(message.Text));
        windows.emplace_back("message boxes", boxes);
        // A test may call this twice. Without clearing, the Chinese boxes of the first call would
        // turn up among the English ones of the second.
        Messages.clear();
        return windows;
    }

    TRecordsDatabase Db;
    // The records form gets a pointer to this lock and to the database's manager; both are members
    // of the fixture and so outlive the forms built in a test.
    std::mutex Lock;
    std::vector<std::string> Logged;
};

// What the windows show with no translation at all: the texts of the code.
struct TLanguageCase {
    const char* name;
    // The value of Language=; empty leaves the choice to the locale.
    std::string setting;
    const char* locale;
    TUiLanguage expected;
};

class WindowLanguage : public WindowLanguageTest, public ::testing::WithParamInterface<TLanguageCase> {};

TEST_P(WindowLanguage, EveryWindowShowsTheChosenLanguage)
{
    // Read before a translator is installed, so these are the texts as the code has them and serve
    // as the baseline.
    const auto source = EveryWindowsTexts();
    // Three boxes with a caption and a text each make six strings; any other number means that a
    // form did not refuse its input as planned.
    ASSERT_EQ(source.back().second.size(), 6) << "three message boxes expected";
    ASSERT_EQ(Use(GetParam().setting, GetParam().locale), GetParam().expected);
    EXPECT_TRUE(Logged.empty());
    const auto shown = EveryWindowsTexts();
    ASSERT_EQ(shown.size(), source.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(shown[i].first);
        // Chinese must match the baseline exactly. Joining the texts of a window lets one
        // comparison cover their number, order and content.
        if (GetParam().expected == TUiLanguage::Chinese) {
            EXPECT_EQ(shown[i].second.join('|').toStdString(), source[i].second.join('|').toStdString());
            continue;
        }
        // The search for CJK alone would also pass for a window whose list is empty; requiring a
        // difference from the baseline rules that out.
        EXPECT_NE(shown[i].second.join('|').toStdString(), source[i].second.join('|').toStdString());
        for (const QString& text : shown[i].second)
            EXPECT_FALSE(HasCjk(text)) << text.toStdString();
    }
}

// The first three rows leave the setting empty, and the locale "C" ends in Chinese. The last two
// set the language against the locale, and the setting wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowLanguage,
    ::testing::Values(TLanguageCase{"EnglishLocale", "", "en_US", TUiLanguage::English},
                      TLanguageCase{"ChineseLocale", "", "zh_CN", TUiLanguage::Chinese},
                      TLanguageCase{"NoLocale", "", "C", TUiLanguage::Chinese},
                      TLanguageCase{"SettingEnOverChineseLocale", "en", "zh_CN", TUiLanguage::English},
                      TLanguageCase{"SettingZhOverEnglishLocale", "zh", "en_US", TUiLanguage::Chinese}),
    RowName);

// Compares with fixed literals, because the baseline comparison would not notice a change made to
// the source texts themselves. Column 9 counts from zero, so it is the tenth.
TEST_F(WindowLanguageTest, ChineseTextsAreTodaysAndTheCardTypeColumnHasAChineseTitle)
{
    Use("", "zh_CN");
    TMainForm main(Server());
    EXPECT_EQ(main.windowTitle(), QString::fromUtf8("TavoroInnvara门锁接口"));
    EXPECT_EQ(main.FileMenu->title(), QString::fromUtf8("文件(&F)"));
    TRecordsForm records(Db.Manager.get(), &Lock);
    EXPECT_EQ(records.grdRecords->horizontalHeaderItem(9)->text(), QString::fromUtf8("卡类型"));
}

TEST_F(WindowLanguageTest, EnglishReadsAsTranslated)
{
    Use("", "en_US");
    TMainForm main(Server());
    EXPECT_EQ(main.windowTitle(), "TavoroInnvara Door Lock Interface");
    EXPECT_EQ(main.FileMenu->title(), "&File");
    TRecordsForm records(Db.Manager.get(), &Lock);
    EXPECT_EQ(records.grdRecords->horizontalHeaderItem(9)->text(), "Card type");
}

TEST_F(WindowLanguageTest, UnknownSettingGivesChineseAndOneLogLine)
{
    // The locale is English on purpose: a setting that is not known leads to Chinese and does not
    // fall back to the locale.
    EXPECT_EQ(Use("fr", "en_US"), TUiLanguage::Chinese);
    ASSERT_EQ(Logged.size(), 1u);
    EXPECT_EQ(Logged[0], "界面语言设置无效(Language=fr)，使用中文");
    TMainForm main(Server());
    EXPECT_EQ(main.windowTitle(), QString::fromUtf8("TavoroInnvara门锁接口"));
}

TEST_F(WindowLanguageTest, MissingTranslationFileGivesChineseAndOneLogLine)
{
    // The directory exists but holds no translation file, so English is asked for and cannot be
    // loaded.
    TempDir empty;
    EXPECT_EQ(Use("en", "zh_CN", QString::fromStdString(empty.Dir())), TUiLanguage::Chinese);
    ASSERT_EQ(Logged.size(), 1u);
    // The folder's name differs from run to run, so only the start of the line and the file name
    // in it are compared.
    EXPECT_EQ(Logged[0].rfind("界面语言文件无法读取: ", 0), 0u) << Logged[0];
    EXPECT_NE(Logged[0].find("doorlock_en.qm"), std::string::npos) << Logged[0];
    TMainForm main(Server());
    EXPECT_EQ(main.windowTitle(), QString::fromUtf8("TavoroInnvara门锁接口"));
}

// The session's locale as the program reads it (QLocale::system, which Qt reads from the
// environment once): ctest runs this once more per locale, naming the language expected.
TEST_F(WindowLanguageTest, TheSessionLocaleChooses)
{
    // Without the variable the test cannot know which language the session should give, so an
    // ordinary run skips it.
    const QString expected = qEnvironmentVariable("DOORLOCK_EXPECTED_LANGUAGE");
    if (expected.isEmpty())
        GTEST_SKIP() << "run by ctest under a chosen locale (window_language_session_*)";
    // The setting is empty, so nothing but the session's locale decides.
    const TUiLanguage language = InstallUiTranslations(*qApp, "", QLocale::system(), [](const std::string&) {});
    EXPECT_EQ(language, expected == "en" ? TUiLanguage::English : TUiLanguage::Chinese);
    TMainForm main(Server());
    EXPECT_EQ(main.windowTitle(), expected == "en" ? QString("TavoroInnvara Door Lock Interface")
                                                   : QString::fromUtf8("TavoroInnvara门锁接口"));
}

} // namespace
} // namespace doorlock

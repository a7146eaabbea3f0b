#pragma once
// What every window shares: text crossing between CP936 and Qt, the one door for message
// boxes (which tests can catch instead of racing a modal box), and the general error box
// with the guard that keeps an exception from ever crossing Qt's event loop.
#include "platform/ExceptionsUnit.h" // ErrorBoxText, the general error box's text
#include <QString>

#include <exception>
#include <functional>
#include <string>

class QDialog;
class QObject;
class QWidget;

namespace doorlock {

QString ToQString(const std::string& cp936);
std::string FromQString(const QString& text); // "?" for what CP936 cannot hold
// The program's own texts, written in the source as UTF-8, reach Qt through CP936 like every
// other text of the program.
QString UiText(const char* utf8);
// A text of the windows in the language chosen at start-up, as CP936: the translation of
// source (the Chinese text, UTF-8) in context, or source itself when no translation is
// loaded. The translation tools read these calls as QCoreApplication::translate.
std::string Translated(const char* context, const char* source);

// A fixed dialog frame (no resizing, no minimise or maximise box) with the given client
// size, caption (CP936) and font size in points.
void SetUpFixedDialog(QDialog& dialog, int clientWidth, int clientHeight, const std::string& caption, int pointSize);

// The fixed dialogs place their labels by coordinates made for the Chinese texts. A label whose
// text (in another language) is wider than its place is widened, and moved left when it would
// run into the field beside it; a label that fits stays where it is.
void FitLabelsToTexts(QWidget& dialog);

enum class TMessageIcon { Information, Error, Critical };

struct TMessageRecord {
    std::string Text;    // CP936
    std::string Caption; // CP936
    TMessageIcon Icon;
};

// Shows a modal box with one OK button. Texts are CP936. On the offscreen platform (a server
// without a display), or with no window application at all, the text is written to standard
// error instead.
void ShowMessageBox(const std::string& text, const std::string& caption, TMessageIcon icon, QWidget* parent = nullptr);

// While a catcher lives, the application's message boxes are not shown but handed to its
// handler (tests, the screenshot tool); the newest catcher takes them. It hangs on the
// application object, which must exist before it and outlive it.
class TMessageBoxCatcher {
public:
    explicit TMessageBoxCatcher(std::function<void(const TMessageRecord&)> handler);
    ~TMessageBoxCatcher();
    TMessageBoxCatcher(const TMessageBoxCatcher&) = delete;
    TMessageBoxCatcher& operator=(const TMessageBoxCatcher&) = delete;

private:
    QObject* catcher;
};

// The application title, the caption of the general error box (CP936). It is kept on the
// application object; without one it is empty.
void SetApplicationTitle(const std::string& title);
std::string ApplicationTitle();

void ShowErrorBox(const std::string& message);

// Runs an event handler; an exception that escapes it is shown in the general error box and
// the program goes on.
void RunGuarded(const std::function<void()>& handler);

} // namespace doorlock

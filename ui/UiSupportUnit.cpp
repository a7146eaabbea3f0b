/*
 * Text is held as CP936 in std::string and turned into UTF-16 only where it enters or leaves Qt.
 * What the functions share hangs on the application object: the catchers as child objects and the
 * title as a dynamic property, so both vanish with it. An exception caught by RunGuarded goes
 * through ShowErrorBox to ShowMessageBox, which tries the newest catcher, then standard error when
 * there is no display, and only then a modal box.
 */
#include "ui/UiSupportUnit.h"

#include "platform/CodePageUnit.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace doorlock {

namespace {

// The name under which a catcher hangs on the application object.
const char* const CatcherName = "doorlock-message-box-catcher";
// The application object's property that holds its title (CP936 bytes).
const char* const TitleProperty = "doorlock-application-title";

// A QObject only so that the application can hold it as a child, which is where CurrentCatcher
// looks for it.
class TCatcherObject : public QObject {
public:
    explicit TCatcherObject(std::function<void(const TMessageRecord&)> catchBox) : Catch(std::move(catchBox))
    {
        setObjectName(QLatin1String(CatcherName));
    }
    const std::function<void(const TMessageRecord&)> Catch;
};

// The newest catcher that lives on the application, if any.
TCatcherObject* CurrentCatcher()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return nullptr;
    const QObjectList& children = application->children();
    // Qt appends a new child at the end of the list, so walking backwards meets the newest catcher
    // first. The class has no Q_OBJECT macro, hence the object name and dynamic_cast instead of
    // qobject_cast.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
        if ((*child)->objectName() == QLatin1String(CatcherName))
            if (auto* catcher = dynamic_cast<TCatcherObject*>(*child))
                return catcher;
    return nullptr;
}

} // namespace

TMessageBoxCatcher::TMessageBoxCatcher(std::function<void(const TMessageRecord&)> handler)
{
    QCoreApplication* application = QCoreApplication::instance();
    // Without the application there is no parent to hang on, and CurrentCatcher could not find the
    // object.
    if (!application)
        throw std::logic_error("message boxes can only be caught while the application exists");
    catcher = new TCatcherObject(std::move(handler));
    catcher->setParent(application);
}

TMessageBoxCatcher::~TMessageBoxCatcher()
{
    // Deleting a QObject takes it out of its parent's child list, so the next older catcher, if
    // there is one, receives the boxes again.
    delete catcher;
}

QString ToQString(const std::string& cp936)
{
    // QString::fromStdString would read the bytes as UTF-8, so CP936 has to be decoded first.
    return QString::fromStdU16String(Cp936ToUtf16(cp936));
}

std::string FromQString(const QString& text)
{
    return Utf16ToCp936(text.toStdU16String());
}

QString UiText(const char* utf8)
{
    return ToQString(Utf8ToCp936(utf8));
}

std::string Translated(const char* context, const char* source)
{
    return FromQString(QCoreApplication::translate(context, source));
}

void SetUpFixedDialog(QDialog& dialog, int clientWidth, int clientHeight, const std::string& caption, int pointSize)
{
    dialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint);
    dialog.setWindowTitle(ToQString(caption));
    // Copying the application's font keeps its family; child widgets without a font of their own
    // inherit the new size.
    QFont dialogFont = QApplication::font();
    dialogFont.setPointSize(pointSize);
    dialog.setFont(dialogFont);
    dialog.setFixedSize(clientWidth, clientHeight);
}

// Example: a label at x 40, 50 wide, whose text needs 80, would reach x 119. With an input field
// at x 100 in its row its right edge moves to 96, so it starts at 17 and keeps the width of 80.
void FitLabelsToTexts(QWidget& dialog)
{
    constexpr int gap = 4;
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    const QList<QWidget*> widgets = dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QLabel* label : labels) {
        if (label->text().isEmpty())
            continue;
        const QSize hint = label->sizeHint();
        // The height of 0 in the hint leaves the label's own height alone, and expandedTo never
        // makes it narrower.
        QRect place(label->pos(), label->size().expandedTo(QSize(hint.width(), 0)));
        for (const QWidget* field : widgets) {
            const bool input = qobject_cast<const QLineEdit*>(field) || qobject_cast<const QComboBox*>(field);
            // Two widgets share a row as soon as their vertical extents overlap; their tops need
            // not be equal.
            const bool sameRow = field->y() <= place.bottom() && place.y() <= field->geometry().bottom();
            if (input && sameRow && field->x() > place.x() && field->x() <= place.right())
                place.moveRight(field->x() - gap);
        }
        // The dialog's left edge has the last word, so that the start of the text is not cut off.
        place.moveLeft(std::max(place.left(), gap));
        if (place != label->geometry())
            label->setGeometry(place);
    }
}

void ShowMessageBox(const std::string& text, const std::string& caption, TMessageIcon icon, QWidget* parent)
{
    // Asked before the platform is looked at, so a catcher also gets its records on the offscreen
    // platform. The handler runs inside this call.
    if (TCatcherObject* catcher = CurrentCatcher()) {
        catcher->Catch(TMessageRecord{text, caption, icon});
        return;
    }
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) ||
        QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // Running without a display nobody could press OK, and a modal box would stop the
        // server where it stands (at start-up or in the middle of a shut-down): the text goes
        // to standard error instead.
        std::fprintf(stderr, "%s: %s\n", Cp936ToUtf8(caption).c_str(), Cp936ToUtf8(text).c_str());
        std::fflush(stderr);
        return;
    }
    // Error and Critical share one icon; without a parent the box belongs to the active window.
    QMessageBox box(icon == TMessageIcon::Information ? QMessageBox::Information : QMessageBox::Critical,
                    ToQString(caption), ToQString(text), QMessageBox::Ok,
                    parent ? parent : QApplication::activeWindow());
    box.exec();
}

void SetApplicationTitle(const std::string& title)
{
    if (QCoreApplication* application = QCoreApplication::instance())
        application->setProperty(TitleProperty, QByteArray::fromStdString(title));
}

std::string ApplicationTitle()
{
    const QCoreApplication* application = QCoreApplication::instance();
    // A title that was never set reads as an invalid QVariant, which becomes an empty string.
    return application ? application->property(TitleProperty).toByteArray().toStdString() : std::string();
}

void ShowErrorBox(const std::string& message)
{
    ShowMessageBox(ErrorBoxText(message), ApplicationTitle(), TMessageIcon::Critical);
}

void RunGuarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    } catch (...) {
        ShowErrorBox("Unknown error");
    }
}

} // namespace doorlock

#pragma once
// The change dialog: a new administrator password typed twice, stored in SysOption and saved.
// It does not ask for the current password: the main window's command has already asked.
#include <QDialog>

#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace doorlock {

class TSysOption;

class TChangePasswordForm : public QDialog {
    Q_OBJECT
public:
    explicit TChangePasswordForm(TSysOption& sysOption, QWidget* parent = nullptr);

    QLabel* Image1;
    QLabel* Label1;
    QLineEdit* edtPswd;
    QLabel* Label2;
    QLineEdit* edtConfirmPswd;
    QPushButton* btnOK;
    QPushButton* btnCancel;

private:
    void btnOKClick();
    TSysOption& Settings;
};

// Shows the change dialog modally over the main window; its outcome is not reported.
void ShowChangePasswordDialog(TSysOption& sysOption);

// What the password dialogs share (the About dialog takes its frame from here too): their
// frame, font, fields and messages.
namespace DialogParts {

// The owner of the password dialogs: the main window, which is the active modal window
// whenever one of its commands runs; null when no window is open.
QWidget* Owner();

// Fixed dialog frame of the given client size, caption, 9-point font.
void SetUpFrame(QDialog& dialog, int clientWidth, int clientHeight, const std::string& caption);
QLabel* NewPicture(QWidget* parent, const char* name, int left, int top, int size);
QLabel* NewLabel(QWidget* parent, const char* name, const std::string& text, int left, int top);
// Shows each character as "*".
QLineEdit* NewPasswordField(QWidget* parent, const char* name, int left, int top, int width);
QPushButton* NewButton(QWidget* parent, const char* name, const std::string& text, int left, int top);

// The caption of the dialogs' own message boxes: "提示".
std::string HintCaption();

// Stores a new password typed twice: a mismatch is reported and nothing is stored (false);
// otherwise the password is set and saved and successText is shown (true). A failed save
// throws with the new password already in force in memory.
bool StoreNewPassword(TSysOption& sysOption, QWidget* dialog, const QLineEdit& typed, const QLineEdit& confirmation,
                      const std::string& successText);

} // namespace DialogParts

} // namespace doorlock

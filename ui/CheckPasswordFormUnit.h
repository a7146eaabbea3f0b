#pragma once
// The administrator password prompt, shown before the lock options, the password change and
// the closing of the main window.
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace doorlock {

class TSysOption;

class TCheckPasswordForm : public QDialog {
    Q_OBJECT
public:
    // With setUp (no administrator password is configured at all) the prompt says so and takes
    // the initial password twice, as the change dialog does; OK then closes it once the
    // password has been saved.
    explicit TCheckPasswordForm(TSysOption& sysOption, QWidget* parent = nullptr, bool setUp = false);

    QLabel* Image1;
    QLabel* Label1;
    QLineEdit* edtPswd;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    // Only in set-up: the notice and the confirmation field.
    QLabel* lblNotice = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* edtConfirmPswd = nullptr;

private:
    void btnOKClick();
    TSysOption& Settings;
};

// Shows the prompt modally over the main window; true exactly when it was closed by the right
// password (or, with no password configured, once the initial one has been saved), false when
// it was cancelled (Cancel, Esc or the close box).
bool CheckAdminPassword(TSysOption& sysOption);

} // namespace doorlock

#pragma once
// The About dialog: the program's picture, title, version, copyright and company.
#include <QDialog>

#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace doorlock {

// Deployment values of the About dialog (CP936).
const std::string& AboutCopyright();
const std::string& AboutCompany();

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* parent = nullptr);

    QLabel* Image1;
    QLabel* lblAppTitle;
    QLabel* lblVersion;
    QLabel* lblCopyright;
    QLabel* lblCompany;
    QPlainTextEdit* mmo;
    QPushButton* btnOK;

private:
    void FormCreate();
};

// Creates the dialog without owner, centred on the screen, shows it modally and destroys it.
void ShowAboutDialog();

} // namespace doorlock

#pragma once
// The lock options dialog: the encoder's serial port and the lock system's database path.
// It keeps nothing of its own: it is filled from Option when created and OK stores both
// settings back and saves them.
#include <QDialog>

#include <mutex>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace doorlock {

class TOption;

class TOptionForm : public QDialog {
    Q_OBJECT
public:
    // option may be null (nothing is shown or stored); the request lock is held while the
    // port changes, so no card operation sees half a change.
    TOptionForm(TOption* option, std::mutex& requestLock, QWidget* parent = nullptr);

    QLabel* Label3;
    QComboBox* PortNameCmb;
    QLabel* Label1;
    QLineEdit* DbPathEdit;
    QLabel* Label2;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

private:
    void FormCreate();
    void OKBtnClick();
    void CancelBtnClick();
    TOption* const Option;
    std::mutex& RequestLock;
};

// Creates the dialog without owner, shows it modally and destroys it; the result is not used.
void ShowOptionForm(TOption& option, std::mutex& requestLock);

} // namespace doorlock

#pragma once
// The door-lock test dialog: drives the card encoder by hand through Doorlock. Closed only
// by its close box; every button's error is shown in the general error box and the dialog
// goes on.
#include "ui/logic/DoorlockTestLogicUnit.h"

#include <QDialog>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace doorlock {

class TDoorlockServer;

class TDoorlockTestForm : public QDialog {
    Q_OBJECT
public:
    explicit TDoorlockTestForm(const TTestDesk& desk, QWidget* parent = nullptr);

    QPushButton* OpenPortBtn;
    QPushButton* beepBtn;
    QPushButton* ClosePortBtn;
    QLabel* Label2;
    QLineEdit* RoomBuildingCodeTxt;
    QLabel* Label3;
    QLineEdit* RoomFloorCodeTxt;
    QLabel* Label4;
    QLineEdit* RoomNoTxt;
    QLabel* Label7;
    QLineEdit* CheckInDateTimeTxt;
    QLabel* Label8;
    QLineEdit* CheckOutDateTimeTxt;
    QPushButton* WriteCardBtn;
    QCheckBox* IsCopyCheckBox;
    QLabel* Label1;
    QLineEdit* CardNoTxt;
    QPushButton* ReadCardBtn;
    QPushButton* EraseCardBtn;

protected:
    // The dialog has no cancel button, so Esc does not close it.
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void beepBtnClick();
    void ReadCardBtnClick();
    void WriteCardBtnClick();
    void EraseCardBtnClick();
    const TTestDesk Target;
};

// The server's desk, driver, settings and clock, as the dialog works on them.
TTestDesk TestDeskOf(TDoorlockServer& server);

// Creates the dialog without owner, shows it modally and destroys it when it closes.
void ShowDoorlockTestDialog(const TTestDesk& desk);

} // namespace doorlock

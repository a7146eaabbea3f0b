#include "ui/DoorlockTestFormUnit.h"

#include "platform/CodePageUnit.h"
#include "server/DoorlockServerUnit.h"
#include "ui/logic/DoorlockTestLogicUnit.h"
#include "platform/ExceptionsUnit.h"
#include "ui/UiSupportUnit.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <iterator>
#include <string>

namespace doorlock {

TDoorlockTestForm::TDoorlockTestForm(const TTestDesk& desk, QWidget* parent) : QDialog(parent), Target(desk)
{
    setObjectName("DoorlockTestForm");
    SetUpFixedDialog(*this, 599, 394, Translated("TDoorlockTestForm", "测试"), 8);

    const auto button = [this](QPushButton*& control, const char* name, const char* text, int left, int top,
                               void (TDoorlockTestForm::*handler)()) {
        control = new QPushButton(ToQString(Translated("TDoorlockTestForm", text)), this);
        control->setObjectName(name);
        control->setGeometry(left, top, 75, 25);
        // No default button: Enter in a box presses nothing. Enter on the button itself presses
        // it, as Space does.
        control->setAutoDefault(false);
        control->installEventFilter(this);
        connect(control, &QPushButton::clicked, this,
                [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); });
    };
    const auto label = [this](QLabel*& control, const char* name, const char* text, int left, int top) {
        control = new QLabel(ToQString(Translated("TDoorlockTestForm", text)), this);
        control->setObjectName(name);
        control->move(left, top);
        control->adjustSize();
    };
    const auto edit = [this](QLineEdit*& control, const char* name, const char* text, int left, int top, int width) {
        control = new QLineEdit(UiText(text), this);
        control->setObjectName(name);
        control->setGeometry(left, top, width, 21);
    };

    button(OpenPortBtn, "OpenPortBtn", QT_TRANSLATE_NOOP("TDoorlockTestForm", "打开串口"), 144, 24,
           &TDoorlockTestForm::OpenPortBtnClick);
    button(beepBtn, "beepBtn", QT_TRANSLATE_NOOP("TDoorlockTestForm", "Beep"), 280, 24,
           &TDoorlockTestForm::beepBtnClick);
    button(ClosePortBtn, "ClosePortBtn", QT_TRANSLATE_NOOP("TDoorlockTestForm", "关闭串口"), 424, 24,
           &TDoorlockTestForm::ClosePortBtnClick);
    label(Label2, "Label2", QT_TRANSLATE_NOOP("TDoorlockTestForm", "楼号:"), 104, 152);
    edit(RoomBuildingCodeTxt, "RoomBuildingCodeTxt", "00", 160, 152, 71);
    label(Label3, "Label3", QT_TRANSLATE_NOOP("TDoorlockTestForm", "楼层:"), 248, 152);
    edit(RoomFloorCodeTxt, "RoomFloorCodeTxt", "01", 280, 152, 71);
    label(Label4, "Label4", QT_TRANSLATE_NOOP("TDoorlockTestForm", "房号:"), 392, 152);
    edit(RoomNoTxt, "RoomNoTxt", "01", 424, 152, 71);
    label(Label7, "Label7", QT_TRANSLATE_NOOP("TDoorlockTestForm", "起始时间："), 96, 200);
    edit(CheckInDateTimeTxt, "CheckInDateTimeTxt", "", 160, 200, 121);
    label(Label8, "Label8", QT_TRANSLATE_NOOP("TDoorlockTestForm", "到"), 304, 200);
    edit(CheckOutDateTimeTxt, "CheckOutDateTimeTxt", "", 336, 200, 121);
    button(WriteCardBtn, "WriteCardBtn", QT_TRANSLATE_NOOP("TDoorlockTestForm", "写卡"), 424, 248,
           &TDoorlockTestForm::WriteCardBtnClick);
    IsCopyCheckBox = new QCheckBox(ToQString(Translated("TDoorlockTestForm", "复制")), this);
    IsCopyCheckBox->setObjectName("IsCopyCheckBox");
    IsCopyCheckBox->setGeometry(320, 256, 57, 17);
    label(Label1, "Label1", QT_TRANSLATE_NOOP("TDoorlockTestForm", "卡号"), 104, 312);
    edit(CardNoTxt, "CardNoTxt", "", 160, 304, 121);
    button(ReadCardBtn, "ReadCardBtn", QT_TRANSLATE_NOOP("TDoorlockTestForm", "读卡"), 320, 304,
           &TDoorlockTestForm::ReadCardBtnClick);
    button(EraseCardBtn, "EraseCardBtn", QT_TRANSLATE_NOOP("TDoorlockTestForm", "销卡"), 424, 304,
           &TDoorlockTestForm::EraseCardBtnClick);

    FitLabelsToTexts(*this);
    QWidget* const tabOrder[] = {OpenPortBtn,         ClosePortBtn, CardNoTxt,     RoomNoTxt,    RoomFloorCodeTxt,
                                 RoomBuildingCodeTxt, ReadCardBtn,  WriteCardBtn,  EraseCardBtn, CheckInDateTimeTxt,
                                 CheckOutDateTimeTxt, beepBtn,      IsCopyCheckBox};
    for (size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    OpenPortBtn->setFocus();

    RunGuarded([this] { FormCreate(); });
}

void TDoorlockTestForm::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TDoorlockTestForm::eventFilter(QObject* watched, QEvent* event)
{
    // A button that is not a default button leaves Enter to the dialog, which drops it.
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        auto* button = qobject_cast<QPushButton*>(watched);
        if (enter && button && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (button->isEnabled())
                button->click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TDoorlockTestForm::FormCreate()
{
    const TTestCardTimes times = InitialTestCardTimes(Target.Clock());
    CheckInDateTimeTxt->setText(ToQString(times.CheckIn));
    CheckOutDateTimeTxt->setText(ToQString(times.CheckOut));
}

void TDoorlockTestForm::OpenPortBtnClick()
{
    TestOpenPort(Target);
}

void TDoorlockTestForm::ClosePortBtnClick()
{
    TestClosePort(Target);
}

void TDoorlockTestForm::beepBtnClick()
{
    TestBeep(Target);
}

void TDoorlockTestForm::ReadCardBtnClick()
{
    const int64_t cardNo = TestReadCard(Target);
    CardNoTxt->setText(QString::number(cardNo));
}

void TDoorlockTestForm::WriteCardBtnClick()
{
    TTestCardEntry entry;
    entry.BuildingCode = FromQString(RoomBuildingCodeTxt->text());
    entry.FloorCode = FromQString(RoomFloorCodeTxt->text());
    entry.RoomNo = FromQString(RoomNoTxt->text());
    entry.CheckIn = FromQString(CheckInDateTimeTxt->text());
    entry.CheckOut = FromQString(CheckOutDateTimeTxt->text());
    entry.IsCopy = IsCopyCheckBox->isChecked();
    int64_t cardNo = 0;
    TestWriteCard(Target, entry, cardNo);
}

void TDoorlockTestForm::EraseCardBtnClick()
{
    TestEraseCard(Target);
}

TTestDesk TestDeskOf(TDoorlockServer& server)
{
    return {server.Desk(), server.Doorlock != nullptr, server.SysOption != nullptr, server.Clock()};
}

void ShowDoorlockTestDialog(const TTestDesk& desk)
{
    TDoorlockTestForm form(desk);
    form.exec();
}

} // namespace doorlock

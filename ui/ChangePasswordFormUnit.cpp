#include "ui/ChangePasswordFormUnit.h"

#include "platform/CodePageUnit.h"
#include "ui/logic/PasswordLogicUnit.h"
#include "ui/UiSupportUnit.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <limits>

namespace doorlock {

namespace DialogParts {

namespace {

// The dialogs' picture: a padlock, drawn rather than shipped so that the dialogs need no
// resource of their own.
QPixmap PadlockPicture(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 32.0, size / 32.0);

    QPen shackle(QColor(0x6b, 0x72, 0x80), 3.2);
    painter.setPen(shackle);
    painter.setBrush(Qt::NoBrush);
    QPainterPath arc;
    arc.moveTo(9.5, 15);
    arc.lineTo(9.5, 10);
    arc.arcTo(QRectF(9.5, 3.5, 13, 13), 180, -180);
    arc.lineTo(22.5, 15);
    painter.drawPath(arc);

    QLinearGradient body(0, 14, 0, 30);
    body.setColorAt(0, QColor(0xf5, 0xc5, 0x42));
    body.setColorAt(1, QColor(0xc9, 0x8a, 0x10));
    painter.setPen(QPen(QColor(0x8a, 0x5a, 0x00), 1.2));
    painter.setBrush(body);
    painter.drawRoundedRect(QRectF(5, 14, 22, 16), 2.5, 2.5);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x4a, 0x30, 0x00));
    painter.drawEllipse(QPointF(16, 20.5), 2.4, 2.4);
    painter.drawRect(QRectF(15, 21, 2, 5));
    return pixmap;
}

} // namespace

QWidget* Owner()
{
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    return QApplication::activeWindow();
}

void SetUpFrame(QDialog& dialog, int clientWidth, int clientHeight, const std::string& caption)
{
    SetUpFixedDialog(dialog, clientWidth, clientHeight, caption, 9);
}

QLabel* NewPicture(QWidget* parent, const char* name, int left, int top, int size)
{
    auto* picture = new QLabel(parent);
    picture->setObjectName(name);
    picture->setGeometry(left, top, size, size);
    picture->setPixmap(PadlockPicture(size));
    return picture;
}

QLabel* NewLabel(QWidget* parent, const char* name, const std::string& text, int left, int top)
{
    auto* label = new QLabel(ToQString(text), parent);
    label->setObjectName(name);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QLineEdit* NewPasswordField(QWidget* parent, const char* name, int left, int top, int width)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setGeometry(left, top, width, 20);
    field->setEchoMode(QLineEdit::Password);
    field->setMaxLength(std::numeric_limits<int>::max()); // no limit on what may be typed
    field->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
    return field;
}

QPushButton* NewButton(QWidget* parent, const char* name, const std::string& text, int left, int top)
{
    auto* button = new QPushButton(ToQString(text), parent);
    button->setObjectName(name);
    button->setGeometry(left, top, 73, 23);
    return button;
}

std::string HintCaption()
{
    return Translated("DialogParts", "提示");
}

bool StoreNewPassword(TSysOption& sysOption, QWidget* dialog, const QLineEdit& typed, const QLineEdit& confirmation,
                      const std::string& successText)
{
    const std::string mismatch = Translated("DialogParts", "您两次输入的密码不一致，请重新输入！");
    switch (ChangePassword(sysOption, FromQString(typed.text()), FromQString(confirmation.text()))) {
    case ChangeResult::Mismatch: ShowMessageBox(mismatch, HintCaption(), TMessageIcon::Error, dialog); return false;
    case ChangeResult::Saved:
        ShowMessageBox(successText, HintCaption(), TMessageIcon::Information, dialog);
        return true;
    }
    return false;
}

} // namespace DialogParts

using namespace DialogParts;

TChangePasswordForm::TChangePasswordForm(TSysOption& sysOption, QWidget* parent) : QDialog(parent), Settings(sysOption)
{
    setObjectName("ChangePasswordForm");
    SetUpFrame(*this, 346, 163, Translated("TChangePasswordForm", "更改管理员密码"));

    Image1 = NewPicture(this, "Image1", 28, 24, 48);
    Label1 = NewLabel(this, "Label1", Translated("TChangePasswordForm", "新密码："), 124, 32);
    edtPswd = NewPasswordField(this, "edtPswd", 176, 28, 137);
    Label2 = NewLabel(this, "Label2", Translated("TChangePasswordForm", "新密码确认："), 100, 68);
    edtConfirmPswd = NewPasswordField(this, "edtConfirmPswd", 176, 64, 137);
    btnOK = NewButton(this, "btnOK", Translated("TChangePasswordForm", "确定"), 154, 116);
    btnOK->setDefault(true);
    btnCancel = NewButton(this, "btnCancel", Translated("TChangePasswordForm", "取消"), 242, 116);

    FitLabelsToTexts(*this);
    setTabOrder(edtPswd, edtConfirmPswd);
    setTabOrder(edtConfirmPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();

    // OK has no result of its own: only a stored password closes the dialog. Cancel, Esc and
    // the close box end in reject(), which changes nothing.
    connect(btnOK, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnOKClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TChangePasswordForm::btnOKClick()
{
    const std::string changed = Translated("TChangePasswordForm", "管理员密码更改成功！");
    if (StoreNewPassword(Settings, this, *edtPswd, *edtConfirmPswd, changed))
        accept();
}

void ShowChangePasswordDialog(TSysOption& sysOption)
{
    TChangePasswordForm form(sysOption, Owner());
    form.exec();
}

} // namespace doorlock

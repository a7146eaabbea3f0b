#include "ui/CheckPasswordFormUnit.h"

#include "ui/ChangePasswordFormUnit.h"
#include "platform/CodePageUnit.h"
#include "ui/logic/PasswordLogicUnit.h"
#include "ui/UiSupportUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace doorlock {

using namespace DialogParts;

TCheckPasswordForm::TCheckPasswordForm(TSysOption& sysOption, QWidget* parent, bool setUp)
    : QDialog(parent), Settings(sysOption)
{
    setObjectName("CheckPasswordForm");
    if (!setUp) {
        SetUpFrame(*this, 306, 140, Translated("TCheckPasswordForm", "请输入管理员密码"));
        Image1 = NewPicture(this, "Image1", 28, 28, 32);
        Label1 = NewLabel(this, "Label1", Translated("TCheckPasswordForm", "密码："), 88, 40);
        edtPswd = NewPasswordField(this, "edtPswd", 128, 36, 153);
        btnOK = NewButton(this, "btnOK", Translated("TCheckPasswordForm", "确定"), 120, 96);
        btnCancel = NewButton(this, "btnCancel", Translated("TCheckPasswordForm", "取消"), 208, 96);
        setTabOrder(edtPswd, btnOK);
    } else {
        // The same frame, taller by the notice and the confirmation field.
        SetUpFrame(*this, 306, 176, Translated("TCheckPasswordForm", "设置管理员密码"));
        Image1 = NewPicture(this, "Image1", 28, 28, 32);
        lblNotice = NewLabel(this, "lblNotice",
                             Translated("TCheckPasswordForm", "尚未设置管理员密码，\n请设置初始密码。"), 88, 16);
        Label1 = NewLabel(this, "Label1", Translated("TCheckPasswordForm", "新密码："), 76, 60);
        edtPswd = NewPasswordField(this, "edtPswd", 128, 56, 153);
        Label2 = NewLabel(this, "Label2", Translated("TCheckPasswordForm", "新密码确认："), 52, 92);
        edtConfirmPswd = NewPasswordField(this, "edtConfirmPswd", 128, 88, 153);
        btnOK = NewButton(this, "btnOK", Translated("TCheckPasswordForm", "确定"), 120, 132);
        btnCancel = NewButton(this, "btnCancel", Translated("TCheckPasswordForm", "取消"), 208, 132);
        setTabOrder(edtPswd, edtConfirmPswd);
        setTabOrder(edtConfirmPswd, btnOK);
    }
    btnOK->setDefault(true);
    FitLabelsToTexts(*this);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();

    connect(btnOK, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnOKClick(); }); });
    // Cancel, Esc and the close box end in reject().
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TCheckPasswordForm::btnOKClick()
{
    if (edtConfirmPswd) {
        const std::string set = Translated("TCheckPasswordForm", "管理员密码设置成功！");
        if (StoreNewPassword(Settings, this, *edtPswd, *edtConfirmPswd, set))
            accept();
        return;
    }
    if (PasswordAccepted(Settings, FromQString(edtPswd->text()))) {
        accept();
        return;
    }
    // Nothing is logged, counted or delayed: the prompt simply takes the next attempt.
    const std::string wrong = Translated("TCheckPasswordForm", "密码错误 ！");
    ShowMessageBox(wrong, HintCaption(), TMessageIcon::Error, this);
    edtPswd->setFocus();
}

bool CheckAdminPassword(TSysOption& sysOption)
{
    TCheckPasswordForm form(sysOption, Owner(), !sysOption.PasswordConfigured());
    return form.exec() == QDialog::Accepted;
}

} // namespace doorlock

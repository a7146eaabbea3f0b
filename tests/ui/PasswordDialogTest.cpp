// The administrator password prompt and the change dialog as windows.
#include "ui/ChangePasswordFormUnit.h"
#include "ui/CheckPasswordFormUnit.h"
#include "tests/support/ModalAnswer.h"
#include "tests/support/RowName.h"
#include "tests/support/WindowTestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <limits>

namespace doorlock {

namespace {

QString Text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Expects a shown dialog whose field is still empty; the position is relative to the dialog.
void ExpectMaskedField(QLineEdit* field, const QRect& place)
{
    EXPECT_EQ(field->geometry(), place) << field->objectName().toStdString();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    // The field itself is passed along because a style may answer differently for each widget.
    // Many styles mask with a bullet, so the asterisk has to be set on purpose.
    EXPECT_EQ(field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field), '*');
    // QLineEdit stops at 32767 characters by default, so the dialog has to raise the limit
    // explicitly.
    EXPECT_EQ(field->maxLength(), std::numeric_limits<int>::max()) << "no limit on what may be typed";
    EXPECT_TRUE(field->text().isEmpty());
}

void ExpectButton(QPushButton* button, const char* caption, const QRect& place)
{
    EXPECT_EQ(button->text(), Text(caption));
    EXPECT_EQ(button->geometry(), place) << caption;
}

// Nothing a dialog shows lies outside it or on top of another control.
void ExpectNoOverlap(const QDialog& dialog)
{
    // Direct children only: the inner parts of a control lie inside it and would be reported as
    // overlaps.
    const QList<QWidget*> controls = dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* a : controls) {
        EXPECT_TRUE(dialog.rect().contains(a->geometry())) << a->objectName().toStdString();
        for (QWidget* b : controls) {
            if (a == b)
                continue;
            // QRect::intersects needs at least one common pixel, so controls that merely touch
            // pass.
            EXPECT_FALSE(a->geometry().intersects(b->geometry()))
                << a->objectName().toStdString() << " / " << b->objectName().toStdString();
        }
    }
}

// The control that Tab moves to from a control.
QWidget* NextTabStop(QWidget* from)
{
    // The focus chain is a ring that also contains labels and other widgets which Tab skips, so
    // those without the Tab policy are passed over. If no other stop exists, the walk ends where
    // it began and returns the starting widget.
    QWidget* next = from->nextInFocusChain();
    while (next != from && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    return next;
}

using PasswordDialogTest = WindowTest;

TEST_F(PasswordDialogTest, PromptLayout)
{
    TCheckPasswordForm prompt(*Server().SysOption);
    // Shown without exec(), so the test keeps control and can inspect the layout directly.
    prompt.show();
    EXPECT_EQ(prompt.windowTitle(), Text("请输入管理员密码"));
    EXPECT_EQ(prompt.size(), QSize(306, 140));
    EXPECT_EQ(prompt.minimumSize(), prompt.maximumSize());
    EXPECT_EQ(prompt.font().pointSize(), 9);
    EXPECT_EQ(prompt.Image1->geometry(), QRect(28, 28, 32, 32));
    EXPECT_FALSE(prompt.Image1->pixmap().isNull());
    EXPECT_EQ(prompt.Label1->text(), Text("密码："));
    EXPECT_EQ(prompt.Label1->pos(), QPoint(88, 40));
    ExpectMaskedField(prompt.edtPswd, QRect(128, 36, 153, 20));
    ExpectButton(prompt.btnOK, "确定", QRect(120, 96, 73, 23));
    // The button ends at 208 + 73 = 281, in line with the right edge of the field at 128 + 153.
    ExpectButton(prompt.btnCancel, "取消", QRect(208, 96, 73, 23));
    EXPECT_TRUE(prompt.btnOK->isDefault());
    EXPECT_EQ(NextTabStop(prompt.edtPswd), prompt.btnOK);
    EXPECT_EQ(NextTabStop(prompt.btnOK), prompt.btnCancel);
    // From the last button Tab returns to the field, which closes the ring.
    EXPECT_EQ(NextTabStop(prompt.btnCancel), prompt.edtPswd);
    EXPECT_EQ(prompt.focusWidget(), prompt.edtPswd);
    // The confirmation field exists only when a first password is being set. Code that handles
    // both forms of the prompt has to test this pointer for null.
    EXPECT_EQ(prompt.edtConfirmPswd, nullptr);
    ExpectNoOverlap(prompt);
}

TEST_F(PasswordDialogTest, ChangeDialogLayout)
{
    TChangePasswordForm dialog(*Server().SysOption);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), Text("更改管理员密码"));
    EXPECT_EQ(dialog.size(), QSize(346, 163));
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_EQ(dialog.font().pointSize(), 9);
    EXPECT_EQ(dialog.Image1->geometry(), QRect(28, 24, 48, 48));
    EXPECT_FALSE(dialog.Image1->pixmap().isNull());
    EXPECT_EQ(dialog.Label1->text(), Text("新密码："));
    EXPECT_EQ(dialog.Label1->pos(), QPoint(124, 32));
    EXPECT_EQ(dialog.Label2->text(), Text("新密码确认："));
    EXPECT_EQ(dialog.Label2->pos(), QPoint(100, 68));
    ExpectMaskedField(dialog.edtPswd, QRect(176, 28, 137, 20));
    ExpectMaskedField(dialog.edtConfirmPswd, QRect(176, 64, 137, 20));
    ExpectButton(dialog.btnOK, "确定", QRect(154, 116, 73, 23));
    ExpectButton(dialog.btnCancel, "取消", QRect(242, 116, 73, 23));
    EXPECT_TRUE(dialog.btnOK->isDefault());
    // The tab order follows the order of entry: new password, confirmation, OK, Cancel.
    EXPECT_EQ(NextTabStop(dialog.edtPswd), dialog.edtConfirmPswd);
    EXPECT_EQ(NextTabStop(dialog.edtConfirmPswd), dialog.btnOK);
    EXPECT_EQ(NextTabStop(dialog.btnOK), dialog.btnCancel);
    EXPECT_EQ(NextTabStop(dialog.btnCancel), dialog.edtPswd);
    EXPECT_EQ(dialog.focusWidget(), dialog.edtPswd);
    ExpectNoOverlap(dialog);
}

// How the operator ends the prompt, and what CheckAdminPassword then returns.
struct PromptCase {
    const char* name;
    const char* typed;
    // Ends the prompt after the text has been entered; it must close it in every row, or
    // CheckAdminPassword would not return.
    std::function<void(TCheckPasswordForm&)> finish;
    bool result;
};
inline void PrintTo(const PromptCase& c, std::ostream* os)
{
    *os << c.name;
}

class PromptTest : public WindowTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptTest, ReturnsTrueOnlyForTheRightPassword)
{
    auto watch = TModalAnswer::When<TCheckPasswordForm>([](TCheckPasswordForm& prompt) {
        // The right password is in the field in the cancelling rows too, so their false result
        // comes from the way the prompt was ended and not from the text.
        prompt.edtPswd->setText(Text(GetParam().typed));
        GetParam().finish(prompt);
    });
    EXPECT_EQ(CheckAdminPassword(*Server().SysOption), GetParam().result);
    EXPECT_TRUE(Messages.empty());
}

// Return and the OK button count as acceptance; Cancel, Escape and the close box count as refusal.
// The row with blanks shows that tabs and spaces around the password are ignored.
INSTANTIATE_TEST_SUITE_P(
    Endings, PromptTest,
    ::testing::Values(PromptCase{"OkButton", "secret", [](TCheckPasswordForm& p) { p.btnOK->click(); }, true},
                      PromptCase{"EnterKey", "secret",
                                 [](TCheckPasswordForm& p) { QTest::keyClick(p.edtPswd, Qt::Key_Return); }, true},
                      PromptCase{"BlanksAround", "\t secret  ", [](TCheckPasswordForm& p) { p.btnOK->click(); }, true},
                      PromptCase{"CancelButton", "secret", [](TCheckPasswordForm& p) { p.btnCancel->click(); }, false},
                      PromptCase{"EscapeKey", "secret",
                                 [](TCheckPasswordForm& p) { QTest::keyClick(p.edtPswd, Qt::Key_Escape); }, false},
                      PromptCase{"CloseBox", "secret", [](TCheckPasswordForm& p) { p.close(); }, false}),
    RowName);

TEST_F(PasswordDialogTest, WrongPasswordThenCancelReturnsFalse)
{
    auto watch = TModalAnswer::When<TCheckPasswordForm>([](TCheckPasswordForm& prompt) {
        // Only the case differs from the right password, and Return must run the same check as the
        // button.
        prompt.edtPswd->setText("SECRET");
        QTest::keyClick(prompt.edtPswd, Qt::Key_Return);
        EXPECT_TRUE(prompt.isVisible());
        EXPECT_EQ(prompt.edtPswd->text(), "SECRET");
        prompt.btnCancel->click();
    });
    EXPECT_FALSE(CheckAdminPassword(*Server().SysOption));
    // The wrong attempt produced the only message; cancelling afterwards is silent.
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, Gbk("密码错误 ！"));
    EXPECT_EQ(Messages[0].Caption, Gbk("提示"));
    EXPECT_EQ(Messages[0].Icon, TMessageIcon::Error);
}

TEST_F(PasswordDialogTest, DifferentNewPasswordsKeepTheDialogOpen)
{
    // Taken before the dialog opens, so that the comparison at the end covers every byte of the
    // settings file and not just the password entry.
    const std::string fileBefore = ReadFileBytes(Dir.File("Option.ini"));
    auto watch = TModalAnswer::When<TChangePasswordForm>([](TChangePasswordForm& dialog) {
        dialog.edtPswd->setText("one");
        dialog.edtConfirmPswd->setText("One");
        // Puts the focus on the second field first, so the later check can show that the mismatch
        // leaves it there. A click() made by code does not move the focus itself.
        dialog.edtConfirmPswd->setFocus();
        dialog.btnOK->click();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.edtPswd->text(), "one");
        EXPECT_EQ(dialog.edtConfirmPswd->text(), "One");
        EXPECT_EQ(dialog.focusWidget(), dialog.edtConfirmPswd);
        dialog.btnCancel->click();
    });
    ShowChangePasswordDialog(*Server().SysOption);
    // Asserted first, because a dialog that never opened would also leave the password and the
    // file unchanged.
    ASSERT_TRUE(watch->Fired());
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, Gbk("您两次输入的密码不一致，请重新输入！"));
    EXPECT_EQ(Messages[0].Caption, Gbk("提示"));
    EXPECT_EQ(Messages[0].Icon, TMessageIcon::Error);
    EXPECT_TRUE(Server().SysOption->CheckPassword("secret"));
    EXPECT_EQ(ReadFileBytes(Dir.File("Option.ini")), fileBefore);
}

TEST_F(PasswordDialogTest, CancelChangesNothingAndShowsNothing)
{
    const std::string fileBefore = ReadFileBytes(Dir.File("Option.ini"));
    auto watch = TModalAnswer::When<TChangePasswordForm>([](TChangePasswordForm& dialog) {
        dialog.edtPswd->setText("new");
        dialog.edtConfirmPswd->setText("new");
        // Both entries match and could have been saved, so it is Escape alone that prevents the
        // change.
        QTest::keyClick(dialog.edtPswd, Qt::Key_Escape);
    });
    ShowChangePasswordDialog(*Server().SysOption);
    EXPECT_TRUE(Messages.empty());
    EXPECT_TRUE(Server().SysOption->CheckPassword("secret"));
    EXPECT_EQ(ReadFileBytes(Dir.File("Option.ini")), fileBefore);
}

TEST_F(PasswordDialogTest, EmptyNewPasswordsAreAcceptedAndThenAnEmptyEntryPasses)
{
    // Return is pressed with both fields still empty. Two empty entries count as equal, and the
    // change goes through with the usual success message.
    auto change = TModalAnswer::When<TChangePasswordForm>(
        [](TChangePasswordForm& dialog) { QTest::keyClick(dialog.edtConfirmPswd, Qt::Key_Return); });
    ShowChangePasswordDialog(*Server().SysOption);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, Gbk("管理员密码更改成功！"));
    EXPECT_EQ(Messages[0].Caption, Gbk("提示"));
    EXPECT_EQ(Messages[0].Icon, TMessageIcon::Information);

    auto prompt = TModalAnswer::When<TCheckPasswordForm>([](TCheckPasswordForm& p) {
        // Three blanks trim to nothing, so they match the empty password just set.
        p.edtPswd->setText("   ");
        p.btnOK->click();
    });
    EXPECT_TRUE(CheckAdminPassword(*Server().SysOption));
}

TEST_F(PasswordDialogTest, FailedSaveShowsTheErrorAndKeepsTheDialogOpen)
{
    // No main window runs in this test to set the title, and the error message takes its caption
    // from it.
    SetApplicationTitle(Gbk("TavoroInnvara门锁接口"));
    // Redirected after the settings have been loaded, so only the save fails: the directory
    // "missing" does not exist.
    Server().SysOption->FileName = Dir.File("missing") + "/Option.ini";
    bool stayedOpen = false;
    auto watch = TModalAnswer::When<TChangePasswordForm>([&stayedOpen](TChangePasswordForm& dialog) {
        dialog.edtPswd->setText("new");
        dialog.edtConfirmPswd->setText("new");
        dialog.btnOK->click();
        // Recorded before Cancel is pressed, since the dialog is closed in any case by the time
        // the call returns.
        stayedOpen = dialog.isVisible();
        dialog.btnCancel->click();
    });
    ShowChangePasswordDialog(*Server().SysOption);
    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(Messages.size(), 1u);
    // The file error's own text has no full stop; it is added where the message is shown.
    EXPECT_EQ(Messages[0].Text, "Unable to write to " + Server().SysOption->FileName + ".");
    EXPECT_EQ(Messages[0].Caption, Gbk("TavoroInnvara门锁接口"));
    EXPECT_EQ(Messages[0].Icon, TMessageIcon::Critical);
    EXPECT_TRUE(Server().SysOption->CheckPassword("new")) << "the new password is in force in memory";
}

TEST_F(PasswordDialogTest, WithoutAPasswordThePromptSetsTheInitialOne)
{
    // Puts the settings into the state of a first start, in which the prompt changes its title and
    // gains a notice and a confirmation field.
    UseSettingsWithoutPassword();
    auto watch = TModalAnswer::When<TCheckPasswordForm>([](TCheckPasswordForm& prompt) {
        EXPECT_EQ(prompt.windowTitle(), Text("设置管理员密码"));
        ASSERT_NE(prompt.lblNotice, nullptr);
        ASSERT_NE(prompt.edtConfirmPswd, nullptr);
        EXPECT_EQ(prompt.lblNotice->text(), Text("尚未设置管理员密码，\n请设置初始密码。"));
        EXPECT_EQ(NextTabStop(prompt.edtPswd), prompt.edtConfirmPswd);
        EXPECT_EQ(NextTabStop(prompt.edtConfirmPswd), prompt.btnOK);
        EXPECT_EQ(prompt.edtConfirmPswd->echoMode(), QLineEdit::Password);
        ExpectNoOverlap(prompt);

        prompt.edtPswd->setText("first");
        // Two letters are swapped, so the first OK must fail on the comparison and leave the
        // prompt open for a second try.
        prompt.edtConfirmPswd->setText("frist");
        prompt.btnOK->click();
        EXPECT_TRUE(prompt.isVisible());
        // The blanks are trimmed here as well, so this entry equals "first".
        prompt.edtConfirmPswd->setText(" first ");
        prompt.btnOK->click();
    });
    // Setting the initial password counts as passing the check, so the operator is not asked again
    // straight away.
    EXPECT_TRUE(CheckAdminPassword(*Server().SysOption));
    ASSERT_EQ(Messages.size(), 2u);
    // The messages arrive in the order of the attempts: first the mismatch, then the confirmation
    // of the stored password.
    EXPECT_EQ(Messages[0].Text, Gbk("您两次输入的密码不一致，请重新输入！"));
    EXPECT_EQ(Messages[0].Icon, TMessageIcon::Error);
    EXPECT_EQ(Messages[1].Text, Gbk("管理员密码设置成功！"));
    EXPECT_EQ(Messages[1].Caption, Gbk("提示"));
    EXPECT_EQ(Messages[1].Icon, TMessageIcon::Information);
    EXPECT_NE(ReadFileBytes(Dir.File("Option.ini")).find("Password=$argon2id$"), std::string::npos);

    // From now on the prompt asks for that password like any other.
    bool ordinary = false;
    auto next = TModalAnswer::When<TCheckPasswordForm>([&ordinary](TCheckPasswordForm& prompt) {
        // A null confirmation field shows that the prompt is back in its ordinary form, because a
        // password is now configured.
        ordinary = prompt.edtConfirmPswd == nullptr;
        prompt.edtPswd->setText("first");
        prompt.btnOK->click();
    });
    EXPECT_TRUE(CheckAdminPassword(*Server().SysOption));
    EXPECT_TRUE(ordinary);
}

TEST_F(PasswordDialogTest, CancellingTheInitialPasswordSetsNothing)
{
    UseSettingsWithoutPassword();
    auto watch = TModalAnswer::When<TCheckPasswordForm>([](TCheckPasswordForm& prompt) {
        prompt.edtPswd->setText("first");
        prompt.edtConfirmPswd->setText("first");
        // Both entries are filled in and equal, so nothing but the cancel button keeps them from
        // being stored.
        prompt.btnCancel->click();
    });
    EXPECT_FALSE(CheckAdminPassword(*Server().SysOption));
    EXPECT_TRUE(Messages.empty());
    EXPECT_FALSE(Server().SysOption->PasswordConfigured());
    // Searches for the bare key name, so that even an entry with an empty value would be found.
    EXPECT_EQ(ReadFileBytes(Dir.File("Option.ini")).find("Password"), std::string::npos);
}

} // namespace

} // namespace doorlock

// The main window: its controls, the close query, the guarded commands and the listener's
// start and stop.
#include "ui/AboutFormUnit.h"
#include "ui/ChangePasswordFormUnit.h"
#include "ui/CheckPasswordFormUnit.h"
#include "platform/CodePageUnit.h"
#include "tests/support/Gate.h"
#include "ui/MainFormUnit.h"
#include "tests/support/ModalAnswer.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/RowName.h"
#include "tests/support/WindowTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>

#include <chrono>
#include <thread>

namespace doorlock {

namespace {

// Decodes UTF-8 literals for comparison with widget texts. Recorded messages hold byte strings in
// the program's own code page, so those are compared with Gbk() instead.
QString Text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// The line carries no trailing line break; tests that expect a second line append "\n" and the
// stop text themselves.
std::string StartLine()
{
    return "门锁接口监听服务器已经启动...";
}

std::string MemoText(const TMainForm& form)
{
    return form.InfoMemo->toPlainText().toStdString();
}

// Answers the password prompt with a text.
std::unique_ptr<TModalAnswer> AnswerPrompt(const char* password, bool* shown = nullptr)
{
    // Only the pointer is captured, so the password must outlive the handler; callers pass
    // literals. The watch has to be armed before the command that opens the prompt, because that
    // command does not return until the prompt is answered. Callers keep the returned object in a
    // variable for the same stretch.
    return TModalAnswer::When<TCheckPasswordForm>([password, shown](TCheckPasswordForm& prompt) {
        if (shown)
            *shown = true;
        prompt.edtPswd->setText(password);
        prompt.btnOK->click();
    });
}

// Counterpart of AnswerPrompt for an operator who gives up. The flag lets a test tell a cancelled
// prompt from one that never appeared, since both leave the window open.
std::unique_ptr<TModalAnswer> CancelPrompt(bool* shown = nullptr)
{
    return TModalAnswer::When<TCheckPasswordForm>([shown](TCheckPasswordForm& prompt) {
        if (shown)
            *shown = true;
        prompt.btnCancel->click();
    });
}

// The window as the program runs it: application modal, so that it owns the dialogs.
void ShowModal(TMainForm& form)
{
    // Qt ignores a change of modality on a visible window, so this has to come before show().
    form.setModal(true);
    form.show();
}

using MainFormTest = WindowTest;

TEST_F(MainFormTest, StartsWithTheTitleAndTheStartLine)
{
    TMainForm form(Server());
    // The listener runs only from here on; a form without this call has no port to connect to.
    Serve(form);
    EXPECT_EQ(form.windowTitle(), Text("TavoroInnvara门锁接口"));
    EXPECT_EQ(ApplicationTitle(), Gbk("TavoroInnvara门锁接口"));
    EXPECT_EQ(MemoText(form), StartLine());
    EXPECT_FALSE(form.windowIcon().isNull());
    EXPECT_TRUE(Messages.empty());
    // Zero stands for a listener that is not running, as the test with the occupied port shows.
    EXPECT_GT(form.ListenerPort(), 0);
    EXPECT_TRUE(CanConnectLoopback(form.ListenerPort()));
}

TEST_F(MainFormTest, ControlsStandInTheirPlaces)
{
    TMainForm form(Server());
    form.show();
    EXPECT_EQ(form.ClientArea->size(), QSize(857, 446));
    // The menu bar's height depends on the style and font, so positions are checked relative to it
    // and not as fixed numbers. The client area below it keeps its 446 pixels whatever the menu
    // takes.
    EXPECT_EQ(form.ClientArea->y(), form.MainMenu->height());
    EXPECT_EQ(form.size(), QSize(857, form.MainMenu->height() + 446));
    EXPECT_EQ(form.font().pointSize(), 8);

    EXPECT_EQ(form.ToolBar->geometry(), QRect(0, 0, 857, 25));
    // The tool bar fills rows 0 to 24 and the text box starts at row 24, so they share one pixel
    // row. The box ends at 24 + 401 = 425, where the status bar begins, and 425 + 21 gives the
    // client area's 446.
    EXPECT_EQ(form.InfoMemo->geometry(), QRect(0, 24, 857, 401));
    EXPECT_EQ(form.StatusBar->geometry(), QRect(0, 425, 857, 21));

    EXPECT_FALSE(form.InfoMemo->isReadOnly());
    EXPECT_EQ(form.InfoMemo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(form.InfoMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form.InfoMemo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(form.StatusBar->currentMessage().isEmpty());
}

TEST_F(MainFormTest, ResizingMovesTheBarsButNotTheTextBox)
{
    TMainForm form(Server());
    form.show();
    form.resize(1000, form.height() + 100);
    // Lets pending resize and layout events run before the positions are read.
    QApplication::processEvents();
    EXPECT_EQ(form.ToolBar->geometry(), QRect(0, 0, 1000, 25));
    // The window grew by 100, so the client area is 446 + 100 = 546 high and the status bar's top
    // moves to 525. The text box below keeps its old rectangle, which leaves 100 free rows above
    // the status bar and 143 free columns to its right.
    EXPECT_EQ(form.StatusBar->geometry(), QRect(0, 546 - 21, 1000, 21));
    EXPECT_EQ(form.InfoMemo->geometry(), QRect(0, 24, 857, 401));
}

TEST_F(MainFormTest, MenusHoldTheActionsInOrderWithoutImages)
{
    TMainForm form(Server());
    EXPECT_EQ(form.FileMenu->title(), Text("文件(&F)"));
    EXPECT_EQ(form.ToolMenu->title(), Text("工具(&T)"));
    EXPECT_EQ(form.HelpMenu->title(), Text("帮助(&H)"));
    const QList<QAction*> menus = form.MainMenu->actions();
    // An ASSERT rather than an EXPECT, since a shorter list would make the indexing below run past
    // its end.
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->menu(), form.FileMenu);
    EXPECT_EQ(menus[1]->menu(), form.ToolMenu);
    EXPECT_EQ(menus[2]->menu(), form.HelpMenu);

    EXPECT_EQ(form.FileMenu->actions(), QList<QAction*>{form.ExitAction});
    const QList<QAction*> tools = form.ToolMenu->actions();
    ASSERT_EQ(tools.size(), 5);
    EXPECT_EQ(tools[0], form.OptionAction);
    EXPECT_EQ(tools[1], form.TestAction);
    EXPECT_EQ(tools[2], form.RecordsAction);
    // The separator occupies an index of its own, so the password command is entry 4 and not 3.
    EXPECT_TRUE(tools[3]->isSeparator());
    EXPECT_EQ(tools[4], form.ChangePasswordAction);
    EXPECT_EQ(form.HelpMenu->actions(), QList<QAction*>{form.AboutAction});

    // One row per action. The image flag tells whether the action has an icon at all; the icon is
    // switched off for menus in every row, so it shows only on the tool bar.
    struct Expected {
        QAction* action;
        const char* caption;
        bool image;
    };
    for (const Expected& e :
         {Expected{form.ExitAction, "退出(&X)", true}, Expected{form.OptionAction, "选项(&O)...", true},
          Expected{form.ChangePasswordAction, "更改管理员密码(&C)", true},
          Expected{form.AboutAction, "关于(&A)...", true}, Expected{form.TestAction, "测试(&T)", false},
          Expected{form.RecordsAction, "发卡记录(&R)", false}}) {
        EXPECT_EQ(e.action->text(), Text(e.caption));
        EXPECT_EQ(!e.action->icon().isNull(), e.image) << e.caption;
        EXPECT_FALSE(e.action->isIconVisibleInMenu()) << e.caption;
        EXPECT_TRUE(e.action->shortcut().isEmpty()) << e.caption;
    }
}

TEST_F(MainFormTest, ToolBarShowsFourImageButtonsAndTwoSeparators)
{
    TMainForm form(Server());
    form.show();
    const QList<QWidget*> expected{form.OptionButton, form.ChangePasswordButton, form.ToolButton1,
                                   form.HelpButton,   form.ToolButton2,          form.ExitButton};
    QList<QWidget*> shown;
    // Goes through the bar's own actions instead of its child widgets, so the order compared is
    // the order in which the bar lays them out. Comparing whole lists also catches an extra or
    // missing item.
    for (QAction* action : form.ToolBar->actions())
        shown.append(form.ToolBar->widgetForAction(action));
    EXPECT_EQ(shown, expected);
    for (int i = 1; i < expected.size(); ++i)
        EXPECT_GT(expected[i]->x(), expected[i - 1]->x()) << i;

    EXPECT_EQ(form.OptionButton->defaultAction(), form.OptionAction);
    EXPECT_EQ(form.ChangePasswordButton->defaultAction(), form.ChangePasswordAction);
    EXPECT_EQ(form.HelpButton->defaultAction(), form.AboutAction);
    EXPECT_EQ(form.ExitButton->defaultAction(), form.ExitAction);
    for (QToolButton* button : {form.OptionButton, form.ChangePasswordButton, form.HelpButton, form.ExitButton}) {
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
        EXPECT_TRUE(button->autoRaise());
        EXPECT_FALSE(button->icon().isNull());
        // QRect::bottom() is the last row inside the rectangle, so 24 is the lowest row of a bar
        // 25 pixels high.
        EXPECT_LE(button->geometry().bottom(), 24);
        // No tool tips, although each button knows its action's text.
        QHelpEvent tip(QEvent::ToolTip, QPoint(2, 2), button->mapToGlobal(QPoint(2, 2)));
        // Sending the help event directly skips the hover delay. By default a tool button would
        // take its tip from the action's text, so this fails if the suppression is lost.
        QApplication::sendEvent(button, &tip);
        EXPECT_FALSE(QToolTip::isVisible()) << QToolTip::text().toStdString();
    }
    EXPECT_EQ(form.ToolButton1->width(), 8);
    EXPECT_EQ(form.ToolButton2->width(), 8);
}

// The ways of asking the window to close.
struct CloseWay {
    // Names the case in the test output; CloseWay's other field does the work.
    const char* name;
    std::function<void(TMainForm&)> close;
};
// GoogleTest finds this overload through the argument's namespace, so it must stay in the same one
// as CloseWay. Without it a failure would print the raw bytes of the struct.
inline void PrintTo(const CloseWay& c, std::ostream* os)
{
    *os << c.name;
}

// WindowTest is already a test fixture, so the parameter comes in through WithParamInterface and
// not through TestWithParam, which would bring a second fixture base.
class CloseQueryTest : public WindowTest, public ::testing::WithParamInterface<CloseWay> {};

TEST_P(CloseQueryTest, CancelKeepsTheWindowOpenAndServing)
{
    TMainForm form(Server());
    Serve(form);
    ShowModal(form);
    bool asked = false;
    auto watch = CancelPrompt(&asked);
    GetParam().close(form);
    // Without this check a close request that was simply ignored would pass the remaining
    // expectations.
    EXPECT_TRUE(asked);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(CanConnectLoopback(form.ListenerPort()));
    // No stop line may have been added: a refused close leaves the listener untouched.
    EXPECT_EQ(MemoText(form), StartLine());
    EXPECT_TRUE(Messages.empty());
}

TEST_P(CloseQueryTest, RightPasswordClosesTheWindow)
{
    TMainForm form(Server());
    ShowModal(form);
    // The blanks around the password are deliberate; the prompt ignores them.
    auto watch = AnswerPrompt(" secret ");
    GetParam().close(form);
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(Messages.empty());
}

// Both tests above run for each row, which makes eight cases. Close box, menu action, tool button
// and a direct reject() must all go through the same query, so a new way of closing belongs here
// as a row.
INSTANTIATE_TEST_SUITE_P(Ways, CloseQueryTest,
                         ::testing::Values(CloseWay{"CloseBox", [](TMainForm& form) { form.close(); }},
                                           CloseWay{"ExitCommand", [](TMainForm& form) { form.ExitAction->trigger(); }},
                                           CloseWay{"ExitButton", [](TMainForm& form) { form.ExitButton->click(); }},
                                           CloseWay{"Reject", [](TMainForm& form) { form.reject(); }}),
                         RowName);

TEST_F(MainFormTest, EscapeDoesNotClose)
{
    TMainForm form(Server());
    ShowModal(form);
    // This watch must not fire, which goes with the false argument and the check on Fired() at the
    // end. The handler still rejects the prompt, so that a regression ends in a failure and not in
    // a test that hangs.
    auto watch = TModalAnswer::When<TCheckPasswordForm>([](TCheckPasswordForm& prompt) { prompt.reject(); }, false);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // The key goes to the text box, where the focus would normally be. A key the box does not use
    // travels up to the dialog, and a plain QDialog answers Escape with reject(), which here would
    // open the password prompt.
    QApplication::sendEvent(form.InfoMemo, &escape);
    QApplication::processEvents();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(watch->Fired());
}

TEST_F(MainFormTest, RunsModallyUntilTheRightPasswordThenStops)
{
    TMainForm form(Server());
    Serve(form);
    // Kept because the same port is tried again after the listener has stopped.
    const int port = form.ListenerPort();
    bool cancelled = false;
    bool accepted = false;
    // Declared outside the callback so that the watch lives until the end of the test.
    std::unique_ptr<TModalAnswer> accept;
    // The first close is cancelled, the second one passes.
    QTimer::singleShot(0, &form, [&] {
        {
            // The inner scope removes this watch before the next one is armed. Both wait for the
            // same dialog type, so they must not overlap.
            auto cancel = CancelPrompt(&cancelled);
            form.close();
        }
        EXPECT_TRUE(form.isVisible());
        accept = AnswerPrompt("secret", &accepted);
        form.ExitAction->trigger();
    });
    // Blocks until the window closes. The zero-delay timer fires inside this loop, which is why
    // both close attempts had to be scheduled beforehand.
    form.exec();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(CanConnectLoopback(port)) << "the listener stops with the window's destruction, not its closing";

    // Called by hand because the text box could no longer be read once the form is gone. It stops
    // the listener and then adds the stop line.
    form.FormDestroy();
    EXPECT_EQ(MemoText(form), StartLine() + "\n接口监听服务器已经停止。");
    EXPECT_FALSE(CanConnectLoopback(port));
    EXPECT_FALSE(form.StopTimedOut());
    EXPECT_TRUE(Messages.empty());
}

TEST_F(MainFormTest, WrongPasswordAtCloseKeepsThePromptOpen)
{
    TMainForm form(Server());
    ShowModal(form);
    int attempts = 0;
    auto watch = TModalAnswer::When<TCheckPasswordForm>([&](TCheckPasswordForm& prompt) {
        // The first entry differs from the right password only in case, so it proves that the
        // comparison is case-sensitive.
        for (const char* wrong : {"Secret", "wrong"}) {
            ++attempts;
            prompt.edtPswd->setText(wrong);
            prompt.btnOK->click();
            // The prompt must still be the active modal window after the error, with the typed
            // text kept and the focus back in the field.
            EXPECT_EQ(QApplication::activeModalWidget(), &prompt);
            EXPECT_TRUE(prompt.isVisible());
            EXPECT_EQ(prompt.edtPswd->text(), Text(wrong));
            EXPECT_EQ(prompt.focusWidget(), prompt.edtPswd);
        }
        prompt.edtPswd->setText("secret");
        prompt.btnOK->click();
    });
    form.close();
    EXPECT_EQ(attempts, 2);
    EXPECT_FALSE(form.isVisible());
    // One message for each wrong attempt; the right password that follows adds none.
    ASSERT_EQ(Messages.size(), 2u);
    for (const TMessageRecord& message : Messages) {
        EXPECT_EQ(message.Text, Gbk("密码错误 ！"));
        EXPECT_EQ(message.Caption, Gbk("提示"));
        EXPECT_EQ(message.Icon, TMessageIcon::Error);
    }
}

TEST_F(MainFormTest, CloseWithoutQueryAsksNothing)
{
    TMainForm form(Server());
    ShowModal(form);
    auto watch = TModalAnswer::When<TCheckPasswordForm>([](TCheckPasswordForm& prompt) { prompt.reject(); }, false);
    form.CloseWithoutQuery();
    EXPECT_FALSE(form.isVisible());
    // Gives a prompt that was merely queued the chance to appear before the watch is checked.
    QApplication::processEvents();
    EXPECT_FALSE(watch->Fired());
}

TEST_F(MainFormTest, OptionsAskForThePasswordEvenWithoutADriver)
{
    TMainForm form(Server());
    ShowModal(form);
    bool asked = false;
    // No driver is installed in this test, so the prompt has to come before the command looks for
    // one. Afterwards the missing driver passes without a message.
    auto watch = AnswerPrompt("secret", &asked);
    form.OptionAction->trigger();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(Messages.empty());
    EXPECT_TRUE(form.isVisible());
}

TEST_F(MainFormTest, OptionsShowTheDriversDialogAfterTheRightPasswordOnly)
{
    TRecordingDoorlock& driver = RecordingDriver();
    TMainForm form(Server());
    ShowModal(form);
    driver.Calls.clear(); // the server opened the port at its start
    {
        // Scoped so that the cancelling watch is gone before the accepting one is armed.
        auto watch = CancelPrompt();
        form.OptionAction->trigger();
    }
    EXPECT_TRUE(driver.Calls.empty());
    {
        auto watch = AnswerPrompt("secret");
        // The second attempt uses the tool button, which shares the menu's action and must
        // therefore meet the same password check.
        form.OptionButton->click();
    }
    // Exactly one entry: the cancelled attempt left no call and the accepted one made a single
    // call.
    EXPECT_EQ(driver.Calls, std::vector<std::string>{"ShowOptions"});
}

// Shared by the tests below, so each sets it back to zero before it triggers the command;
// otherwise the result would depend on the order in which they run.
int testDialogsShown = 0;
void CountTestDialog()
{
    ++testDialogsShown;
}

TEST_F(MainFormTest, TestCommandAsksNoPassword)
{
    // Needed although the driver itself is not inspected: without one the command stops before it
    // reaches ShowTestDialog.
    RecordingDriver();
    TMainForm form(Server());
    ShowModal(form);
    // Replaces the real test dialog by a counter, so nothing modal opens and the call can be
    // observed.
    form.ShowTestDialog = &CountTestDialog;
    testDialogsShown = 0;
    auto watch = TModalAnswer::When<TCheckPasswordForm>([](TCheckPasswordForm& prompt) { prompt.reject(); }, false);

    form.TestAction->trigger();
    EXPECT_EQ(testDialogsShown, 1);
    QApplication::processEvents();
    EXPECT_FALSE(watch->Fired());
}

TEST_F(MainFormTest, TestCommandDoesNothingWithoutADriver)
{
    TMainForm form(Server());
    ShowModal(form);
    form.ShowTestDialog = &CountTestDialog;
    testDialogsShown = 0;
    form.TestAction->trigger();
    EXPECT_EQ(testDialogsShown, 0);
}

TEST_F(MainFormTest, ChangePasswordCommandAsksThenStoresTheNewPassword)
{
    TMainForm form(Server());
    ShowModal(form);
    auto prompt = AnswerPrompt("secret");
    // Both watches are armed before the click, because the change dialog opens within the same
    // call, right after the prompt accepts the password.
    auto change = TModalAnswer::When<TChangePasswordForm>([&form](TChangePasswordForm& dialog) {
        EXPECT_EQ(dialog.parentWidget(), &form);
        // The two entries differ as typed but both trim to "fresh", so they count as equal and the
        // trimmed form is what gets stored.
        dialog.edtPswd->setText(" fresh");
        dialog.edtConfirmPswd->setText("fresh\t");
        dialog.btnOK->click();
    });
    form.ChangePasswordButton->click();
    ASSERT_TRUE(change->Fired());
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, Gbk("管理员密码更改成功！"));
    EXPECT_EQ(Messages[0].Icon, TMessageIcon::Information);
    EXPECT_TRUE(Server().SysOption->CheckPassword("fresh"));
    EXPECT_FALSE(Server().SysOption->CheckPassword("secret"));
    // The file receives an Argon2id hash in its encoded form, never the typed password, and it is
    // written as part of the command.
    EXPECT_NE(ReadFileBytes(Dir.File("Option.ini")).find("Password=$argon2id$"), std::string::npos);
}

TEST_F(MainFormTest, ChangePasswordCommandCancelledAtThePromptOpensNothing)
{
    TMainForm form(Server());
    ShowModal(form);
    auto prompt = CancelPrompt();
    auto change = TModalAnswer::When<TChangePasswordForm>([](TChangePasswordForm& dialog) { dialog.reject(); }, false);
    form.ChangePasswordAction->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(change->Fired());
    // The old password must still be valid after the command was abandoned.
    EXPECT_TRUE(Server().SysOption->CheckPassword("secret"));
}

TEST_F(MainFormTest, PasswordDialogsAreOwnedByTheWindow)
{
    TMainForm form(Server());
    ShowModal(form);
    QWidget* owner = nullptr;
    auto watch = TModalAnswer::When<TCheckPasswordForm>([&owner](TCheckPasswordForm& prompt) {
        // Read inside the handler because the prompt no longer exists once close() returns; only
        // the pointer to its owner is kept.
        owner = prompt.parentWidget();
        prompt.reject();
    });
    form.close();
    EXPECT_EQ(owner, &form);
}

TEST_F(MainFormTest, AboutCommandShowsTheAboutDialog)
{
    TMainForm form(Server());
    ShowModal(form);
    auto watch = TModalAnswer::When<TAboutForm>([](TAboutForm& about) {
        // Unlike the password dialogs, the about dialog has no owner window.
        EXPECT_EQ(about.parentWidget(), nullptr);
        EXPECT_EQ(about.windowTitle(), Text("关于 TavoroInnvara门锁接口"));
        EXPECT_EQ(about.lblAppTitle->text(), Text("TavoroInnvara门锁接口"));
        EXPECT_EQ(about.lblVersion->text(), Text("版本 1.0.0.0"));
        EXPECT_EQ(about.lblCopyright->text(), ToQString(AboutCopyright()));
        EXPECT_EQ(about.lblCompany->text(), ToQString(AboutCompany()));
        // The comparison with AboutCopyright() would also hold if both sides were empty, so the
        // text is checked for content separately. The company line gets the same treatment.
        EXPECT_FALSE(about.lblCopyright->text().isEmpty());
        EXPECT_FALSE(about.lblCompany->text().isEmpty());
        EXPECT_FALSE(about.mmo->isEnabled());
        EXPECT_TRUE(about.mmo->toPlainText().isEmpty());
        EXPECT_EQ(about.mmo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        about.btnOK->click();
    });
    form.HelpButton->click();
    EXPECT_TRUE(watch->Fired());
    EXPECT_TRUE(Messages.empty());
}

TEST_F(MainFormTest, AboutDialogLayout)
{
    TAboutForm about;
    EXPECT_EQ(about.size(), QSize(413, 262));
    // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    EXPECT_EQ(about.font().pointSize(), 9);
    // The picture ends at 12 + 238 = 250, which leaves the same 12 pixels below it as above in a
    // dialog 262 high.
    EXPECT_EQ(about.Image1->geometry(), QRect(12, 12, 132, 238));
    EXPECT_FALSE(about.Image1->pixmap().isNull());
    EXPECT_EQ(about.lblAppTitle->pos(), QPoint(156, 16));
    EXPECT_EQ(about.lblVersion->pos(), QPoint(156, 35));
    EXPECT_EQ(about.lblCopyright->pos(), QPoint(156, 53));
    EXPECT_EQ(about.lblCompany->pos(), QPoint(156, 72));
    EXPECT_EQ(about.mmo->geometry(), QRect(156, 96, 245, 125));
    EXPECT_EQ(about.btnOK->geometry(), QRect(330, 230, 73, 23));
    EXPECT_EQ(about.btnOK->text(), Text("确定(&O)"));
    // Each label shows its whole text.
    for (QLabel* label : {about.lblAppTitle, about.lblVersion, about.lblCopyright, about.lblCompany})
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->objectName().toStdString();
}

TEST_F(MainFormTest, PortInUseIsReportedAndTheWindowStillOpens)
{
    TBlockingSocket blocker;
    // The port is taken before the form exists and then set as the configured one, so the
    // listener's bind is bound to fail.
    Server().SysOption->DoorlockPortNo = blocker.Port();
    TMainForm form(Server());
    Serve(form);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, "Could not bind socket. Address and port are already in use.");
    EXPECT_EQ(Messages[0].Caption, Gbk("TavoroInnvara门锁接口"));
    EXPECT_EQ(Messages[0].Icon, TMessageIcon::Critical);
    // The start line appears even though no listener is running; the failure is visible only in
    // the message and in the port number 0.
    EXPECT_EQ(MemoText(form), StartLine());
    EXPECT_EQ(form.windowTitle(), Text("TavoroInnvara门锁接口"));
    EXPECT_EQ(form.ListenerPort(), 0);

    form.FormDestroy();
    // Stopping a listener that never started raises no second message, and the stop line is still
    // written.
    EXPECT_EQ(Messages.size(), 1u);
    EXPECT_EQ(MemoText(form), StartLine() + "\n接口监听服务器已经停止。");
}

TEST_F(MainFormTest, RequestsReachTheDoorlockHandler)
{
    TRecordingDoorlock& driver = RecordingDriver();
    driver.ReadCardNo = 202403051420101;
    TMainForm form(Server());
    Serve(form);
    const std::string reply = ExchangeLoopback(form.ListenerPort(), "<Request type=\"ReadCard\"/>");
    // The reply ends with a NUL byte. It is appended as a separate character because a string
    // built from a literal stops before its terminator. The request carries no ID, so the
    // RequestID element comes back empty.
    EXPECT_EQ(reply, std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
                                 "读卡成功</ResultMessage><CardNo>202403051420101</CardNo></DoorResponse>") +
                         '\0');
    EXPECT_EQ(MemoText(form), StartLine()) << "request handling never writes to the window";
    EXPECT_TRUE(form.StatusBar->currentMessage().isEmpty());
}

// The tool bar's line follows the status model, on the window's thread.
TEST_F(MainFormTest, StatusLabelShowsTheServersStatus)
{
    TMainForm form(Server());
    form.show();
    // Before Serve() the label reports that nothing is listening; afterwards the port number takes
    // that place.
    EXPECT_EQ(form.ServerStatusLabel->text(), Text("未监听 · 发卡器 1 空闲 · 暂存 0"));
    Serve(form);
    // The label changes on the window's thread, so the events have to be processed before the new
    // text can be read.
    QApplication::processEvents();
    EXPECT_EQ(form.ServerStatusLabel->text(),
              Text("端口 %1 · 发卡器 1 空闲 · 暂存 0").arg(QString::number(form.ListenerPort())));
    EXPECT_GT(form.ServerStatusLabel->x(), form.ExitButton->geometry().right());
    // The label is a child of the tool bar without being one of its actions, which is why the list
    // of tool bar widgets checked earlier does not contain it.
    EXPECT_EQ(form.ServerStatusLabel->parentWidget(), form.ToolBar);
    EXPECT_TRUE(form.StatusBar->currentMessage().isEmpty());
}

TEST_F(MainFormTest, StopThatTimesOutIsReportedAndLeavesOutTheStopLine)
{
    TGate gate;
    TRecordingDoorlock& driver = RecordingDriver();
    // Holds the card read inside the driver until the gate opens, so that the stop below meets a
    // request that cannot finish.
    driver.DuringRead = [&gate] { gate.Pass(); };
    TMainForm form(Server());
    Serve(form);
    // The exchange waits for a reply that the gate holds back, so it needs a thread of its own.
    // The port is copied into the lambda, which keeps that thread away from the form.
    std::thread client([port = form.ListenerPort()] { ExchangeLoopback(port, "<Request type=\"ReadCard\"/>"); });
    // The stop must not begin before the request has reached the driver; otherwise there might be
    // nothing to time out on.
    EXPECT_TRUE(gate.WaitForArrival());

    form.FormDestroy();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, "Terminate Thread Timeout.");
    EXPECT_EQ(Messages[0].Caption, Gbk("TavoroInnvara门锁接口"));
    EXPECT_EQ(Messages[0].Icon, TMessageIcon::Critical);
    EXPECT_TRUE(form.StopTimedOut());
    EXPECT_EQ(MemoText(form), StartLine());

    // Has to come before join(): the client ends only when its reply arrives, and the reply waits
    // for the gate.
    gate.Open();
    client.join();
    // Waits up to 1000 × 10 ms, about ten seconds, for the connection to finish. It uses the gate
    // and the form, so it must be over before these locals are destroyed.
    for (int i = 0; i < 1000 && form.RunningConnections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(form.RunningConnections(), 0);
}

} // namespace

} // namespace doorlock

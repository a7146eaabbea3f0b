#pragma once
// The main window: open for the whole run and shown modally as the program's one loop. It
// carries the door-lock listener, shows its start and stop lines, and gives the operator the
// five commands; closing it, the lock options and the password change ask for the
// administrator password first.
#include "ui/ProgramTitleUnit.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <string>

class QAction;
class QFrame;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QStatusBar;
class QToolBar;
class QToolButton;

namespace doorlock {
class TDoorlockServer;

class TMainForm : public QDialog {
    Q_OBJECT
public:
    // Runs FormCreate: the title, then StartServer: the server's listener on SysOption's
    // DoorlockPortNo. A listener that cannot start is reported in the general error box and
    // the window opens all the same. The server outlives the window.
    explicit TMainForm(TDoorlockServer& server, QWidget* parent = nullptr);
    // Runs FormDestroy unless it has already run.
    ~TMainForm() override;

    // Closes without the close query (termination signals).
    void CloseWithoutQuery();
    // FormDestroy: stops the server's listener once (card work not yet begun is refused from
    // then on), errors shown in the general error box. The destructor runs it; calling it
    // earlier lets the caller read StopTimedOut before the window is gone.
    void FormDestroy();
    // The listener's bound port while it is active, else 0.
    int ListenerPort() const;
    // True when the stop of the listener gave up waiting for connection threads.
    bool StopTimedOut() const { return stopTimedOut; }
    // Connection threads still running, after a timed-out stop for instance.
    int RunningConnections() const;

    QMenuBar* MainMenu;
    QMenu* FileMenu;
    QMenu* ToolMenu;
    QMenu* HelpMenu;
    QToolBar* ToolBar;
    QToolButton* OptionButton;
    QToolButton* ChangePasswordButton;
    QFrame* ToolButton1;
    QToolButton* HelpButton;
    QFrame* ToolButton2;
    QToolButton* ExitButton;
    QPlainTextEdit* InfoMemo;
    QStatusBar* StatusBar;
    // The area below the menu bar, 857 x 446 at creation.
    QWidget* ClientArea;

    QAction* ExitAction;
    QAction* OptionAction;
    QAction* ChangePasswordAction;
    QAction* AboutAction;
    QAction* TestAction;
    QAction* RecordsAction;
    // The card records window while it is open.
    QPointer<QWidget> RecordsWindow;
    // The test command's dialog: the door-lock test dialog on the server's card desk unless a
    // test puts something else here; the command runs it only when the server has a driver.
    std::function<void()> ShowTestDialog;

    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    bool FormCloseQuery();
    void StartServer();
    void StopServer();

    void ExitActionExecute();
    void OptionActionExecute();
    void ChangePasswordActionExecute();
    void AboutActionExecute();
    void TestActionExecute();
    void RecordsActionExecute();

    QAction* NewAction(const char* name, const std::string& caption, const char* image);
    QToolButton* ButtonFor(QAction* action, const char* name);
    QFrame* NewToolSeparator(const char* name);

    TDoorlockServer& Server;
    bool closeWithoutQuery = false;
    bool destroyed = false;
    bool stopTimedOut = false;
};

} // namespace doorlock

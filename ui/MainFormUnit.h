#pragma once
// The main window: open for the whole run and shown modally as the program's one loop. It
// watches the server's run (server/ServerRunUnit): shows the start and stop lines and the
// server's status, asks the run to stop, and gives the operator the five commands; closing it,
// the lock options and the password change ask for the administrator password first.
#include "server/ServerRunUnit.h"
#include "ui/ProgramTitleUnit.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <string>

class QAction;
class QFrame;
class QLabel;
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
    // Runs FormCreate: the title and the start line. The server is started by its run, with
    // the window's hooks (RunHooks). The server outlives the window.
    explicit TMainForm(TDoorlockServer& server, QWidget* parent = nullptr);
    // Runs FormDestroy unless it has already run.
    ~TMainForm() override;

    // Closes without the close query (termination signals).
    void CloseWithoutQuery();
    // The run's hooks with the window's parts added to those given: a listener that cannot
    // start is reported in the general error box and the window opens all the same; the stop
    // shows the stop line, or its error in the general error box.
    TServerRunHooks RunHooks(TServerRunHooks hooks);
    // The run FormDestroy asks to stop (null: none); it outlives the window or is taken back.
    void WatchRun(TServerRun* run) { watchedRun = run; }
    // FormDestroy: asks the watched run to stop, once (card work not yet begun is refused from
    // then on). The destructor runs it; calling it earlier lets the caller read StopTimedOut
    // before the window is gone.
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
    // The server's status in one line, in the tool bar right of its buttons.
    QLabel* ServerStatusLabel;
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
    void ListenerFailed(const std::string& error);
    void ServerStopped(const std::string& error);
    void ShowServerStatus();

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
    TServerRun* watchedRun = nullptr;
    int statusSubscription = 0;
};

} // namespace doorlock

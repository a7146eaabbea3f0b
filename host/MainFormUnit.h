#pragma once
// The main window: open for the whole run and shown modally as the program's one loop. It
// carries the door-lock listener, shows its start and stop lines, and gives the operator the
// five commands; closing it, the lock options and the password change ask for the
// administrator password first.
#include <QDialog>
#include <QPointer>

#include <memory>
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
class TTcpListener;

class TMainForm : public QDialog {
    Q_OBJECT
public:
    // Runs FormCreate: the title, then StartServer on SysOption's DoorlockPortNo. A listener
    // that cannot start is reported in the general error box and the window opens all the same.
    explicit TMainForm(QWidget* parent = nullptr);
    // Runs FormDestroy unless it has already run.
    ~TMainForm() override;

    // Closes without the close query (termination signals).
    void CloseWithoutQuery();
    // FormDestroy: stops the listener once, errors shown in the general error box. The
    // destructor runs it; calling it earlier lets the caller read StopTimedOut before the
    // window is gone.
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

    std::unique_ptr<TTcpListener> TCPServer;
    bool closeWithoutQuery = false;
    bool destroyed = false;
    bool stopTimedOut = false;
};

// The program title of the door-lock interface, CP936.
std::string ProgramTitle();

// The process-wide main window, set by RunInterfaceHost while the window exists.
extern TMainForm* MainForm;

// The test command's dialog, set by the program entry; the window runs the command only
// when both this and Doorlock are set.
extern void (*ShowDoorlockTestDialogHook)();

} // namespace doorlock

#include "ui/MainFormUnit.h"

#include "ui/AboutFormUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "ui/ChangePasswordFormUnit.h"
#include "ui/CheckPasswordFormUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/ExceptionsUnit.h"
#include "ui/DoorlockTestFormUnit.h"
#include "server/DoorlockServerUnit.h"
#include "ui/RecordsFormUnit.h"
#include "ui/logic/ServerStatusLineUnit.h"
#include "config/SysOptionUnit.h"
#include "ui/UiSupportUnit.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace doorlock {

namespace {

// The client area below the menu bar, and the places of its controls in it.
constexpr int ClientWidth = 857;
constexpr int ClientHeight = 446;
constexpr int ToolBarHeight = 25;
constexpr int StatusBarHeight = 21;
const QRect InfoMemoPlace(0, 24, 857, 401);
// The status line's left edge in the tool bar, past the buttons and separators.
constexpr int StatusLabelLeft = 4 * 23 + 2 * 8 + 12;

QIcon ProgramIcon()
{
    QIcon icon;
    for (const char* file : {":/images/program-16.png", ":/images/program-32.png", ":/images/program-48.png"})
        icon.addFile(file);
    return icon;
}

} // namespace

TMainForm::TMainForm(TDoorlockServer& server, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                          Qt::WindowCloseButtonHint),
      Server(server)
{
    setObjectName("MainForm");
    QFont formFont = QApplication::font();
    formFont.setPointSize(8);
    setFont(formFont);
    setWindowIcon(ProgramIcon());
    QApplication::setWindowIcon(windowIcon());

    ExitAction = NewAction("ExitAction", Translated("TMainForm", "退出(&X)"), ":/images/exit.png");
    OptionAction = NewAction("OptionAction", Translated("TMainForm", "选项(&O)..."), ":/images/options.png");
    ChangePasswordAction = NewAction("ChangePasswordAction", Translated("TMainForm", "更改管理员密码(&C)"),
                                     ":/images/change-password.png");
    AboutAction = NewAction("AboutAction", Translated("TMainForm", "关于(&A)..."), ":/images/about.png");
    TestAction = NewAction("TestAction", Translated("TMainForm", "测试(&T)"), nullptr);
    RecordsAction = NewAction("RecordsAction", Translated("TMainForm", "发卡记录(&R)"), nullptr);
    connect(ExitAction, &QAction::triggered, this, [this] { RunGuarded([this] { ExitActionExecute(); }); });
    connect(OptionAction, &QAction::triggered, this, [this] { RunGuarded([this] { OptionActionExecute(); }); });
    connect(ChangePasswordAction, &QAction::triggered, this,
            [this] { RunGuarded([this] { ChangePasswordActionExecute(); }); });
    connect(AboutAction, &QAction::triggered, this, [this] { RunGuarded([this] { AboutActionExecute(); }); });
    connect(TestAction, &QAction::triggered, this, [this] { RunGuarded([this] { TestActionExecute(); }); });
    connect(RecordsAction, &QAction::triggered, this, [this] { RunGuarded([this] { RecordsActionExecute(); }); });

    // The menu bar is drawn in the system's menu font, as menus are, not the form's 8 points.
    MainMenu = new QMenuBar(this);
    MainMenu->setObjectName("MainMenu");
    MainMenu->setFont(QApplication::font("QMenuBar"));
    FileMenu = MainMenu->addMenu(ToQString(Translated("TMainForm", "文件(&F)")));
    FileMenu->setObjectName("FileMenu");
    FileMenu->addAction(ExitAction);
    ToolMenu = MainMenu->addMenu(ToQString(Translated("TMainForm", "工具(&T)")));
    ToolMenu->setObjectName("ToolMenu");
    ToolMenu->addAction(OptionAction);
    ToolMenu->addAction(TestAction);
    ToolMenu->addAction(RecordsAction);
    ToolMenu->addSeparator()->setObjectName("N1");
    ToolMenu->addAction(ChangePasswordAction);
    HelpMenu = MainMenu->addMenu(ToQString(Translated("TMainForm", "帮助(&H)")));
    HelpMenu->setObjectName("HelpMenu");
    HelpMenu->addAction(AboutAction);

    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    frame->setMenuBar(MainMenu);
    ClientArea = new QWidget(this);
    ClientArea->setObjectName("ClientArea");
    frame->addWidget(ClientArea);

    ToolBar = new QToolBar(ClientArea);
    ToolBar->setObjectName("ToolBar");
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    ToolBar->setIconSize(QSize(16, 16));
    ToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar->setContentsMargins(0, 0, 0, 0);
    ToolBar->layout()->setSpacing(0);
    ToolBar->layout()->setContentsMargins(0, 0, 0, 0);
    OptionButton = ButtonFor(OptionAction, "OptionButton");
    ChangePasswordButton = ButtonFor(ChangePasswordAction, "ChangePasswordButton");
    ToolButton1 = NewToolSeparator("ToolButton1");
    HelpButton = ButtonFor(AboutAction, "HelpButton");
    ToolButton2 = NewToolSeparator("ToolButton2");
    ExitButton = ButtonFor(ExitAction, "ExitButton");

    InfoMemo = new QPlainTextEdit(ClientArea);
    InfoMemo->setObjectName("InfoMemo");
    InfoMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    InfoMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    InfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    InfoMemo->setGeometry(InfoMemoPlace);

    StatusBar = new QStatusBar(ClientArea);
    StatusBar->setObjectName("StatusBar");

    // A child of the tool bar, not one of its actions: the bar's items stay its buttons.
    ServerStatusLabel = new QLabel(ToolBar);
    ServerStatusLabel->setObjectName("ServerStatusLabel");
    ServerStatusLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    ServerStatusLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The model changes on the server's threads; the line is redrawn on this one.
    statusSubscription = Server.Status().Subscribe([this] {
        QMetaObject::invokeMethod(
            this, [this] { ShowServerStatus(); }, Qt::QueuedConnection);
    });
    ShowServerStatus();

    // The tool bar and the status bar follow the window's width; the text box keeps its place
    // and size.
    ClientArea->installEventFilter(this);
    ClientArea->resize(ClientWidth, ClientHeight);
    resize(ClientWidth, MainMenu->sizeHint().height() + ClientHeight);
    if (const QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    ShowTestDialog = [this] { ShowDoorlockTestDialog(TestDeskOf(Server)); };

    RunGuarded([this] { FormCreate(); });
}

TMainForm::~TMainForm()
{
    Server.Status().Unsubscribe(statusSubscription);
    FormDestroy();
}

QAction* TMainForm::NewAction(const char* name, const std::string& caption, const char* image)
{
    auto* action = new QAction(ToQString(caption), this);
    action->setObjectName(name);
    if (image)
        action->setIcon(QIcon(image));
    action->setIconVisibleInMenu(false);
    return action;
}

QToolButton* TMainForm::ButtonFor(QAction* action, const char* name)
{
    ToolBar->addAction(action);
    auto* button = qobject_cast<QToolButton*>(ToolBar->widgetForAction(action));
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setFixedSize(23, 22);
    button->installEventFilter(this);
    return button;
}

QFrame* TMainForm::NewToolSeparator(const char* name)
{
    auto* separator = new QFrame(ToolBar);
    separator->setObjectName(name);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setFixedSize(8, 22);
    ToolBar->addWidget(separator);
    return separator;
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ToolTip && qobject_cast<QToolButton*>(watched))
        return true; // the tool buttons have no tool tips
    if (watched == ClientArea && event->type() == QEvent::Resize) {
        ToolBar->setGeometry(0, 0, ClientArea->width(), ToolBarHeight);
        ServerStatusLabel->setGeometry(StatusLabelLeft, 0, std::max(0, ClientArea->width() - StatusLabelLeft - 4),
                                       ToolBarHeight);
        StatusBar->setGeometry(0, ClientArea->height() - StatusBarHeight, ClientArea->width(), StatusBarHeight);
    }
    return QDialog::eventFilter(watched, event);
}

void TMainForm::keyPressEvent(QKeyEvent* event)
{
    // Esc is no way of closing the main window.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TMainForm::done(int result)
{
    // Every way of closing (the exit command, the close box, the system menu, Alt+F4) ends
    // here, through closeEvent and reject().
    if (!closeWithoutQuery && !FormCloseQuery())
        return;
    QDialog::done(result);
}

void TMainForm::CloseWithoutQuery()
{
    closeWithoutQuery = true;
    QDialog::done(QDialog::Rejected);
}

int TMainForm::ListenerPort() const
{
    return Server.ListenerPort();
}

int TMainForm::RunningConnections() const
{
    return Server.RunningConnections();
}

void TMainForm::FormCreate()
{
    // The process's date and time formats are fixed in DateTimeUnit and never follow the
    // locale, so nothing needs setting for them here.
    SetApplicationTitle(ProgramTitle());
    setWindowTitle(ToQString(ProgramTitle()));
    // The start line stands whatever the listener's start brings.
    InfoMemo->appendPlainText(ToQString(Translated("TMainForm", "门锁接口监听服务器已经启动...")));
}

void TMainForm::FormDestroy()
{
    if (destroyed)
        return;
    destroyed = true;
    if (watchedRun)
        RunGuarded([this] { watchedRun->Stop(); });
}

TServerRunHooks TMainForm::RunHooks(TServerRunHooks hooks)
{
    hooks.ListenerFailed = [this, failed = hooks.ListenerFailed](const std::string& error) {
        if (failed)
            failed(error);
        ListenerFailed(error);
        return true;
    };
    hooks.Stopped = [this, stopped = hooks.Stopped](const std::string& error) {
        if (stopped)
            stopped(error);
        ServerStopped(error);
    };
    return hooks;
}

void TMainForm::ListenerFailed(const std::string& error)
{
    ShowErrorBox(error);
}

void TMainForm::ServerStopped(const std::string& error)
{
    if (!error.empty()) {
        stopTimedOut = Server.RunningConnections() > 0;
        ShowErrorBox(error);
        return;
    }
    InfoMemo->appendPlainText(ToQString(Translated("TMainForm", "接口监听服务器已经停止。")));
}

void TMainForm::ShowServerStatus()
{
    TServerStatusWords words;
    words.Port = Translated("TMainForm", "端口");
    words.NotListening = Translated("TMainForm", "未监听");
    words.Fias = "FIAS";
    words.FiasConnecting = Translated("TMainForm", "连接中");
    words.FiasUp = Translated("TMainForm", "已连接");
    words.FiasDown = Translated("TMainForm", "已断开");
    words.Encoder = Translated("TMainForm", "发卡器");
    words.Idle = Translated("TMainForm", "空闲");
    words.Busy = Translated("TMainForm", "忙");
    words.Unreachable = Translated("TMainForm", "无法连接");
    words.LastOk = Translated("TMainForm", "上次成功");
    words.LastFailed = Translated("TMainForm", "上次失败");
    words.Spooled = Translated("TMainForm", "暂存");
    ServerStatusLabel->setText(ToQString(ServerStatusLine(Server.Status().Snapshot(), words)));
}

bool TMainForm::FormCloseQuery()
{
    bool canClose = false;
    RunGuarded([this, &canClose] { canClose = CheckAdminPassword(*Server.SysOption); });
    return canClose;
}

void TMainForm::ExitActionExecute()
{
    close();
}

void TMainForm::OptionActionExecute()
{
    if (!CheckAdminPassword(*Server.SysOption))
        return;
    if (Server.Doorlock)
        Server.Doorlock->ShowOptions();
}

void TMainForm::ChangePasswordActionExecute()
{
    if (!CheckAdminPassword(*Server.SysOption))
        return;
    ShowChangePasswordDialog(*Server.SysOption);
}

void TMainForm::AboutActionExecute()
{
    ShowAboutDialog();
}

void TMainForm::TestActionExecute()
{
    if (Server.Doorlock && ShowTestDialog)
        ShowTestDialog();
}

void TMainForm::RecordsActionExecute()
{
    if (!CheckAdminPassword(*Server.SysOption))
        return;
    if (!RecordsWindow) {
        if (!Server.DoorlockRecordManager) {
            ShowErrorBox(Translated("TMainForm", "发卡记录数据库没有打开"));
            return;
        }
        // A child window of the modal main window, so that the main window does not block it.
        RecordsWindow = new TRecordsForm(Server.DoorlockRecordManager.get(), &Server.RequestLock, this);
    }
    RecordsWindow->show();
    RecordsWindow->raise();
    RecordsWindow->activateWindow();
}

} // namespace doorlock

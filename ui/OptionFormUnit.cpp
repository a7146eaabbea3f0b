#include "ui/OptionFormUnit.h"

#include "platform/CodePageUnit.h"
#include "ui/logic/OptionLogicUnit.h"
#include "ui/UiSupportUnit.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <limits>

namespace doorlock {

TOptionForm::TOptionForm(TOption* option, std::mutex& requestLock, QWidget* parent)
    : QDialog(parent), Option(option), RequestLock(requestLock)
{
    setObjectName("OptionForm");
    SetUpFixedDialog(*this, 388, 202, Translated("TOptionForm", "VardaneVardaneQ200门锁接口配置"), 8);

    Label3 = new QLabel(ToQString(Translated("TOptionForm", "端    口:")), this);
    Label3->setObjectName("Label3");
    Label3->move(44, 35);
    Label3->adjustSize();

    PortNameCmb = new QComboBox(this);
    PortNameCmb->setObjectName("PortNameCmb");
    PortNameCmb->setEditable(false);
    for (const auto& name : OptionPortNames())
        PortNameCmb->addItem(ToQString(name));
    PortNameCmb->setGeometry(112, 31, 129, 21);

    Label1 = new QLabel(ToQString(Translated("TOptionForm", "数据库路径:")), this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(21, 81, 76, 13);

    DbPathEdit = new QLineEdit(this);
    DbPathEdit->setObjectName("DbPathEdit");
    DbPathEdit->setGeometry(112, 80, 241, 21);
    DbPathEdit->setMaxLength(std::numeric_limits<int>::max()); // no limit on the path's length

    Label2 =
        new QLabel(ToQString(Translated("TOptionForm", "参考格式: C:\\Proram Files\\LX80门锁管理系统V7.04\\aa.mdb")),
                   this);
    Label2->setObjectName("Label2");
    Label2->setGeometry(24, 112, 345, 13);

    OKBtn = new QPushButton(ToQString(Translated("TOptionForm", "确定")), this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setGeometry(101, 154, 73, 23);
    OKBtn->setDefault(true);

    CancelBtn = new QPushButton(ToQString(Translated("TOptionForm", "取消")), this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setGeometry(221, 154, 73, 23);

    FitLabelsToTexts(*this);
    setTabOrder(PortNameCmb, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, DbPathEdit);
    PortNameCmb->setFocus();

    connect(OKBtn, &QPushButton::clicked, this, [this] { OKBtnClick(); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
    // Esc and the close box end in reject(), which stores nothing, like Cancel.

    RunGuarded([this] { FormCreate(); });
}

void TOptionForm::FormCreate()
{
    if (!Option)
        return;
    PortNameCmb->setCurrentIndex(PortIndexFor(Option->PortName));
    DbPathEdit->setText(ToQString(Option->DataBasePath));
}

void TOptionForm::OKBtnClick()
{
    // The dialog's result is OK once the button is pressed, even when the save fails: the
    // error box is shown and the dialog closes all the same.
    setResult(QDialog::Accepted);
    RunGuarded([this] {
        if (!Option)
            return;
        ApplyOptions(*Option, PortNameAt(PortNameCmb->currentIndex()), FromQString(DbPathEdit->text()), RequestLock);
        const std::string restartText = Translated("TOptionForm", "请重新启动程序,以启用设置的参数！");
        const std::string caption = Translated("TOptionForm", "提示");
        ShowMessageBox(restartText, caption, TMessageIcon::Information, this);
    });
    accept();
}

void TOptionForm::CancelBtnClick()
{
    reject();
}

void ShowOptionForm(TOption& option, std::mutex& requestLock)
{
    TOptionForm form(&option, requestLock);
    form.exec();
}

} // namespace doorlock

#include "ui/AboutFormUnit.h"

#include "ui/ChangePasswordFormUnit.h"
#include "platform/CodePageUnit.h"
#include "ui/ProgramTitleUnit.h"
#include "ui/UiSupportUnit.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

namespace doorlock {

const std::string& AboutCopyright()
{
    static const std::string text = Utf8ToCp936("Copyright (C) 2026 Tavoro Innvara");
    return text;
}

const std::string& AboutCompany()
{
    static const std::string text = Utf8ToCp936("Tavoro Innvara");
    return text;
}

namespace {
QLabel* NewLabel(QWidget* parent, const char* name, int left, int top)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->move(left, top);
    return label;
}
} // namespace

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent)
{
    setObjectName("AboutForm");
    DialogParts::SetUpFrame(*this, 413, 262, ""); // the caption is set by FormCreate

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    const QPixmap picture(":/images/about-picture.png");
    Image1->setPixmap(picture);
    Image1->setGeometry(12, 12, picture.width(), picture.height());

    lblAppTitle = NewLabel(this, "lblAppTitle", 156, 16);
    lblVersion = NewLabel(this, "lblVersion", 156, 35);
    lblCopyright = NewLabel(this, "lblCopyright", 156, 53);
    lblCompany = NewLabel(this, "lblCompany", 156, 72);

    mmo = new QPlainTextEdit(this);
    mmo->setObjectName("mmo");
    mmo->setGeometry(156, 96, 245, 125);
    mmo->setEnabled(false);
    mmo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    btnOK = new QPushButton(ToQString(Translated("TAboutForm", "确定(&O)")), this);
    btnOK->setObjectName("btnOK");
    btnOK->setGeometry(330, 230, 73, 23);
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

    if (!parent) {
        if (const QScreen* screen = QApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    RunGuarded([this] { FormCreate(); });
}

void TAboutForm::FormCreate()
{
    setWindowTitle(ToQString(Translated("TAboutForm", "关于 %1")).arg(ToQString(ProgramTitle())));
    lblAppTitle->setText(ToQString(ProgramTitle()));
    lblVersion->setText(ToQString(Translated("TAboutForm", "版本 1.0.0.0")));
    lblCopyright->setText(ToQString(AboutCopyright()));
    lblCompany->setText(ToQString(AboutCompany()));
    for (QLabel* label : {lblAppTitle, lblVersion, lblCopyright, lblCompany})
        label->adjustSize();
}

void ShowAboutDialog()
{
    TAboutForm form;
    form.exec();
}

} // namespace doorlock

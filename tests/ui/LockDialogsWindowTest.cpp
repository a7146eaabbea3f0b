// The two lock dialogs as windows: what they show, and what their buttons, keys and close
// box do. Modal dialogs are answered once they are the active modal widget; message boxes
// are answered by the interceptor instead of being shown.
#include "platform/CodePageUnit.h"
#include "tests/support/DialogGlobals.h"
#include "ui/DoorlockTestFormUnit.h"
#include "platform/ExceptionsUnit.h"
#include "tests/support/ModalAnswer.h"
#include "ui/OptionFormUnit.h"
#include "platform/ProfileFileUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <optional>

namespace doorlock {

namespace {

QString Ui(const char* utf8)
{
    return ToQString(Gbk(utf8));
}

// The widgets that Tab visits, in order, starting at first.
QList<QWidget*> TabChain(QWidget* first)
{
    QList<QWidget*> chain;
    QWidget* w = first;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->window() == first->window())
            chain.append(w);
        w = w->nextInFocusChain();
    } while (w != first);
    return chain;
}

void CheckPlace(QWidget* w, int left, int top, std::optional<QSize> size = std::nullopt)
{
    QVERIFY2(w, "control missing");
    QCOMPARE(w->pos(), QPoint(left, top));
    if (size)
        QCOMPARE(w->size(), *size);
}

// A fixed dialog frame without owner and without minimise or maximise box.
void CheckFixedFrame(const QDialog& form, const QString& caption, QSize clientSize)
{
    QCOMPARE(form.windowTitle(), caption);
    QCOMPARE(form.size(), clientSize);
    QCOMPARE(form.minimumSize(), clientSize);
    QCOMPARE(form.maximumSize(), clientSize);
    QVERIFY(!form.parentWidget());
    QVERIFY(!(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
}

TDateTime FixedNow()
{
    return EncodeDate(2024, 3, 5) + EncodeTime(14, 30, 15, 0);
}

} // namespace

class TLockDialogsWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TDialogGlobals> globals;

    std::vector<TMessageRecord>& Messages() { return globals->Messages; }

private slots:
    void initTestCase()
    {
        TModalAnswer::SetFailureReporter(
            [](const std::string& message) { QTest::qFail(message.c_str(), __FILE__, __LINE__); });
    }
    void init()
    {
        globals = std::make_unique<TDialogGlobals>(FixedNow);
        SetApplicationTitle("TavoroInnvara");
    }
    void cleanup()
    {
        while (QWidget* w = QApplication::activeModalWidget())
            w->close();
        globals.reset();
        SetApplicationTitle("");
    }

    // --- lock options dialog

    void optionOkWithNothingChangedSavesBothKeysAndAsksForARestart()
    {
        globals->Option->PortName = "COM2";
        globals->Option->DataBasePath = "D:\\lock\\aa.mdb";
        const auto answer = TModalAnswer::When<TOptionForm>([](TOptionForm& form) { form.OKBtn->click(); });
        ShowOptionForm(*globals->Option, globals->RequestLock);

        QCOMPARE(ReadProfileString(globals->Option->FileName, "DoorlockOption", "PortName"),
                 std::optional<std::string>("COM2"));
        QCOMPARE(ReadProfileString(globals->Option->FileName, "DoorlockOption", "DataBasePath"),
                 std::optional<std::string>("D:\\lock\\aa.mdb"));
        QCOMPARE(Messages().size(), size_t(1));
        QCOMPARE(Messages()[0].Text, Gbk("请重新启动程序,以启用设置的参数！"));
        QCOMPARE(Messages()[0].Caption, Gbk("提示"));
        QVERIFY(Messages()[0].Icon == TMessageIcon::Information);
    }

    void optionOkStoresTheChosenPortAndThePathAsTyped()
    {
        globals->Option->PortName = "COM1";
        const auto answer = TModalAnswer::When<TOptionForm>([](TOptionForm& form) {
            form.PortNameCmb->setCurrentIndex(3);
            form.DbPathEdit->setText(QStringLiteral("  E:\\lock db\\aa.mdb ") + Ui("门锁"));
            QTest::keyClick(form.DbPathEdit, Qt::Key_Return); // Enter presses the default button
        });
        ShowOptionForm(*globals->Option, globals->RequestLock);

        QCOMPARE(globals->Option->PortName, std::string("COM4"));
        QCOMPARE(globals->Option->DataBasePath, "  E:\\lock db\\aa.mdb " + Gbk("门锁"));
        QCOMPARE(globals->Option->GetPortNo(), 4);
        QCOMPARE(Messages().size(), size_t(1));
    }

    void optionFilling_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("afterOk");
        QTest::newRow("COM3") << "COM3" << 2 << "COM3"
                              << "COM3";
        QTest::newRow("lower case com3") << "com3" << 2 << "COM3"
                                         << "COM3";
        QTest::newRow("COM7 outside the list") << "COM7" << -1 << ""
                                               << "";
        QTest::newRow("empty") << "" << -1 << ""
                               << "";
    }
    void optionFilling()
    {
        QFETCH(QString, stored);
        QFETCH(int, index);
        QFETCH(QString, shown);
        QFETCH(QString, afterOk);
        globals->Option->PortName = stored.toStdString();
        globals->Option->DataBasePath = " C:\\a b\\ ";

        TOptionForm form(globals->Option.get(), globals->RequestLock);
        QCOMPARE(form.PortNameCmb->currentIndex(), index);
        QCOMPARE(form.PortNameCmb->currentText(), shown);
        QCOMPARE(form.DbPathEdit->text(), QStringLiteral(" C:\\a b\\ "));
        form.OKBtn->click();
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QCOMPARE(globals->Option->PortName, afterOk.toStdString());
        QCOMPARE(globals->Option->DataBasePath, std::string(" C:\\a b\\ "));
    }

    void optionCancelEscAndCloseBoxChangeNothing_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("Cancel") << "Cancel";
        QTest::newRow("Esc") << "Esc";
        QTest::newRow("close box") << "close";
    }
    void optionCancelEscAndCloseBoxChangeNothing()
    {
        QFETCH(QString, way);
        globals->Option->PortName = "COM2";
        globals->Option->DataBasePath = "D:\\x.mdb";
        const auto answer = TModalAnswer::When<TOptionForm>([way](TOptionForm& form) {
            form.PortNameCmb->setCurrentIndex(5);
            form.DbPathEdit->setText("E:\\other.mdb");
            if (way == "Cancel")
                form.CancelBtn->click();
            else if (way == "Esc")
                QTest::keyClick(form.DbPathEdit, Qt::Key_Escape);
            else
                form.close();
        });
        TOptionForm form(globals->Option.get(), globals->RequestLock);
        const int result = form.exec();

        QCOMPARE(result, int(QDialog::Rejected));
        QCOMPARE(globals->Option->PortName, std::string("COM2"));
        QCOMPARE(globals->Option->DataBasePath, std::string("D:\\x.mdb"));
        QVERIFY(!std::filesystem::exists(globals->Option->FileName));
        QVERIFY(Messages().empty());
    }

    void optionFailedSaveShowsTheErrorBoxAndClosesWithOk()
    {
        const std::string missing = globals->dir.File("gone/Option.ini");
        globals->Option->FileName = missing;
        globals->Option->PortName = "COM1";
        const auto answer = TModalAnswer::When<TOptionForm>([](TOptionForm& form) {
            form.PortNameCmb->setCurrentIndex(2);
            form.OKBtn->click();
        });
        TOptionForm form(globals->Option.get(), globals->RequestLock);
        const int result = form.exec();

        QCOMPARE(result, int(QDialog::Accepted));
        QCOMPARE(Messages().size(), size_t(1)); // the error, no restart message
        QCOMPARE(Messages()[0].Text, "Unable to write to " + missing + ".");
        QCOMPARE(Messages()[0].Caption, std::string("TavoroInnvara"));
        QVERIFY(Messages()[0].Icon == TMessageIcon::Critical);
        QCOMPARE(globals->Option->PortName, std::string("COM3")); // in memory all the same
        QVERIFY(globals->RequestLock.try_lock());
        globals->RequestLock.unlock();
    }

    void optionLayout()
    {
        TOptionForm form(globals->Option.get(), globals->RequestLock);
        CheckFixedFrame(form, Ui("VardaneVardaneQ200门锁接口配置"), QSize(388, 202));

        QCOMPARE(form.Label3->text(), Ui("端    口:"));
        CheckPlace(form.Label3, 44, 35);
        CheckPlace(form.PortNameCmb, 112, 31, QSize(129, 21));
        QVERIFY(!form.PortNameCmb->isEditable());
        QStringList items;
        for (int i = 0; i < form.PortNameCmb->count(); ++i)
            items << form.PortNameCmb->itemText(i);
        QCOMPARE(items, QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}));
        QCOMPARE(form.Label1->text(), Ui("数据库路径:"));
        CheckPlace(form.Label1, 21, 81, QSize(76, 13));
        CheckPlace(form.DbPathEdit, 112, 80, QSize(241, 21));
        QCOMPARE(form.Label2->text(), Ui("参考格式: C:\\Proram Files\\LX80门锁管理系统V7.04\\aa.mdb"));
        CheckPlace(form.Label2, 24, 112, QSize(345, 13));
        QCOMPARE(form.OKBtn->text(), Ui("确定"));
        CheckPlace(form.OKBtn, 101, 154, QSize(73, 23));
        QVERIFY(form.OKBtn->isDefault());
        QCOMPARE(form.CancelBtn->text(), Ui("取消"));
        CheckPlace(form.CancelBtn, 221, 154, QSize(73, 23));
        QVERIFY(!form.CancelBtn->isDefault());

        for (const char* name : {"Label3", "PortNameCmb", "Label1", "DbPathEdit", "Label2", "OKBtn", "CancelBtn"})
            QVERIFY2(form.findChild<QWidget*>(name), name);
        QCOMPARE(TabChain(form.PortNameCmb),
                 QList<QWidget*>({form.PortNameCmb, form.OKBtn, form.CancelBtn, form.DbPathEdit}));
    }

    // --- door-lock test dialog

    void testInitialTexts()
    {
        TDoorlockTestForm form(globals->TestDesk());
        QCOMPARE(form.CheckInDateTimeTxt->text(), QStringLiteral("2024-03-05 13:30:15"));
        QCOMPARE(form.CheckOutDateTimeTxt->text(), QStringLiteral("2024-03-07 14:30:15"));
        QCOMPARE(form.RoomBuildingCodeTxt->text(), QStringLiteral("00"));
        QCOMPARE(form.RoomFloorCodeTxt->text(), QStringLiteral("01"));
        QCOMPARE(form.RoomNoTxt->text(), QStringLiteral("01"));
        QCOMPARE(form.CardNoTxt->text(), QString());
        QVERIFY(!form.IsCopyCheckBox->isChecked());
        QCOMPARE(globals->calls.Count(), size_t(0)); // opening drives nothing
    }

    void testReadShowsTheNumber_data()
    {
        QTest::addColumn<bool>("readResult");
        QTest::addColumn<QString>("shown");
        QTest::newRow("read") << true << "20240305143001";
        QTest::newRow("failed read shows 0") << false << "0";
    }
    void testReadShowsTheNumber()
    {
        QFETCH(bool, readResult);
        QFETCH(QString, shown);
        globals->Driver.ReadResult = readResult;
        globals->Driver.ReadCardNo = 20240305143001;
        TDoorlockTestForm form(globals->TestDesk());
        form.CardNoTxt->setText("123");
        form.ReadCardBtn->click();
        QCOMPARE(form.CardNoTxt->text(), shown);
        QVERIFY(Messages().empty());
        QCOMPARE(globals->calls.Texts(), std::vector<std::string>({"ReadCard 0"}));
        QVERIFY(globals->calls.AllUnderLock());
    }

    void testReadErrorIsShownAndTheDialogGoesOn()
    {
        globals->Driver.DuringRead = [] { throw EInOutError("File not found"); };
        globals->Driver.ReadResult = false;
        bool stillOpen = false;
        QString textAfterError;
        QString textAfterRetry;
        const auto answer = TModalAnswer::When<TDoorlockTestForm>([&](TDoorlockTestForm& form) {
            form.CardNoTxt->setText("keep");
            form.ReadCardBtn->click();
            stillOpen = form.isVisible();
            textAfterError = form.CardNoTxt->text();
            globals->Driver.DuringRead = nullptr;
            form.ReadCardBtn->click();
            textAfterRetry = form.CardNoTxt->text();
            form.close();
        });
        ShowDoorlockTestDialog(globals->TestDesk());

        QVERIFY(stillOpen);
        QCOMPARE(textAfterError, QStringLiteral("keep"));
        QCOMPARE(textAfterRetry, QStringLiteral("0"));
        QCOMPARE(Messages().size(), size_t(1));
        QCOMPARE(Messages()[0].Text, std::string("File not found."));
        QCOMPARE(Messages()[0].Caption, std::string("TavoroInnvara"));
        QVERIFY(Messages()[0].Icon == TMessageIcon::Critical);
        QVERIFY(globals->RequestLock.try_lock());
        globals->RequestLock.unlock();
    }

    void testButtonsDriveTheEncoder_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("call");
        QTest::newRow("open port") << "OpenPortBtn"
                                   << "OpenPort";
        QTest::newRow("close port") << "ClosePortBtn"
                                    << "ClosePort";
        QTest::newRow("beep") << "beepBtn"
                              << "Beep";
        QTest::newRow("erase") << "EraseCardBtn"
                               << "EraseCard";
    }
    void testButtonsDriveTheEncoder()
    {
        QFETCH(QString, button);
        QFETCH(QString, call);
        TDoorlockTestForm form(globals->TestDesk());
        auto* control = form.findChild<QPushButton*>(button);
        QVERIFY(control);
        control->click();
        QCOMPARE(globals->calls.Texts(), std::vector<std::string>({call.toStdString()}));
        QVERIFY(globals->calls.AllUnderLock());
        QVERIFY(Messages().empty());
        QCOMPARE(form.CardNoTxt->text(), QString());
    }

    void testWriteTakesTheBoxesAsTypedAndShowsNothing()
    {
        globals->SysOption->DelayMinutes = 30;
        globals->Driver.WrittenCardNo = 20240305143002;
        TDoorlockTestForm form(globals->TestDesk());
        form.RoomBuildingCodeTxt->setText("01");
        form.RoomFloorCodeTxt->setText("02 ");
        form.RoomNoTxt->setText("02");
        form.CheckInDateTimeTxt->setText("2024-03-05 9:05");
        form.CheckOutDateTimeTxt->setText(" 2024-03-06 12:00:00 ");
        form.IsCopyCheckBox->setChecked(true);
        form.CardNoTxt->setText("old");
        form.WriteCardBtn->click();

        QCOMPARE(globals->calls.Texts(),
                 std::vector<std::string>({"WriteCard |01|02 |02|Test|2024-03-05 09:05:00.000|2024-03-05 09:05:00.000|"
                                           "2024-03-06 12:00:00.000|2024-03-06 12:00:00.000|copy|0"}));
        QVERIFY(globals->calls.AllUnderLock());
        QCOMPARE(form.CardNoTxt->text(), QStringLiteral("old"));
        QVERIFY(Messages().empty());
    }

    void testWriteWithAnEmptyCheckInShowsTheConversionError()
    {
        TDoorlockTestForm form(globals->TestDesk());
        form.CheckInDateTimeTxt->clear();
        form.WriteCardBtn->click();
        QCOMPARE(globals->calls.Count(), size_t(0));
        QCOMPARE(Messages().size(), size_t(1));
        QCOMPARE(Messages()[0].Text, std::string("'' is not a valid date and time."));
        QVERIFY(Messages()[0].Icon == TMessageIcon::Critical);
        QVERIFY(globals->RequestLock.try_lock());
        globals->RequestLock.unlock();
    }

    void testEscDoesNotCloseTheDialog()
    {
        bool openAfterEsc = false;
        const auto answer = TModalAnswer::When<TDoorlockTestForm>([&](TDoorlockTestForm& form) {
            QTest::keyClick(form.RoomNoTxt, Qt::Key_Escape);
            QTest::keyClick(form.RoomNoTxt, Qt::Key_Return); // no default button either
            openAfterEsc = form.isVisible();
            form.close();
        });
        ShowDoorlockTestDialog(globals->TestDesk());
        QVERIFY(openAfterEsc);
        QCOMPARE(globals->calls.Count(), size_t(0));
    }

    void testEnterPressesTheFocusedButton()
    {
        const auto answer = TModalAnswer::When<TDoorlockTestForm>([](TDoorlockTestForm& form) {
            form.ReadCardBtn->setFocus();
            QTest::keyClick(form.ReadCardBtn, Qt::Key_Return);
            form.EraseCardBtn->setFocus();
            QTest::keyClick(form.EraseCardBtn, Qt::Key_Enter, Qt::KeypadModifier);
            form.close();
        });
        ShowDoorlockTestDialog(globals->TestDesk());
        QCOMPARE(globals->calls.Texts(), (std::vector<std::string>{"ReadCard 0", "EraseCard"}));
    }

    void testLayout()
    {
        TDoorlockTestForm form(globals->TestDesk());
        CheckFixedFrame(form, Ui("测试"), QSize(599, 394));

        const QSize button(75, 25);
        struct Control {
            const char* name;
            const char* text;
            int left, top;
            std::optional<QSize> size;
        };
        const Control controls[] = {
            {"OpenPortBtn", "打开串口", 144, 24, button},
            {"beepBtn", "Beep", 280, 24, button},
            {"ClosePortBtn", "关闭串口", 424, 24, button},
            {"Label2", "楼号:", 104, 152, std::nullopt},
            {"RoomBuildingCodeTxt", "00", 160, 152, QSize(71, 21)},
            {"Label3", "楼层:", 248, 152, std::nullopt},
            {"RoomFloorCodeTxt", "01", 280, 152, QSize(71, 21)},
            {"Label4", "房号:", 392, 152, std::nullopt},
            {"RoomNoTxt", "01", 424, 152, QSize(71, 21)},
            {"Label7", "起始时间：", 96, 200, std::nullopt},
            {"CheckInDateTimeTxt", nullptr, 160, 200, QSize(121, 21)},
            {"Label8", "到", 304, 200, std::nullopt},
            {"CheckOutDateTimeTxt", nullptr, 336, 200, QSize(121, 21)},
            {"WriteCardBtn", "写卡", 424, 248, button},
            {"IsCopyCheckBox", "复制", 320, 256, QSize(57, 17)},
            {"Label1", "卡号", 104, 312, std::nullopt},
            {"CardNoTxt", "", 160, 304, QSize(121, 21)},
            {"ReadCardBtn", "读卡", 320, 304, button},
            {"EraseCardBtn", "销卡", 424, 304, button},
        };
        for (const Control& c : controls) {
            QWidget* w = form.findChild<QWidget*>(c.name);
            QVERIFY2(w, c.name);
            CheckPlace(w, c.left, c.top, c.size);
            if (!c.text)
                continue;
            QString text;
            if (auto* b = qobject_cast<QAbstractButton*>(w))
                text = b->text();
            else if (auto* l = qobject_cast<QLabel*>(w))
                text = l->text();
            else if (auto* e = qobject_cast<QLineEdit*>(w))
                text = e->text();
            QVERIFY2(text == Ui(c.text), c.name);
            if (auto* l = qobject_cast<QLabel*>(w))
                QVERIFY2(l->width() >= l->sizeHint().width(), c.name); // fits its text
        }
        for (auto* b : form.findChildren<QPushButton*>())
            QVERIFY(!b->isDefault() && !b->autoDefault());

        QCOMPARE(TabChain(form.OpenPortBtn),
                 QList<QWidget*>({form.OpenPortBtn, form.ClosePortBtn, form.CardNoTxt, form.RoomNoTxt,
                                  form.RoomFloorCodeTxt, form.RoomBuildingCodeTxt, form.ReadCardBtn, form.WriteCardBtn,
                                  form.EraseCardBtn, form.CheckInDateTimeTxt, form.CheckOutDateTimeTxt, form.beepBtn,
                                  form.IsCopyCheckBox}));
    }
};

} // namespace doorlock

QTEST_MAIN(doorlock::TLockDialogsWindowTest)

#include "LockDialogsWindowTest.moc"

#pragma once
// What the window tests share: settings on a temporary Option.ini, the message boxes caught
// instead of shown, a way to act on a modal dialog once it is open, and small socket helpers.
#include "BaseDoorlockUnit.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"
#include "UiSupportUnit.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace doorlock {

// Settings on a temporary file with the clear password "secret" and the listener on a free
// port; message boxes are recorded in Messages.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Replaces the settings by a file without any password.
    void UseSettingsWithoutPassword();

    TempDir Dir;
    std::vector<TMessageRecord> Messages;
};

// Runs an action once on the first modal dialog of type T that becomes the active modal
// window. When none has come after ten seconds and Expected is set, the test fails and the
// open modal dialog is rejected so that the test does not hang.
class DialogWatch : public QObject {
public:
    template <class T>
    static std::unique_ptr<DialogWatch> For(std::function<void(T&)> action, bool expected = true)
    {
        auto watch = std::make_unique<DialogWatch>(expected, T::staticMetaObject.className());
        watch->Match = [action](QWidget* widget) {
            if (auto* dialog = qobject_cast<T*>(widget)) {
                action(*dialog);
                return true;
            }
            return false;
        };
        return watch;
    }
    DialogWatch(bool expected, const char* className);
    ~DialogWatch() override;
    bool Fired() const { return fired; }

private:
    void Poll();
    std::function<bool(QWidget*)> Match;
    QTimer timer;
    QElapsedTimer elapsed;
    bool expected;
    std::string className;
    bool fired = false;
};

// A driver that counts what the window asks of it; ReadCard can hold a request until it is
// released.
class TFakeDoorlock : public TBaseDoorlock {
public:
    int OptionsShown = 0;
    void ShowOptions() override { ++OptionsShown; }
    bool ReadCard(int64_t& cardNo) override;
    void HoldReadCard();
    void WaitUntilReadCardHeld();
    void ReleaseReadCard();

private:
    struct Gate;
    std::shared_ptr<Gate> gate;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool PortAccepts(int port);

// A socket listening on every IPv4 address on a free port, closed at destruction.
class TBlockingSocket {
public:
    TBlockingSocket();
    ~TBlockingSocket();
    int Port() const { return port; }

private:
    int fd = -1;
    int port = 0;
};

// Sends one request followed by its zero byte and returns the reply up to its zero byte
// ("" when the connection closes first).
std::string Exchange(int port, const std::string& request);

} // namespace doorlock

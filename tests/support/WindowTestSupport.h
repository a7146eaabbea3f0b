#pragma once
// What the main window's tests share: settings on a temporary Option.ini, the message boxes
// caught instead of shown, and a port that is already taken.
#include "storage/SysOptionUnit.h"
#include "tests/support/TestSupport.h"
#include "dialogs/UiSupportUnit.h"

#include <gtest/gtest.h>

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

} // namespace doorlock

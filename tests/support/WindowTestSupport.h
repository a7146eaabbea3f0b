#pragma once
// What the main window's tests share: a server over a temporary Option.ini, the message boxes
// caught instead of shown, and a port that is already taken.
#include "ui/UiSupportUnit.h"
#include "server/DoorlockServerUnit.h"
#include "server/ServerRunUnit.h"
#include "tests/support/RecordingDoorlock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace doorlock {

class TMainForm;

// Settings on a temporary file with the clear password "secret" and the listener on a free
// port; message boxes are recorded in Messages.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Replaces the settings by a file without any password; before the first Server().
    void UseSettingsWithoutPassword();
    // A recording driver for the server to work on; before the first Server(). Without one the
    // server has no driver. It outlives the server.
    TRecordingDoorlock& RecordingDriver()
    {
        serverDriver = &recordingDriver;
        return recordingDriver;
    }
    // The server the window shows, made at the first call.
    TDoorlockServer& Server();
    // Starts the server under the window as the program does: through the run with the
    // window's hooks; the window's FormDestroy asks that run to stop. The run outlives the
    // window.
    TServerRun& Serve(TMainForm& form);

    TempDir Dir;
    // The server's data folder (Option.ini, Client.db, the log): Dir unless a test sets one
    // before the first Server().
    std::string ServerDataDir;
    std::vector<TMessageRecord> Messages;

private:
    TRecordingDoorlock recordingDriver;
    TBaseDoorlock* serverDriver = nullptr;
    std::unique_ptr<TDoorlockServer> server;
    std::unique_ptr<TServerRun> run;
    std::unique_ptr<TMessageBoxCatcher> catcher;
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

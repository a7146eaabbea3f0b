// The window tests run in one QApplication, on the offscreen platform unless told otherwise.
#include "tests/support/ModalAnswer.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    doorlock::TModalAnswer::SetFailureReporter([](const std::string& message) { ADD_FAILURE() << message; });
    return RUN_ALL_TESTS();
}

// The shell's tests run inside one Qt application on the off-screen platform.
#include "shell/Resources.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Test discovery runs this without the test environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    quorvel::shell::initialiseResources();
    return RUN_ALL_TESTS();
}

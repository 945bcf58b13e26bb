// A QApplication on the offscreen platform, the kit's safe code, the demo
// log captured and checked for secrets after every test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include <cstdlib>

#include "testsupport/demo_test_support.h"

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    setenv("QZOPENSDK_SAFE_CODE", kKitSafeCode, 1);
    QTemporaryDir config;
    setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    installDemoTestLog();
    return RUN_ALL_TESTS();
}

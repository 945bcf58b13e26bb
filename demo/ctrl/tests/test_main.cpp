// A Qt event loop for queued signals, the log captured for every test, and
// a last check over the whole run's log.
#include <QCoreApplication>

#include <cstdlib>

#include "testsupport/demo_test_support.h"

int main(int argc, char** argv)
{
    setenv("QZOPENSDK_SAFE_CODE", kKitSafeCode, 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    installDemoTestLog();
    return RUN_ALL_TESTS();
}

// A QApplication on the offscreen platform, run from the folder that holds
// the skins (the program's working folder).
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    if (chdir(QZ_DEMO_RUN_DIR) != 0) {
        return 1;
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

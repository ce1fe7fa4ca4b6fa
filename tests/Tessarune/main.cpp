#include <QApplication>
#include <gtest/gtest.h>

// The Qt tests need one application object on the main thread for their whole run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

#include <QApplication>
#include <gtest/gtest.h>
#include <memory>

// The Qt tests need one application object on the main thread for their whole run. Listing the
// tests (ctest's discovery, which runs without the tests' environment) needs none.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QApplication> app;
    if (!::testing::GTEST_FLAG(list_tests)) app = std::make_unique<QApplication>(argc, argv);
    return RUN_ALL_TESTS();
}

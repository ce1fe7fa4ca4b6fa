#pragma once

#include <QSize>
#include <QString>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

#include "Tessarune/MainWindow.hpp"
#include "tests/Tessarune/GuidingPanelsFixture.hpp"

namespace tessarune {

// The main window over a launched model: shown at the size the test asks for, settled, and closed
// again after the test.
class MainWindowFixture : public GuidingPanelsTest {
protected:
    // How far the window is brought up before the test starts: drawn on the screen, or also given
    // the keyboard focus (for tests that send keys or clicks through the window).
    enum class Shown { exposed, active };

    explicit MainWindowFixture(QSize size = QSize(1100, 720), Shown shown = Shown::active)
        : size_(size), shown_(shown) {}

    void SetUp() override {
        GuidingPanelsTest::SetUp();
        window = std::make_unique<MainWindow>(*model);
        window->resize(size_);
        window->show();
        if (shown_ == Shown::active) {
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        } else {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        }
        settle();
    }
    void TearDown() override {
        window.reset();
        settle();
    }

    // The window's child of that object name (a failure when there is none).
    template <class W = QWidget>
    W* child(const char* name) const {
        W* found = window->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::unique_ptr<MainWindow> window;

private:
    QSize size_;
    Shown shown_;
};

}  // namespace tessarune

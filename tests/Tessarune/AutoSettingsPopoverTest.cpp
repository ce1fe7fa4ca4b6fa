/*
 * Tests the auto-exposure settings popover against a launched model. Each test opens a popover
 * that reads the newest snapshot, edits its four integer fields by object name, and checks the
 * problems it lists, whether Save is enabled and which intents reach the backend. settle() runs
 * the deferred main-thread work before each check.
 */
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "Tessarune/AutoSettingsPopover.hpp"
#include "Tessarune/ViewKit.hpp"
#include "tests/Tessarune/AppModelFixture.hpp"
#include "tests/support/CameraSnapshots.hpp"

using namespace tessarune;

namespace {

class AutoSettingsPopoverTest : public ::testing::Test, public AppModelFixture {
protected:
    void SetUp() override { launch(); }

    // Each call builds a fresh popover, so a second call reads whatever snapshot was published
    // since.
    void open() {
        popover = std::make_unique<AutoSettingsPopover>(*model);
        popover->show();
        settle();
    }
    IntegerField* field(const char* name) const { return popover->findChild<IntegerField*>(name); }
    QPushButton* button(const char* name) const { return popover->findChild<QPushButton*>(name); }
    // The order is max exposure, max gain, target, tolerance, which is also the order of the rules
    // in the problem list.
    QStringList fieldTexts() const {
        return {field("maxExposureField")->text(), field("maxGainField")->text(), field("targetField")->text(),
                field("toleranceField")->text()};
    }
    QStringList shownProblems() const {
        QStringList out;
        for (QLabel* label : popover->findChildren<QLabel*>("problem")) out << label->text();
        return out;
    }
    // Selecting all first makes the typed text replace the value instead of adding to it.
    void edit(const char* name, const QString& text) {
        field(name)->selectAll();
        QTest::keyClicks(field(name), text);
    }

    std::unique_ptr<AutoSettingsPopover> popover;
};

}  // namespace

TEST_F(AutoSettingsPopoverTest, LoadsTheLiveSettingsInUserUnits) {
    open();
    // Brightness values show as percentages: the default target 0.8 reads 80 and tolerance 0.1
    // reads 10.
    EXPECT_EQ(fieldTexts(), (QStringList{"100", "300", "80", "10"}));
    EXPECT_TRUE(shownProblems().isEmpty());
    EXPECT_TRUE(button("saveButton")->isEnabled());

    SessionSnapshot s = cameraSnapshot(Duration::milliseconds(5));
    s.autoExposure.settings = AutoExposureSettings{.maxExposure = Duration::milliseconds(250), .maxGain = 450,
                                                   .targetBrightness = 0.85, .tolerance = 0.125};
    publish(s);
    open();
    // A tolerance of 0.125 is 12.5 % and shows as 13; exposure shows in milliseconds.
    EXPECT_EQ(fieldTexts(), (QStringList{"250", "450", "85", "13"}));
}

TEST_F(AutoSettingsPopoverTest, ListsEveryProblemInRuleOrderAndHoldsSave) {
    open();
    // The fields are edited from last to first, yet the problems come out in rule order. Tolerance
    // 31 is over 30, target 29 is under 30, gain -1 is under 0, and 3000 ms equals the 3 s
    // threshold, so it fails the "<" rule.
    edit("toleranceField", "31");
    edit("targetField", "29");
    edit("maxGainField", "-1");
    edit("maxExposureField", "3000");  // the default staleness threshold is 3 s
    EXPECT_EQ(shownProblems(),
              (QStringList{"must be > 0 and < the staleness threshold", "must be \u2265 0",
                           "must be within 30 % \u2026 95 %", "must be within 3 % \u2026 30 % of the target"}));
    EXPECT_EQ(popover->findChildren<QLabel*>("problem").front()->property("tone").toString(), "red");
    EXPECT_FALSE(button("saveButton")->isEnabled());
    // Return on an invalid form sends nothing, just as the disabled Save would.
    QTest::keyClick(field("maxExposureField"), Qt::Key_Return);
    EXPECT_TRUE(backend->sent.empty());

    // "Defaults" restores the four values and sends nothing; "Cancel" closes without sending.
    QTest::mouseClick(button("defaultsButton"), Qt::LeftButton);
    EXPECT_EQ(fieldTexts(), (QStringList{"100", "300", "80", "10"}));
    EXPECT_TRUE(button("saveButton")->isEnabled());
    // Text that is not a number cannot be saved either.
    edit("maxGainField", "lots");
    EXPECT_FALSE(button("saveButton")->isEnabled());
    QTest::mouseClick(button("cancelButton"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(popover->isVisible());
    EXPECT_TRUE(backend->sent.empty());
}

TEST_F(AutoSettingsPopoverTest, SaveSendsTheSnapshotsFlagsUnchanged) {
    SessionSnapshot s = cameraSnapshot(Duration::milliseconds(5));
    s.autoExposure.settings.exposureAuto = true;
    s.autoExposure.settings.gainAuto = true;
    publish(s);
    open();
    edit("targetField", "70");
    // 2999 ms is just under the default 3 s threshold, so it passes; the untouched gain 300 and
    // tolerance 10 go out as 300 and 0.1.
    edit("maxExposureField", "2999");
    QTest::mouseClick(button("saveButton"), Qt::LeftButton);
    settle();
    ASSERT_EQ(backend->intents().size(), 1u);
    EXPECT_EQ(backend->intents()[0],
              UserIntent::setAutoExposure(AutoExposureSettings{.exposureAuto = true, .gainAuto = true,
                                                               .maxExposure = Duration::milliseconds(2999),
                                                               .maxGain = 300, .targetBrightness = 0.7,
                                                               .tolerance = 0.1}));
    EXPECT_FALSE(popover->isVisible());
}

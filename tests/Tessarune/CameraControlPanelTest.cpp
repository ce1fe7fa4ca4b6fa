/*
 * Drives the camera control panel through published snapshots and simulated input, checking what
 * it shows and which camera settings or auto-exposure intents it sends. The panel reads a clock
 * the fixture supplies, so tests move monotonicNow by hand to step through the slider's send
 * throttling. In these tests snapshots alone never send anything; only steppers, typed values,
 * picked ranges, dragged sliders and toggles do. After a send, the deferred sync on settle() puts
 * the field and picker back to what the camera last reported.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <gtest/gtest.h>

#include "Tessarune/AutoSettingsPopover.hpp"
#include "Tessarune/CameraControlPanel.hpp"
#include "Tessarune/ViewKit.hpp"
#include "tests/Tessarune/AppModelFixture.hpp"
#include "tests/Tessarune/GuidingPanelsFixture.hpp"
#include "tests/support/CameraSnapshots.hpp"
#include "tests/support/TimeShorthand.hpp"

using namespace tessarune;
using namespace std::chrono_literals;

namespace {

using tessarune::testing::ms;

class CameraControlPanelTest : public ::testing::Test, public AppModelFixture {
protected:
    // The panel's clock returns monotonicNow, which tests move forward by hand.
    void SetUp() override {
        launch();
        panel = std::make_unique<CameraControlPanel>(*model, nullptr, [this] { return monotonicNow; });
        panel->show();
        settle();
    }

    // A missing child adds a failure naming it, and the call then returns nullptr.
    template <class W> W* child(const char* name) const {
        W* w = panel->findChild<W*>(name);
        if (w == nullptr) ADD_FAILURE() << "no " << name;
        return w;
    }
    IntegerField* exposureField() const { return child<IntegerField>("exposureField"); }
    QComboBox* picker() const { return child<QComboBox>("exposureRange"); }
    QString unit() const { return child<QLabel>("exposureUnit")->text(); }
    QLabel* autoStatus() const { return child<QLabel>("autoStatus"); }
    QLabel* staleWarning() const { return child<QLabel>("staleWarning"); }

    // Replaces the text, commits it with Return, then settles so the deferred sync after any send
    // has run.
    void type(IntegerField* field, const QString& text) {
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        settle();
    }

    // The camera settings sent so far.
    std::vector<CameraSettings> sentSettings() const {
        // Keeps only the ApplyCameraSettings intents and drops the auto-exposure ones.
        std::vector<CameraSettings> out;
        for (const UserIntent& intent : backend->intents()) {
            if (const auto* apply = intent.as<UserIntent::ApplyCameraSettings>()) out.push_back(apply->settings);
        }
        return out;
    }

    std::unique_ptr<CameraControlPanel> panel;
};

// The fixed values here match what the panel sends for cameraSnapshot's camera, so expectations
// vary only in exposure and gain.
CameraSettings settingsAt(Duration exposure, std::int64_t gain = 0) {
    return CameraSettings{exposure, gain, BitDepth::eight, 1, std::nullopt};
}

}  // namespace

TEST_F(CameraControlPanelTest, BeforeTheFirstSnapshotOnlyTheAutoSettingsButtonWorks) {
    // Before any snapshot the field shows 5 in milliseconds, yet no range is picked (index -1).
    EXPECT_EQ(exposureField()->text(), "5");
    EXPECT_EQ(unit(), "(ms)");
    QStringList ids;
    for (int i = 0; i < picker()->count(); ++i) ids << picker()->itemText(i);
    EXPECT_EQ(ids, (QStringList{"32~1000\u00B5s", "1~100ms", "100~1000ms", "1~10s"}));
    EXPECT_EQ(picker()->currentIndex(), -1);
    for (const char* name : {"exposureRow", "gainRow", "exposureSlider", "gainSlider", "exposureAuto", "gainAuto"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(child<QWidget>(name)->isEnabled());
    }
    EXPECT_TRUE(child<QToolButton>("autoSettingsButton")->isEnabled());
    EXPECT_EQ(child<QToolButton>("autoSettingsButton")->property("symbol").toString(), "ellipsis.circle.fill");
    EXPECT_EQ(child<QToolButton>("autoSettingsButton")->toolTip(), "Auto settings");
    EXPECT_TRUE(autoStatus()->isHidden());
    EXPECT_TRUE(staleWarning()->isHidden());
    EXPECT_EQ(child<Section>("controlSection")->titleLabel()->text(), "CONTROL");
}

TEST_F(CameraControlPanelTest, ACameraAt5msSelectsItsRangeAndEqualSnapshotsSendNothing) {
    // Ten equal snapshots must leave the panel exactly as a single one would, with nothing sent.
    for (int i = 0; i < 10; ++i) publish(cameraSnapshot(ms(5), 42));
    EXPECT_EQ(picker()->currentText(), "1~100ms");
    EXPECT_EQ(exposureField()->text(), "5");
    EXPECT_EQ(child<IntegerField>("gainField")->text(), "42");
    // The exposure slider is logarithmic within its range: for 1~100 ms, 5 ms sits at ln 5 / ln
    // 100 ≈ 1.609 / 4.605 ≈ 0.349. Gain maps linearly, so 42 reads 42.
    EXPECT_NEAR(child<RealSlider>("exposureSlider")->realValue(), std::log(5.0) / std::log(100.0), 1e-4);
    EXPECT_NEAR(child<RealSlider>("gainSlider")->realValue(), 42.0, 0.01);
    EXPECT_TRUE(child<QWidget>("exposureRow")->isEnabled());
    // Following the camera through new values sends nothing either.
    publish(cameraSnapshot(ms(250), 7));
    EXPECT_EQ(picker()->currentText(), "100~1000ms");
    EXPECT_EQ(exposureField()->text(), "250");
    EXPECT_TRUE(backend->sent.empty());
}

TEST_F(CameraControlPanelTest, SteppingPastTheRangeSendsAndMovesThePicker) {
    publish(cameraSnapshot(ms(100)));
    EXPECT_EQ(picker()->currentText(), "1~100ms");
    // One step up from 100 ms, the top of 1~100ms, sends 101 ms and moves the picker straight to
    // the next range.
    QTest::mouseClick(child<Stepper>("exposureStepper")->incrementButton(), Qt::LeftButton);
    EXPECT_EQ(sentSettings(), (std::vector<CameraSettings>{settingsAt(ms(101))}));
    EXPECT_EQ(picker()->currentText(), "100~1000ms");
    settle();  // the deferred sync still sees 100 ms, which the new range holds
    EXPECT_EQ(exposureField()->text(), "100");
    // Only the reported 101 ms changes the field, and the step was sent just once.
    publish(cameraSnapshot(ms(101)));
    EXPECT_EQ(exposureField()->text(), "101");
    EXPECT_EQ(picker()->currentText(), "100~1000ms");
    EXPECT_EQ(unit(), "(ms)");
    EXPECT_EQ(sentSettings().size(), 1u);
}

TEST_F(CameraControlPanelTest, TypedExposures) {
    publish(cameraSnapshot(ms(5)));
    // 0 is accepted and sent as a zero exposure, and the picker keeps the range it had.
    type(exposureField(), "0");
    EXPECT_EQ(sentSettings(), (std::vector<CameraSettings>{settingsAt(Duration::zero())}));
    EXPECT_EQ(picker()->currentText(), "1~100ms");

    // Unreadable text and infinities are refused: nothing goes out, the field shows the camera again.
    backend->sent.clear();
    for (const char* text : {"inf", "abc", "1e300"}) {
        SCOPED_TRACE(text);
        type(exposureField(), text);
        EXPECT_TRUE(backend->sent.empty());
        // Each refusal puts the camera's 5 ms back in the field.
        EXPECT_EQ(exposureField()->text(), "5");
    }
    // So is a number whose microseconds overflow.
    publish(cameraSnapshot(Duration::seconds(2)));
    EXPECT_EQ(picker()->currentText(), "1~10s");
    // In the 1~10s range the unit is seconds, so this many seconds cannot be held in microseconds.
    type(exposureField(), "9223372036854775807");
    EXPECT_TRUE(backend->sent.empty());
    EXPECT_EQ(exposureField()->text(), "2");
}

// Typing 5000 at 5 ms moves the picker to 1~10s and sends 5 s, and only that: the picker's move
// is not taken for a range the user picked (which would follow with the range's bound, 1 s).
TEST_F(CameraControlPanelTest, ATypedExposurePrevailsOverThePickersMove) {
    publish(cameraSnapshot(ms(5)));
    exposureField()->selectAll();
    QTest::keyClicks(exposureField(), "5000");
    QTest::keyClick(exposureField(), Qt::Key_Return);
    // The picker moves to fit 5000 ms, and the unit label follows it to seconds.
    EXPECT_EQ(picker()->currentText(), "1~10s");
    EXPECT_EQ(unit(), "(s)");
    settle();  // the deferred sync: the camera still reports 5 ms
    // Until the camera reports 5 s, the sync puts the picker back to the range that holds 5 ms.
    EXPECT_EQ(picker()->currentText(), "1~100ms");
    publish(cameraSnapshot(Duration::seconds(5)));
    EXPECT_EQ(picker()->currentText(), "1~10s");
    EXPECT_EQ(exposureField()->text(), "5");
    // Only the typed value was sent, not the 1 s bound of the range the picker moved to.
    EXPECT_EQ(sentSettings(), (std::vector<CameraSettings>{settingsAt(Duration::seconds(5))}));
}

TEST_F(CameraControlPanelTest, AnActivatedRangeSendsItsNearerBound) {
    publish(cameraSnapshot(ms(5)));
    QComboBox* box = picker();
    const int index = box->findText("100~1000ms");
    // Qt emits activated only for a user's choice, not from setCurrentIndex, so the test emits it
    // as a user's pick would.
    box->setCurrentIndex(index);
    emit box->activated(index);
    // From 5 ms, the nearer bound of 100~1000ms is its lower one, 100 ms.
    EXPECT_EQ(sentSettings(), (std::vector<CameraSettings>{settingsAt(ms(100))}));
}

TEST_F(CameraControlPanelTest, ADraggedSliderSendsAtMostEveryQuarterSecondAndAtRelease) {
    publish(cameraSnapshot(ms(5)));
    RealSlider* slider = child<RealSlider>("exposureSlider");
    // Holding the slider down marks a drag, during which sends are throttled by the panel's clock.
    slider->setSliderDown(true);
    // Positions 50000 to 70000 stand for fractions 0.5 to 0.7 of the range, as the checks below
    // show. Traced: 0 ms sends 0.5; 100 and 200 ms fall within a quarter second of it and are
    // held; 250 ms sends 0.65; 400 ms is only 150 ms after that and is held; the release at 450 ms
    // sends the last position, 0.7.
    const std::pair<std::chrono::milliseconds, int> moves[] = {
        {0ms, 50000}, {100ms, 55000}, {200ms, 60000}, {250ms, 65000}, {400ms, 70000}};
    const Clock::time_point start = monotonicNow;
    for (const auto& [at, position] : moves) {
        monotonicNow = start + at;
        slider->setSliderPosition(position);
    }
    // The field follows the slider in the range's unit.
    const ExposureRange range = *panel->state().currentRange(&*model->snapshot());
    // The field already shows 0.7 even though that value has not been sent yet.
    EXPECT_EQ(exposureField()->value(), range.units(range.durationAtFraction(0.7)));
    monotonicNow = start + 450ms;
    slider->setSliderDown(false);
    settle();
    const std::vector<CameraSettings> sent = sentSettings();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].exposure, range.durationAtFraction(0.5));
    EXPECT_EQ(sent[1].exposure, range.durationAtFraction(0.65));
    EXPECT_EQ(sent[2].exposure, range.durationAtFraction(0.7));
}

TEST_F(CameraControlPanelTest, AutoTogglesShowANewValueOnlyOnceReported) {
    publish(cameraSnapshot(ms(5)));
    QCheckBox* box = child<QCheckBox>("exposureAuto");
    // The click only asks for auto exposure; the intent carries exposureAuto alone, with the other
    // settings at their defaults.
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_EQ(backend->intents().size(), 1u);
    EXPECT_EQ(backend->intents()[0], UserIntent::setAutoExposure(AutoExposureSettings{.exposureAuto = true}));
    // The box stays unchecked until a snapshot reports auto exposure on.
    EXPECT_FALSE(box->isChecked());

    SessionSnapshot on = cameraSnapshot(ms(5));
    on.autoExposure.settings.exposureAuto = true;
    publish(on);
    EXPECT_TRUE(box->isChecked());
    // With exposure on auto its row is disabled, while gain stays manual.
    EXPECT_FALSE(child<QWidget>("exposureRow")->isEnabled());
    EXPECT_TRUE(child<QWidget>("gainRow")->isEnabled());
    EXPECT_EQ(autoStatus()->text(), "Auto: waiting for frames\u2026");
    EXPECT_EQ(autoStatus()->property("tone").toString(), "secondary");

    on.autoExposure.lastMeasurement = BrightnessMeasurement{BrightnessMeasurement::Source::moon, 0.78, 0.0};
    publish(on);
    // The measured 0.78 and the default 0.8 target both show as whole percentages.
    EXPECT_EQ(autoStatus()->text(), "Auto: Moon 78 % (target 80 %)");
    on.autoExposure.limit = AutoExposureLimit::minGain;
    publish(on);
    // An auto-exposure limit being hit turns the status orange.
    EXPECT_EQ(autoStatus()->property("tone").toString(), "orange");
    EXPECT_FALSE(autoStatus()->isHidden());
}

TEST_F(CameraControlPanelTest, StaleExposureWarning) {
    struct Case {
        Duration exposure;
        Duration threshold;
        const char* text;  // none: hidden
    };
    // A frame as long as the threshold already counts as stale, while 2999 ms under 3 s does not.
    // A 2500 ms threshold is shown as "2 s".
    const Case cases[] = {
        {Duration::seconds(3), Duration::seconds(3), "Frames this long are stale for guiding (limit 3 s)."},
        {ms(2999), Duration::seconds(3), nullptr},
        {Duration::seconds(3), ms(2500), "Frames this long are stale for guiding (limit 2 s)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exposure.debugDescription());
        SessionSnapshot s = cameraSnapshot(c.exposure);
        s.configuration.stalenessThreshold = c.threshold;
        publish(s);
        EXPECT_EQ(staleWarning()->isHidden(), c.text == nullptr);
        if (c.text) {
            EXPECT_EQ(staleWarning()->text(), c.text);
        }
        // The tone is set even while the warning is hidden.
        EXPECT_EQ(staleWarning()->property("tone").toString(), "orange");
    }
}

TEST_F(CameraControlPanelTest, TheReplayCameraDisablesEveryControl) {
    // The replay camera disables every control, the auto settings button too, while still showing
    // its recorded 40 ms and gain 120.
    publish(replaySnapshot());
    for (const char* name : {"exposureRow", "gainRow", "exposureSlider", "gainSlider", "exposureAuto", "gainAuto",
                             "autoSettingsButton"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(child<QWidget>(name)->isEnabled());
    }
    EXPECT_EQ(autoStatus()->text(), "Recorded frames: exposure and gain cannot be changed.");
    EXPECT_EQ(exposureField()->text(), "40");
    EXPECT_EQ(child<IntegerField>("gainField")->text(), "120");
    // Disconnected, the notice stays until another camera connects.
    SessionSnapshot gone = replaySnapshot();
    // Even with no camera and a disconnected state, the panel keeps the replay notice.
    gone.camera.reset();
    gone.state = AppState::disconnected();
    publish(gone);
    EXPECT_EQ(autoStatus()->text(), "Recorded frames: exposure and gain cannot be changed.");
    EXPECT_FALSE(child<QToolButton>("autoSettingsButton")->isEnabled());
}

// A lost camera leaves its descriptor and settings in the snapshot; its controls go dark all the
// same, and come back with the next connection.
TEST_F(CameraControlPanelTest, ALostCameraDisablesTheValueControlsAndToggles) {
    const char* const controls[] = {"exposureRow", "gainRow", "exposureSlider", "gainSlider", "exposureAuto",
                                    "gainAuto"};
    SessionSnapshot live = cameraSnapshot(ms(5), 42);
    live.state = AppState::detecting();
    publish(live);
    for (const char* name : controls) EXPECT_TRUE(child<QWidget>(name)->isEnabled()) << name;

    SessionSnapshot lost = live;
    // The error state alone disables the value controls and toggles. The descriptor and settings
    // stay in the snapshot, so the field still shows 5 and the auto settings button stays usable.
    lost.state = AppState::error(AppError::cameraDisconnected("USB"));
    publish(lost);
    for (const char* name : controls) EXPECT_FALSE(child<QWidget>(name)->isEnabled()) << name;
    EXPECT_TRUE(child<QToolButton>("autoSettingsButton")->isEnabled());
    EXPECT_EQ(exposureField()->text(), "5");

    publish(live);
    for (const char* name : controls) EXPECT_TRUE(child<QWidget>(name)->isEnabled()) << name;
    // Reconnecting re-enables the controls without sending anything.
    EXPECT_TRUE(backend->sent.empty());
}

TEST_F(CameraControlPanelTest, GainStepperSendsAndLeavesTheFieldToTheSnapshot) {
    publish(cameraSnapshot(ms(5), 10));
    QTest::mouseClick(child<Stepper>("gainStepper")->incrementButton(), Qt::LeftButton);
    QTest::mouseClick(child<Stepper>("gainStepper")->decrementButton(), Qt::LeftButton);
    settle();
    // Each step counts from the reported gain 10, not from the last value sent: up gives 11, down
    // gives 9.
    EXPECT_EQ(sentSettings(), (std::vector<CameraSettings>{settingsAt(ms(5), 11), settingsAt(ms(5), 9)}));
    // The field changes only when a snapshot reports a new gain.
    EXPECT_EQ(child<IntegerField>("gainField")->text(), "10");
}

TEST_F(CameraControlPanelTest, TheAutoSettingsButtonOpensThePopover) {
    QTest::mouseClick(child<QToolButton>("autoSettingsButton"), Qt::LeftButton);
    // The popover exists only while it is open; once closed and settled, the panel's pointer to it
    // is null again.
    AutoSettingsPopover* popover = panel->autoSettingsPopover();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    popover->close();
    settle();
    EXPECT_EQ(panel->autoSettingsPopover(), nullptr);
}

TEST_F(CameraControlPanelTest, FitsTheStatusColumnWithNothingCutOff) {
    // The status column leaves the panel about 294 pixels.
    constexpr int columnWidth = 294;
    SessionSnapshot limited = cameraSnapshot(Duration::seconds(5), 120);
    limited.autoExposure.settings.exposureAuto = true;
    limited.autoExposure.settings.gainAuto = true;
    limited.autoExposure.limit = AutoExposureLimit::maxExposure;
    SessionSnapshot microseconds = cameraSnapshot(Duration::microseconds(500), 600);
    // The rows run in order on one panel, so each situation builds on the one before; the first
    // checks the panel before any snapshot.
    const std::pair<const char*, std::optional<SessionSnapshot>> rows[] = {
        {"before the first snapshot", std::nullopt},
        {"a camera at 500 us and gain 600", microseconds},
        {"the replay camera", replaySnapshot()},
        {"a long exposure held at its automatic limit", limited},
    };
    panel->resize(columnWidth, 100);
    for (const auto& [situation, snapshot] : rows) {
        SCOPED_TRACE(situation);
        if (snapshot) publish(*snapshot);
        EXPECT_LE(panel->minimumSizeHint().width(), columnWidth);
        // Wrapped captions need more height at a narrow width, so heightForWidth is used where the
        // panel offers it.
        const int height = panel->hasHeightForWidth() ? panel->heightForWidth(columnWidth) : panel->sizeHint().height();
        panel->resize(columnWidth, height);
        settle();
        // cutOff must report nothing in any of these situations.
        EXPECT_EQ(cutOff(panel.get()), std::vector<std::string>{});
        // The picker follows the field, below the row's title.
        EXPECT_GT(picker()->mapTo(panel.get(), QPoint(0, 0)).y(), exposureField()->mapTo(panel.get(), QPoint(0, 0)).y());
    }
    // The last row showed both caption lines.
    EXPECT_TRUE(staleWarning()->isVisible());
    // The 5 s exposure is past the default 3 s threshold, so the stale warning shows, and the auto
    // status line shows alongside it.
    EXPECT_TRUE(autoStatus()->isVisible());
}

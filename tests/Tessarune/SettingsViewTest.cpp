/*
 * Tests the settings window on the fixture's model and recording backend. Each test builds a
 * SettingsView and drives its number fields, check boxes and buttons with Qt test events. It then
 * reads back the view's draft configuration, its problem list, its hints and the
 * UpdateConfiguration intents the backend recorded. Snapshots published through the fixture stand
 * for the live session. The draft is taken from a snapshot only when the view is shown after one
 * has arrived, so tests that need published values hide and show the view before checking.
 */
#include <QCheckBox>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Tessarune/SettingControls.hpp"
#include "Tessarune/SettingsView.hpp"
#include "Tessarune/ViewKit.hpp"
#include "tests/Tessarune/AppModelFixture.hpp"
#include "tests/Tessarune/TestLocales.hpp"

using namespace tessarune;

namespace {

// Returns the snapshot with a camera of the given pixel size (id "cam") and camera settings with
// the given binning. The radius hint test expects the shown pixel size to be the product of the
// two, so 4 µm at binning 2 reads as 8.0 µm.
SessionSnapshot withCamera(SessionSnapshot snapshot, double pixelSize, std::int64_t binning) {
    CameraDescriptor camera;
    camera.id = "cam";
    camera.pixelSizeMicrons = pixelSize;
    snapshot.camera = camera;
    CameraSettings settings;
    settings.binning = binning;
    snapshot.cameraSettings = settings;
    return snapshot;
}

// Combines a gtest fixture with AppModelFixture, which provides model, backend, publish,
// snapshotIn and settle. The view member is rebuilt by open().
class SettingsViewTest : public ::testing::Test, public AppModelFixture {
protected:
    // launch() must come first, because open() hands the view model.get().
    void SetUp() override {
        launch();
        open();
    }

    // A new view, shown in an English locale.
    void open() {
        // Assigning a new unique_ptr destroys any earlier view, so open() in a test gives a view
        // that has not loaded a draft yet.
        view = std::make_unique<SettingsView>(model.get());
        // The expected texts assume English formatting, such as the grouping in "1,500" and the
        // point in "1.25".
        view->setLocale(english);
        view->show();
        settle();
    }

    // A missing row fails the current test with its title in the message, but still returns null
    // to the caller.
    SettingRow* row(const char* title) {
        SettingRow* found = view->row(title);
        EXPECT_NE(found, nullptr) << title;
        return found;
    }
    // Only works for rows whose control is a NumberField. The test then edits the line edit inside
    // it.
    QLineEdit* field(const char* title) { return qobject_cast<NumberField*>(row(title)->control())->lineEdit(); }
    QString text(const char* title) { return field(title)->text(); }
    // The hint as read: the joiners that keep its numbers on one line show nothing.
    QString hint() {
        // Dropping U+2060 and turning U+00A0 into a plain space lets the expected strings be
        // written with ordinary spaces.
        return view->footer("Guide Scope")->text().remove(QChar(0x2060)).replace(QChar(0x00A0), QChar(' '));
    }

    // Types over the field and presses Return (which also presses "Save" when it is enabled).
    void enter(const char* title, const QString& typed) {
        // selectAll first, so the typed text replaces the field's contents instead of being
        // inserted next to them.
        QLineEdit* edit = field(title);
        edit->selectAll();
        QTest::keyClicks(edit, typed);
        QTest::keyClick(edit, Qt::Key_Return);
        // Lets the commit, and any save that Return triggered, reach the backend before the test
        // reads it.
        settle();
    }

    // Collects only the UpdateConfiguration intents, in the order the backend received them. Other
    // intent kinds are skipped, so an empty result means no save was sent.
    std::vector<GuidingConfiguration> saved() const {
        std::vector<GuidingConfiguration> out;
        for (const UserIntent& intent : backend->intents()) {
            if (auto* update = intent.as<UserIntent::UpdateConfiguration>()) out.push_back(update->configuration);
        }
        return out;
    }

    std::unique_ptr<SettingsView> view;
};

// With no snapshot published, every field holds the default configuration. For example, aperture
// 30 and focal ratio 5 give the 150 mm focal length in the hint.
TEST_F(SettingsViewTest, BeforeAnySnapshotShowsTheDefaults) {
    EXPECT_EQ(view->size(), QSize(520, 680));
    struct Row {
        const char* title;
        const char* text;
    };
    // Values are shown in display units. "Stop holding after" shows 10 for the default limit of
    // 600 s (minutes), and "Longest single correction" shows English grouping.
    for (const Row& r : {Row{"Aperture", "30"}, Row{"Focal ratio (F number)", "5"}, Row{"Stop holding after", "10"},
                         Row{"Correct every", "1"}, Row{"Wait after each move", "300"},
                         Row{"Keep free disk space", "2"}, Row{"Recalibration warning at", "50"},
                         Row{"Longest single correction", "1,500"}}) {
        SCOPED_TRACE(r.title);
        EXPECT_EQ(text(r.title), r.text);
    }
    EXPECT_EQ(view->cameraAutoValue("Exposure / Gain Auto")->text(), "Off / Off");
    EXPECT_EQ(view->cameraAutoValue("Max exposure / gain")->text(), "100 ms / 300");
    EXPECT_EQ(view->cameraAutoValue("Target brightness")->text(), "80 % ± 10 %");
    EXPECT_EQ(hint(), "Focal length 150 mm. Connect a camera to see how large the Moon should appear.");
    // Outside guiding and calibrating, the hidden-Moon section is editable and its lock footer is
    // hidden.
    EXPECT_TRUE(view->section("When the Moon Is Hidden")->findChild<QWidget*>("rows")->isEnabled());
    EXPECT_FALSE(view->footer("When the Moon Is Hidden")->isVisibleTo(view.get()));
    EXPECT_TRUE(view->problemTexts().empty());
    EXPECT_TRUE(view->saveButton()->isEnabled());
    EXPECT_TRUE(view->saveButton()->isDefault());
    // No snapshot has arrived yet, so the draft has not been loaded.
    EXPECT_FALSE(view->loaded());

    // The advanced sections are hidden until the "Advanced" row is clicked.
    EXPECT_FALSE(view->section("Guiding")->isVisibleTo(view.get()));
    EXPECT_EQ(view->advancedButton()->accessibleDescription(), "Shows the advanced settings");
    view->advancedButton()->click();
    EXPECT_TRUE(view->section("Guiding")->isVisibleTo(view.get()));
    EXPECT_EQ(view->advancedButton()->accessibleDescription(), "Hides the advanced settings");
    EXPECT_EQ(view->advancedButton()->findChild<QToolButton*>("chevron")->property("symbol").toString(),
              "chevron.down");
    EXPECT_EQ(row("Keep logs from the last")->control()->findChild<QLabel*>("value")->text(), "20 launches");
    EXPECT_EQ(qobject_cast<PercentSlider*>(row("Correction strength")->control())->percentLabel()->text(), "70 %");
    EXPECT_EQ(view->footer("Safety Limits")->text(), "Change these only after measuring how your mount actually behaves.");
}

// The hint's radius range follows the effective pixel size. Doubling it from 4 to 8 µm roughly
// halves the range, from 141–205 to 71–103 px. A pixel size of 0 falls back to the
// connect-a-camera text.
TEST_F(SettingsViewTest, RadiusHintFollowsTheConnectedCamera) {
    struct Case {
        const char* name;
        double pixelSize;
        std::int64_t binning;
        const char* hint;
    };
    const std::vector<Case> cases{
        {"4 µm at binning 1", 4.0, 1,
         "Focal length 150 mm. With the connected camera (4.0 µm pixels) the Moon's radius should be 141–205 px."},
        {"4 µm at binning 2", 4.0, 2,
         "Focal length 150 mm. With the connected camera (8.0 µm pixels) the Moon's radius should be 71–103 px."},
        {"pixel size 0", 0.0, 1, "Focal length 150 mm. Connect a camera to see how large the Moon should appear."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case publishes a fresh previewing snapshot. Unlike the draft, the hint follows each
        // publish with no hide and show.
        publish(withCamera(snapshotIn(AppState::previewing()), c.pixelSize, c.binning));
        EXPECT_EQ(hint(), c.hint);
    }
}

// Checking "Set Moon size by hand" clears moonSizeFromFocalLength. It disables the aperture and
// focal-ratio rows, including their info buttons, and shows the smallest and largest size rows.
TEST_F(SettingsViewTest, SettingTheMoonSizeByHandSwapsTheRows) {
    view->advancedButton()->click();
    EXPECT_FALSE(row("Smallest Moon size")->isVisibleTo(view.get()));
    qobject_cast<QCheckBox*>(row("Set Moon size by hand")->control())->click();
    settle();
    EXPECT_FALSE(view->draft().moonSizeFromFocalLength);
    EXPECT_FALSE(row("Aperture")->isEnabled());
    EXPECT_FALSE(row("Focal ratio (F number)")->infoButton()->isEnabled());
    EXPECT_EQ(hint(), "The Moon size is set by hand (Advanced ▸ Moon Detection).");
    EXPECT_TRUE(row("Smallest Moon size")->isVisibleTo(view.get()));
    EXPECT_TRUE(row("Largest Moon size")->isVisibleTo(view.get()));
    EXPECT_EQ(text("Smallest Moon size"), "140");

    // Holding off disables the limit's field alone and keeps its value.
    qobject_cast<QCheckBox*>(row("Hold position when the Moon is hidden")->control())->click();
    settle();
    EXPECT_FALSE(row("Stop holding after")->control()->isEnabled());
    EXPECT_TRUE(row("Stop holding after")->infoButton()->isEnabled());
    // 600 s is the default limit, shown as 10 in the field, which is in minutes. The value is kept
    // while its field is disabled.
    EXPECT_EQ(view->draft().coasting.limit, Duration::seconds(600));
}

// A negative deadband is listed as a problem with a red warning icon, and it disables Save.
TEST_F(SettingsViewTest, ProblemsShowInRedAndBlockSave) {
    enter("Ignore drift smaller than", "-1");
    EXPECT_EQ(view->problemTexts(), std::vector<QString>{"\"Ignore drift smaller than\" can't be negative."});
    auto* problem = view->section("Problems")->findChild<QWidget*>("problem");
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->findChild<QLabel*>("icon")->property("symbol").toString(), "exclamationmark.triangle.fill");
    EXPECT_EQ(problem->findChild<QLabel*>("text")->property("tone").toString(), "red");
    EXPECT_FALSE(view->saveButton()->isEnabled());
    EXPECT_TRUE(saved().empty());  // Return could not press the disabled "Save"

    // Return commits the field before the default button fires: the valid entry is sent at once.
    enter("Ignore drift smaller than", "2");
    EXPECT_TRUE(view->problemTexts().empty());
    EXPECT_TRUE(view->saveButton()->isEnabled());
    // Only the second, valid Return produced a save, and it carries the new deadband of 2 pixels.
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0].deadbandPixels, 2.0);
}

// Problems are computed from the whole loaded configuration, not only from fields the user touched
// or can see.
TEST_F(SettingsViewTest, EveryProblemIsListedEvenOfHiddenOrUneditedSettings) {
    SessionSnapshot snapshot = snapshotIn(AppState::ready());
    snapshot.configuration.minPulse = Duration::milliseconds(-5);
    snapshot.configuration.maxPulseDuration = Duration::milliseconds(-10);
    snapshot.configuration.watchdogMargin = Duration::zero();
    snapshot.configuration.moonSizeFromFocalLength = true;
    snapshot.configuration.radiusMin = 0;
    publish(snapshot);
    // Hiding and showing makes the view take this snapshot as its draft.
    view->hide();
    view->show();
    settle();
    const QString shortest = "\"Shortest move\" must be shorter than \"Longest single correction\".";
    const std::vector<QString> texts = view->problemTexts();
    // With a negative shortest move and a negative longest correction, the test expects this same
    // text twice in the list.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), shortest), 2);
    // A field without a friendly message uses the raw "field: message" form, the same form
    // problemMessage builds in the last check.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "watchdogMargin: must be > 0"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "\"Smallest Moon size\" must be above 0 and below \"Largest Moon size\"."),
              texts.end());
    EXPECT_FALSE(view->saveButton()->isEnabled());
    EXPECT_EQ(SettingsView::problemMessage(ConfigError{"DeadbandPixels", "must be ≥ 0"}),
              "DeadbandPixels: must be ≥ 0");
}

// Checks how typed text becomes stored values, and that unusable entries leave the draft
// untouched.
TEST_F(SettingsViewTest, EntriesConvertAndUnsafeOnesAreRejected) {
    view->advancedButton()->click();
    enter("Keep free disk space", "1.5");
    // Disk space is typed in decimal gigabytes: 1.5 × 1,000,000,000 = 1,500,000,000 bytes. Return
    // also saved it.
    EXPECT_EQ(view->draft().minFreeDiskSpaceBytes, 1'500'000'000);
    ASSERT_FALSE(saved().empty());
    EXPECT_EQ(saved().back().minFreeDiskSpaceBytes, 1'500'000'000);

    struct Rejected {
        const char* title;
        const char* entry;
        const char* shown;
    };
    // Non-numeric, infinite, NaN or out-of-range entries are rejected. The draft stays equal to
    // its copy taken before, and the field shows its last accepted text again.
    for (const Rejected& r : {Rejected{"Keep free disk space", "1e30", "1.5"}, Rejected{"Keep free disk space", "inf", "1.5"},
                              Rejected{"Keep free disk space", "nan", "1.5"}, Rejected{"Aperture", "abc", "30"},
                              Rejected{"Aperture", "inf", "30"}, Rejected{"Stop holding after", "1e300", "10"},
                              Rejected{"Wait after each move", "-1e19", "300"}}) {
        SCOPED_TRACE(std::string(r.title) + " " + r.entry);
        const GuidingConfiguration before = view->draft();
        enter(r.title, r.entry);
        EXPECT_EQ(view->draft(), before);
        EXPECT_EQ(text(r.title), r.shown);
    }

    struct Stored {
        const char* title;
        const char* entry;
        // A pointer to a Duration member lets one loop check different fields of the draft.
        Duration GuidingConfiguration::*field;
        Duration expected;
    };
    // Durations are rounded to whole milliseconds, with halves away from zero. 12.6 ms gives 13,
    // −12.5 ms gives −13, and "Correct every" in seconds turns 1.0005 into 1001 ms.
    for (const Stored& s : {Stored{"Wait after each move", "12.6", &GuidingConfiguration::settleTime,
                                   Duration::milliseconds(13)},
                            Stored{"Wait after each move", "-12.5", &GuidingConfiguration::settleTime,
                                   Duration::milliseconds(-13)},
                            Stored{"Correct every", "1.0005", &GuidingConfiguration::correctionInterval,
                                   Duration::milliseconds(1001)}}) {
        SCOPED_TRACE(std::string(s.title) + " " + s.entry);
        enter(s.title, s.entry);
        EXPECT_EQ(view->draft().*(s.field), s.expected);
    }

    enter("Recalibration warning at", "12.5");
    // The warning is typed in percent and stored as a fraction: 12.5 % is 0.125. The field then
    // shows it rounded to 13.
    EXPECT_EQ(view->draft().divergenceThreshold, 0.125);
    EXPECT_EQ(text("Recalibration warning at"), "13");
    enter("Stop holding after", "1.5");
    // The field is in minutes: 1.5 × 60 = 90 s.
    EXPECT_EQ(view->draft().coasting.limit, Duration::seconds(90));
}

// 100 s shows as 1.67 minutes. Reparsing that text would store 1.67 × 60 = 100.2 s, so Return on
// an unchanged field must keep the stored 100 s.
TEST_F(SettingsViewTest, ReturnOnAnUneditedRoundedFieldKeepsTheStoredValue) {
    SessionSnapshot snapshot = snapshotIn(AppState::ready());
    snapshot.configuration.coasting.limit = Duration::seconds(100);
    publish(snapshot);
    view->hide();
    view->show();
    settle();
    EXPECT_EQ(text("Stop holding after"), "1.67");
    QTest::keyClick(field("Stop holding after"), Qt::Key_Return);
    settle();
    EXPECT_EQ(view->draft().coasting.limit, Duration::seconds(100));
    ASSERT_EQ(saved().size(), 1u);  // Return still presses "Save"
    EXPECT_EQ(saved()[0].coasting.limit, Duration::seconds(100));
}

TEST_F(SettingsViewTest, LeavingAnEditedFieldCommitsItAndSnapshotsDoNotOverwriteTyping) {
    // The window must be active for focus changes to happen, and the test relies on a focus change
    // to commit the field.
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QLineEdit* aperture = field("Aperture");
    aperture->setFocus();
    aperture->selectAll();
    QTest::keyClicks(aperture, "42");
    publish(snapshotIn(AppState::ready()));  // a redraw while the user types
    EXPECT_EQ(aperture->text(), "42");
    // The typed 42 is neither lost to the redraw nor committed yet.
    EXPECT_EQ(view->draft().guideAperture, 30.0);

    field("Focal ratio (F number)")->setFocus();
    settle();
    EXPECT_EQ(view->draft().guideAperture, 42.0);
    // After commit, the focal length follows: 42 × focal ratio 5 = 210 mm.
    EXPECT_EQ(hint(), "Focal length 210 mm. Connect a camera to see how large the Moon should appear.");
    EXPECT_TRUE(saved().empty());  // only Return presses "Save"
}

// 1500 ms shows with a group separator in English ("1,500") and German ("1.500"). Typed input is
// parsed in the view's current locale, so "2,5" reads as 2.5.
TEST_F(SettingsViewTest, FieldsFollowTheLocale) {
    view->advancedButton()->click();
    SessionSnapshot snapshot = snapshotIn(AppState::ready());
    snapshot.configuration.settleTime = Duration::milliseconds(1500);
    snapshot.configuration.guideFocalRatio = 1.25;
    publish(snapshot);
    view->hide();
    view->show();
    settle();
    EXPECT_EQ(text("Wait after each move"), "1,500");
    EXPECT_EQ(text("Focal ratio (F number)"), "1.25");
    view->setLocale(german);
    EXPECT_EQ(text("Wait after each move"), "1.500");
    EXPECT_EQ(text("Focal ratio (F number)"), "1,25");
    enter("Focal ratio (F number)", "2,5");
    EXPECT_EQ(view->draft().guideFocalRatio, 2.5);
}

// Guiding locks only the hidden-Moon and safety-limit sections, with a lock footer on each. The
// other sections stay editable and can still be saved.
TEST_F(SettingsViewTest, GuidingLocksTheSafetySectionsOnly) {
    view->advancedButton()->click();
    publish(snapshotIn(AppState::guiding()));
    for (const char* title : {"When the Moon Is Hidden", "Safety Limits"}) {
        SCOPED_TRACE(title);
        EXPECT_FALSE(view->section(title)->findChild<QWidget*>("rows")->isEnabled());
        EXPECT_TRUE(view->footer(title)->isVisibleTo(view.get()));
        EXPECT_EQ(view->footer(title)->text(), "Locked while guiding or calibrating.");
    }
    EXPECT_FALSE(row("Shortest move")->infoButton()->isEnabled());
    for (const char* title : {"Guiding", "Calibration", "Moon Detection", "Logs and Disk Space", "Guide Scope"}) {
        SCOPED_TRACE(title);
        EXPECT_TRUE(view->section(title)->findChild<QWidget*>("rows")->isEnabled());
    }
    enter("Ignore jumps larger than", "40");
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0].maxPlausibleJump, 40.0);
    // A save during guiding carries the locked fields at their current values, here the default
    // minPulse.
    EXPECT_EQ(saved()[0].minPulse, GuidingConfiguration{}.minPulse);

    // Calibrating locks the safety limits too. Returning to ready unlocks them and restores the
    // normal footer text.
    publish(snapshotIn(AppState::calibrating()));
    EXPECT_FALSE(view->section("Safety Limits")->findChild<QWidget*>("rows")->isEnabled());
    publish(snapshotIn(AppState::ready()));
    EXPECT_TRUE(view->section("Safety Limits")->findChild<QWidget*>("rows")->isEnabled());
    EXPECT_FALSE(view->footer("When the Moon Is Hidden")->isVisibleTo(view.get()));
    EXPECT_EQ(view->footer("Safety Limits")->text(), "Change these only after measuring how your mount actually behaves.");
}

// "Defaults" resets the draft to GuidingConfiguration{}, but the auto-exposure values shown stay
// the live ones from the snapshot.
TEST_F(SettingsViewTest, DefaultsThenSaveSendsTheDefaultsWithTheLiveAutoSettings) {
    SessionSnapshot snapshot = snapshotIn(AppState::ready());
    snapshot.configuration.deadbandPixels = 4.0;
    snapshot.configuration.frameRecordingEnabled = true;
    snapshot.configuration.autoExposure.exposureAuto = true;
    snapshot.configuration.autoExposure.maxGain = 123;
    snapshot.autoExposure.settings = snapshot.configuration.autoExposure;
    publish(snapshot);
    view->hide();
    view->show();
    settle();
    EXPECT_EQ(view->cameraAutoValue("Exposure / Gain Auto")->text(), "On / Off");

    view->defaultsButton()->click();
    settle();
    EXPECT_EQ(view->draft(), GuidingConfiguration{});
    EXPECT_EQ(view->cameraAutoValue("Max exposure / gain")->text(), "100 ms / 123");  // still the live ones
    view->saveButton()->click();
    settle();
    GuidingConfiguration expected;
    // The saved configuration is the defaults with the live auto-exposure settings put in place of
    // the default ones.
    expected.autoExposure = snapshot.configuration.autoExposure;
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0], expected);
    EXPECT_EQ(view->draft(), GuidingConfiguration{});  // the draft is left as it was

    // "Revert" reloads the draft from the last snapshot's configuration.
    view->revertButton()->click();
    settle();
    EXPECT_EQ(view->draft(), snapshot.configuration);
}

// The draft is loaded once, on the first show after a snapshot. Later snapshots and closing the
// window keep an edited draft, and only a new view loads afresh.
TEST_F(SettingsViewTest, TheDraftIsTakenOnceAndSurvivesClosing) {
    // Opened before the first snapshot: the defaults, and no reload while it stays open.
    SessionSnapshot snapshot = snapshotIn(AppState::ready());
    snapshot.configuration.guideAperture = 50.0;
    publish(snapshot);
    EXPECT_EQ(text("Aperture"), "30");
    EXPECT_FALSE(view->loaded());

    view->close();
    EXPECT_TRUE(view->isHidden());
    view->show();
    settle();
    EXPECT_TRUE(view->loaded());
    EXPECT_EQ(text("Aperture"), "50");

    enter("Aperture", "60");
    snapshot.configuration.guideAperture = 70.0;
    publish(snapshot);
    view->close();
    view->show();
    settle();
    EXPECT_EQ(text("Aperture"), "60");

    // A new view loads from the snapshot at hand.
    open();
    EXPECT_EQ(text("Aperture"), "70");
}

}  // namespace

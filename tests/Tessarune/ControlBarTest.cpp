/*
 * Exercises ControlBar against the GuidingPanelsTest fixture. Each test publishes an AppState or a
 * SessionSnapshot, then finds the bar's children by object name and checks their text, enablement,
 * tooltips and dynamic properties. User actions are simulated by clicking buttons or triggering
 * menu actions, followed by settle(). The intents recorded by the fixture's backend are then
 * compared with the expected sequence. Camera listings are driven by the backend's reportCameras
 * and answerCameras. The Sun-safety alert and the target confirmation are reached through
 * accessors on the bar, so their buttons can be pressed directly.
 */
#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "Tessarune/ControlBar.hpp"
#include "Tessarune/SimulationMenu.hpp"
#include "tests/Tessarune/GuidingPanelsFixture.hpp"

using namespace tessarune;

namespace {

// Reason given to both calibrate and startGuiding in brightSkyReady. A later test shows the same
// text at night keeps the workflow button disabled, so the wording alone does not open the gate.
const std::string sunReason = "acknowledge the Sun-safety reminder first (bright sky).";
// Expected workflow tooltip whenever calibration is not valid; once it is valid the tests expect
// "Start guiding." instead.
const std::string calibrateTooltip =
    "Calibrate (the mount moves a little in each direction), then start guiding at the Moon's current position.";

// Owns one ControlBar per test, built on the base fixture's model; the helpers reach its widgets
// and menu actions by object name rather than keeping pointers.
class ControlBarTest : public GuidingPanelsTest {
protected:
    // The base SetUp must run first because the bar is built from *model. The bar is shown so
    // isVisible() reflects the bar's own show and hide decisions, since in Qt a child of a
    // never-shown widget always reports invisible.
    void SetUp() override {
        GuidingPanelsTest::SetUp();
        bar = std::make_unique<ControlBar>(*model);
        bar->resize(1100, 50);
        bar->show();
    }

    // Defaults to QPushButton. EXPECT_NE only records a failure carrying the name, and the nullptr
    // is still returned to the caller.
    template <class W = QPushButton>
    W* child(const char* name) const {
        W* found = bar->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QPushButton* workflow() const { return child("workflowButton"); }
    // A button's title as the user reads it ("&&" draws one "&").
    static QString shownText(const QAbstractButton* button) {
        // replace() works on the copy returned by text(), so the button's own title is left
        // unchanged.
        return button->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
    }
    // Unlike child(), a missing name here returns nullptr without recording any failure.
    QAction* moreItem(const char* name) const { return bar->moreMenu()->findChild<QAction*>(QString::fromLatin1(name)); }
    // Writes each separator as "—" so expected lists show where the separators fall. With
    // visibleOnly, hidden actions are skipped; this is how the More-menu test sees only one item
    // of each Start/Stop pair.
    static QStringList titles(const QMenu* menu, bool visibleOnly = false) {
        QStringList out;
        for (QAction* a : menu->actions()) {
            if (visibleOnly && !a->isVisible()) continue;
            out << (a->isSeparator() ? QStringLiteral("—") : a->text());
        }
        return out;
    }
    // A snapshot in which everything but the Sun-safety acknowledgement is ready to calibrate.
    static SessionSnapshot brightSkyReady() {
        // Starts from a detecting snapshot and adds only the bright-sky conditions. Both reasons
        // name nothing but the missing acknowledgement, which the tests show is the case the bar
        // turns into an enabled, prominent button that asks first.
        SessionSnapshot s = snapshotIn(AppState::detecting());
        s.skyCondition = SkyCondition::daylight;
        s.sunSafetyAcknowledged = false;
        s.disabledReasons[ControlKind::calibrate] = sunReason;
        s.disabledReasons[ControlKind::startGuiding] = sunReason;
        return s;
    }
    // Returns nullptr when no alert is open, so tests can ASSERT_NE on it before clicking.
    QPushButton* alertButton(const char* name) const {
        if (!bar->sunSafetyAlert()) return nullptr;
        return bar->sunSafetyAlert()->findChild<QPushButton*>(QString::fromLatin1(name));
    }

    // Held by unique_ptr, so the bar is destroyed with this fixture, before the base fixture's own
    // members are.
    std::unique_ptr<ControlBar> bar;
};

}  // namespace

TEST_F(ControlBarTest, WithoutASnapshotOnlyConnectingIsPossible) {
    auto* connectButton = child<QToolButton>("connectMenuButton");
    EXPECT_TRUE(connectButton->isVisible());
    EXPECT_EQ(connectButton->text(), "Connect");
    EXPECT_EQ(connectButton->toolTip(), "Connect a camera. The preview and Moon detection start by themselves.");
    EXPECT_TRUE(child<QToolButton>("simulationMenuButton")->isVisible());
    EXPECT_EQ(child<QToolButton>("simulationMenuButton")->menu(), bar->simulationMenu());
    // Before any snapshot the disconnect button is hidden and the two menu buttons take its place.
    EXPECT_FALSE(child("disconnectButton")->isVisible());
    // The launch's camera listing has not reported yet.
    EXPECT_EQ(titles(bar->connectMenu()), (QStringList{"Looking for cameras…", "—", "Refresh"}));

    EXPECT_EQ(shownText(workflow()), "Calibrate & Guide");
    EXPECT_FALSE(workflow()->isEnabled());
    EXPECT_EQ(workflow()->toolTip(), "");
    // The "prominent" property stays false while the button is disabled; the bright-sky test
    // expects it true once the bar offers calibration.
    EXPECT_FALSE(workflow()->property("prominent").toBool());
    for (const char* name : {"pulseN", "pulseS", "pulseE", "pulseW"}) {
        EXPECT_FALSE(child(name)->isEnabled()) << name;
        EXPECT_EQ(child(name)->toolTip(), "") << name;
    }
    EXPECT_FALSE(child<QCheckBox>("recordFrames")->isChecked());
    // Unlike the workflow and pulse buttons, the record checkbox is usable even with no snapshot.
    EXPECT_TRUE(child<QCheckBox>("recordFrames")->isEnabled());
    auto* more = child<QToolButton>("moreMenuButton");
    EXPECT_EQ(more->text(), "More");
    EXPECT_EQ(more->property("symbol").toString(), "ellipsis.circle");
    EXPECT_EQ(more->toolTip(), "Preview, detection, target and calibration as separate steps.");
}

TEST_F(ControlBarTest, ConnectMenuListsTheCamerasAndRefreshes) {
    CameraDescriptor simulated;
    simulated.id = "simulated-asi220mm-mini";
    simulated.model = "Simulated ASI220MM Mini";
    simulated.isSimulated = true;
    CameraDescriptor hardware;
    hardware.id = "0";
    hardware.model = "ASI120MM Mini";
    // Counts the requests already made, the launch's own listing included, so the refresh must add
    // exactly one.
    const std::size_t requests = backend->cameraRequests.size();
    bar->connectMenu()->findChild<QAction*>("refreshCameras")->trigger();
    settle();
    ASSERT_EQ(backend->cameraRequests.size(), requests + 1);
    while (!backend->cameraRequests.empty()) backend->answerCameras({simulated, hardware});
    settle();
    // A simulated camera gets a " (simulation)" suffix. Entries keep the reported order and are
    // followed by a separator and Refresh.
    EXPECT_EQ(titles(bar->connectMenu()),
              (QStringList{"Simulated ASI220MM Mini (simulation)", "ASI120MM Mini", "—", "Refresh"}));

    // Triggering an entry sends connect with the descriptor's id, not with its model title.
    bar->connectMenu()->actions()[0]->trigger();
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::connect("simulated-asi220mm-mini")}));

    // A library that does not answer is said in the list, as an entry that connects nothing.
    bar->connectMenu()->findChild<QAction*>("refreshCameras")->trigger();
    backend->answerCameras({CameraDescriptor::notice("ZWO cameras: the camera library does not answer"), simulated});
    settle();
    EXPECT_EQ(titles(bar->connectMenu()), (QStringList{"ZWO cameras: the camera library does not answer",
                                                       "Simulated ASI220MM Mini (simulation)", "—", "Refresh"}));
    // Index 0 is the notice and is disabled, so triggering it can send nothing; index 1 is the
    // simulated camera and stays enabled.
    EXPECT_FALSE(bar->connectMenu()->actions()[0]->isEnabled());
    EXPECT_TRUE(bar->connectMenu()->actions()[1]->isEnabled());

    // A listing that finds nothing.
    bar->connectMenu()->findChild<QAction*>("refreshCameras")->trigger();
    // An empty final answer replaces all earlier entries with the single "No cameras found" line.
    backend->answerCameras({});
    settle();
    EXPECT_EQ(titles(bar->connectMenu()), (QStringList{"No cameras found", "—", "Refresh"}));
}

// While a listing searches, the menu offers the cameras found so far (the simulated one can be
// connected at once) and says, after them, that it is looking for more; it says "No cameras
// found" only when a listing has ended with none.
TEST_F(ControlBarTest, ConnectMenuOffersTheCamerasFoundSoFarWhileItLooksForMore) {
    const QString looking = QStringLiteral("Looking for cameras…");
    const QString simulatedTitle = QStringLiteral("Simulated ASI220MM Mini (simulation)");
    CameraDescriptor simulated{
        .id = "simulated-asi220mm-mini", .model = "Simulated ASI220MM Mini", .isSimulated = true};
    CameraDescriptor hardware{.id = "0", .model = "ASI120MM Mini"};
    // Exactly one request is pending here, the launch's listing, which the reports and the answer
    // below all belong to.
    ASSERT_EQ(backend->cameraRequests.size(), 1u);

    // reportCameras gives partial results and leaves the listing open, so a "Looking for cameras…"
    // line follows the entries.
    backend->reportCameras({simulated});
    settle();
    ASSERT_EQ(titles(bar->connectMenu()), (QStringList{simulatedTitle, looking, "—", "Refresh"}));
    EXPECT_TRUE(bar->connectMenu()->actions()[0]->isEnabled());
    // The looking line is disabled, while a camera found so far is enabled and can be connected
    // before the listing ends.
    EXPECT_FALSE(bar->connectMenu()->actions()[1]->isEnabled());
    bar->connectMenu()->actions()[0]->trigger();
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::connect("simulated-asi220mm-mini")}));

    // A later report replaces the earlier one rather than adding to it, and the menu takes on the
    // new order.
    backend->reportCameras({hardware, simulated});
    settle();
    EXPECT_EQ(titles(bar->connectMenu()), (QStringList{"ASI120MM Mini", simulatedTitle, looking, "—", "Refresh"}));
    // The final answer drops the looking line and keeps the entries.
    backend->answerCameras({hardware, simulated});
    settle();
    EXPECT_EQ(titles(bar->connectMenu()), (QStringList{"ASI120MM Mini", simulatedTitle, "—", "Refresh"}));

    // A refresh looks again and keeps what is known meanwhile; a listing that ends empty says so.
    bar->connectMenu()->findChild<QAction*>("refreshCameras")->trigger();
    settle();
    // After Refresh the previous entries remain, with the looking line appended, until new results
    // come.
    EXPECT_EQ(titles(bar->connectMenu()), (QStringList{"ASI120MM Mini", simulatedTitle, looking, "—", "Refresh"}));
    // An empty report during a listing clears the entries but still says it is looking; "No
    // cameras found" appears only after the listing ends with none.
    backend->reportCameras({});
    settle();
    EXPECT_EQ(titles(bar->connectMenu()), (QStringList{looking, "—", "Refresh"}));
    backend->answerCameras({});
    settle();
    EXPECT_EQ(titles(bar->connectMenu()), (QStringList{"No cameras found", "—", "Refresh"}));
}

TEST_F(ControlBarTest, DisconnectReplacesTheConnectMenuOnceConnected) {
    publish(AppState::connected());
    // Once connected, both menu buttons are hidden and the disconnect button replaces them.
    EXPECT_FALSE(child<QToolButton>("connectMenuButton")->isVisible());
    EXPECT_FALSE(child<QToolButton>("simulationMenuButton")->isVisible());
    QPushButton* disconnect = child("disconnectButton");
    EXPECT_TRUE(disconnect->isVisible());
    EXPECT_TRUE(disconnect->isEnabled());
    // With no reason given, the tooltip is the plain action name.
    EXPECT_EQ(disconnect->toolTip(), "Disconnect");
    disconnect->click();
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::disconnect()}));

    SessionSnapshot guiding = snapshotIn(AppState::guiding());
    // A reason for disconnect both disables the button and replaces its tooltip.
    guiding.disabledReasons[ControlKind::disconnect] = "Stop guiding first.";
    publish(guiding);
    EXPECT_FALSE(disconnect->isEnabled());
    EXPECT_EQ(disconnect->toolTip(), "Stop guiding first.");
}

TEST_F(ControlBarTest, BrightSkyWithOnlyTheAcknowledgementMissingAsksFirst) {
    publish(brightSkyReady());
    // Calibrate and startGuiding both carry a reason, yet the button is enabled, because the only
    // hindrance is the unacknowledged reminder in daylight.
    EXPECT_TRUE(workflow()->isEnabled());
    EXPECT_TRUE(workflow()->property("prominent").toBool());
    // The tooltip is the calibrate one, not the Sun reason, because clicking will ask rather than
    // fail.
    EXPECT_EQ(workflow()->toolTip().toStdString(), calibrateTooltip);

    // Cancel: nothing is sent and nothing stays parked.
    workflow()->click();
    settle();
    // The click opens the alert instead of sending anything, and parks the guide action of the
    // calibrate-and-guide path.
    ASSERT_NE(bar->sunSafetyAlert(), nullptr);
    EXPECT_EQ(bar->sunSafetyAlert()->windowTitle(), "Sun safety");
    EXPECT_EQ(bar->sunSafetyAlert()->informativeText().toStdString(), controlbar::sunSafetyMessage);
    EXPECT_EQ(bar->pendingAfterSunSafety(), ControlBar::SunSafeAction::guide);
    EXPECT_TRUE(backend->intents().empty());
    ASSERT_NE(alertButton("cancel"), nullptr);
    EXPECT_EQ(alertButton("cancel")->text(), "Cancel");
    alertButton("cancel")->click();
    settle();
    EXPECT_EQ(bar->sunSafetyAlert(), nullptr);
    EXPECT_EQ(bar->pendingAfterSunSafety(), std::nullopt);
    EXPECT_TRUE(backend->intents().empty());

    // "I understand": the acknowledgement, then the parked calibrate-and-guide.
    workflow()->click();
    settle();
    ASSERT_NE(alertButton("iUnderstand"), nullptr);
    EXPECT_EQ(alertButton("iUnderstand")->text(), "I understand");
    EXPECT_TRUE(backend->intents().empty());
    // Confirming sends the acknowledgement before the parked action. The snapshot's calibration is
    // not valid, as its calibrate tooltip shows, so the parked guide begins with startCalibration.
    alertButton("iUnderstand")->click();
    settle();
    EXPECT_EQ(backend->intents(),
              (std::vector<UserIntent>{UserIntent::acknowledgeSunSafety(), UserIntent::startCalibration()}));
    EXPECT_EQ(bar->pendingAfterSunSafety(), std::nullopt);
    EXPECT_EQ(bar->sunSafetyAlert(), nullptr);
}

TEST_F(ControlBarTest, CalibrateOnlyIsSunGatedTooAndAnyDismissalClearsIt) {
    publish(brightSkyReady());
    // The More menu's calibrate item passes through the same gate, but it parks calibrate instead
    // of guide.
    QAction* calibrate = moreItem("calibrateOnly");
    EXPECT_EQ(calibrate->text(), "Calibrate Only");
    EXPECT_TRUE(calibrate->isEnabled());
    calibrate->trigger();
    settle();
    EXPECT_EQ(bar->pendingAfterSunSafety(), ControlBar::SunSafeAction::calibrate);
    // Closed another way (Escape in the alert): cleared, nothing sent.
    bar->sunSafetyAlert()->reject();
    settle();
    EXPECT_EQ(bar->pendingAfterSunSafety(), std::nullopt);
    EXPECT_TRUE(backend->intents().empty());

    // A second request while asking replaces the parked one; one alert only.
    calibrate->trigger();
    workflow()->click();
    settle();
    // Counts the alerts with this object name under the bar, so a second alert would show here.
    EXPECT_EQ(bar->findChildren<QMessageBox*>("sunSafetyAlert").size(), 1);
    EXPECT_EQ(bar->pendingAfterSunSafety(), ControlBar::SunSafeAction::guide);
    bar->sunSafetyAlert()->reject();
    settle();

    // Confirming from Calibrate Only sends the same two intents as the workflow button.
    calibrate->trigger();
    settle();
    alertButton("iUnderstand")->click();
    settle();
    EXPECT_EQ(backend->intents(),
              (std::vector<UserIntent>{UserIntent::acknowledgeSunSafety(), UserIntent::startCalibration()}));

    // Once acknowledged, the reminder is not due and the command acts at once.
    SessionSnapshot acknowledged = brightSkyReady();
    // With the acknowledgement set and no reasons left, nothing is gated. A valid calibration also
    // renames the item to Recalibrate.
    acknowledged.sunSafetyAcknowledged = true;
    acknowledged.disabledReasons.clear();
    acknowledged.calibration.isValid = true;
    publish(acknowledged);
    EXPECT_EQ(calibrate->text(), "Recalibrate");
    calibrate->trigger();
    settle();
    EXPECT_EQ(bar->sunSafetyAlert(), nullptr);
    // back() is checked because this test's earlier intents remain in the list.
    EXPECT_EQ(backend->intents().back(), UserIntent::startCalibration());
}

TEST_F(ControlBarTest, AnotherHindranceInABrightSkyKeepsTheButtonDisabled) {
    SessionSnapshot s = brightSkyReady();
    // A reason other than the Sun one on calibrate means the acknowledgement is no longer the only
    // hindrance. The button stays disabled and not prominent, and its tooltip shows that reason.
    s.disabledReasons[ControlKind::calibrate] = "the Moon is not detected.";
    publish(s);
    EXPECT_FALSE(workflow()->isEnabled());
    EXPECT_FALSE(workflow()->property("prominent").toBool());
    EXPECT_EQ(workflow()->toolTip(), "the Moon is not detected.");
    EXPECT_FALSE(moreItem("calibrateOnly")->isEnabled());

    // At night a reason that names Sun safety does not open the gate either.
    SessionSnapshot night = brightSkyReady();
    // Outside daylight the button stays disabled, with the Sun reason shown as given: the gate
    // also needs the daylight sky condition.
    night.skyCondition = SkyCondition::night;
    publish(night);
    EXPECT_FALSE(workflow()->isEnabled());
    EXPECT_EQ(workflow()->toolTip().toStdString(), sunReason);
}

TEST_F(ControlBarTest, WorkflowButtonFollowsTheCalibrationAndTarget) {
    // Each row sets calibration validity, target presence and state. It then names the expected
    // title and the ControlKind that governs the button, which the bar exposes in its "governing"
    // property.
    struct Row {
        const char* situation;
        bool valid;
        bool target;
        AppState state;
        const char* title;
        const char* governing;
    };
    // With a valid calibration and no target, setTargetCurrent governs, because clicking then sets
    // the target first (see the next test). While calibrating, the title is "Calibrating…"
    // whichever kind governs.
    const Row rows[] = {
        {"not calibrated", false, false, AppState::detecting(), "Calibrate & Guide", "calibrate"},
        {"valid, no target", true, false, AppState::detecting(), "Start Guiding", "setTargetCurrent"},
        {"valid, target", true, true, AppState::ready(), "Start Guiding", "startGuiding"},
        {"calibrating", false, false, AppState::calibrating(), "Calibrating\u2026", "calibrate"},
        {"recalibrating", true, true, AppState::calibrating(), "Calibrating\u2026", "startGuiding"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        SessionSnapshot s = snapshotIn(row.state);
        s.calibration.isValid = row.valid;
        // Only the target's presence matters to these rows, not its point.
        if (row.target) s.target = GuidingTarget{ImagePoint{10, 10}};
        publish(s);
        EXPECT_EQ(shownText(workflow()), QString::fromUtf8(row.title));
        EXPECT_EQ(workflow()->property("governing").toString(), row.governing);
        EXPECT_TRUE(workflow()->isEnabled());
        // The tooltip depends only on calibration validity, not on target or state.
        EXPECT_EQ(workflow()->toolTip().toStdString(), row.valid ? "Start guiding." : calibrateTooltip);
    }

    // "Start Guiding" follows its governing control's reason.
    SessionSnapshot blocked = snapshotIn(AppState::detecting());
    blocked.calibration.isValid = true;
    // A reason on the governing kind alone disables the button and becomes its tooltip, even
    // though calibrate and startGuiding carry none.
    blocked.disabledReasons[ControlKind::setTargetCurrent] = "the Moon is not detected.";
    publish(blocked);
    EXPECT_FALSE(workflow()->isEnabled());
    EXPECT_EQ(workflow()->toolTip(), "the Moon is not detected.");
}

TEST_F(ControlBarTest, ValidCalibrationWithoutTargetSetsTheTargetThenGuides) {
    SessionSnapshot s = snapshotIn(AppState::detecting());
    s.calibration.isValid = true;
    publish(s);
    workflow()->click();
    settle();
    // The first click sends only setTarget with the current lunar centre; startGuiding is held
    // back.
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::setTarget(TargetChoice::currentLunarCenter())}));
    // Once the backend's complete call brings the state to ready, the bar follows with
    // startGuiding without another click.
    backend->complete(0, AppState::ready());
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::setTarget(TargetChoice::currentLunarCenter()),
                                                           UserIntent::startGuiding()}));
}

TEST_F(ControlBarTest, TargetChangeWhileGuidingAsksFirst) {
    publish(AppState::detecting());
    moreItem("setTargetImageCenter")->trigger();
    settle();
    // Outside guiding, the choice is sent at once and no confirmation is created.
    EXPECT_EQ(bar->targetConfirmation(), nullptr);
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::setTarget(TargetChoice::imageCenter())}));
    // The recorded intents are emptied so the next phase sees only its own.
    backend->sent.clear();

    publish(AppState::guiding());
    moreItem("setTargetImageCenter")->trigger();
    settle();
    ASSERT_NE(bar->targetConfirmation(), nullptr);
    EXPECT_EQ(bar->targetConfirmation()->text(), "Changing the target stops guiding.");
    // While guiding, the choice is held in confirmTargetChange and nothing is sent until the
    // dialog is answered.
    EXPECT_EQ(bar->confirmTargetChange(), TargetChoice::imageCenter());
    EXPECT_TRUE(backend->intents().empty());
    // Dismissed: nothing sent.
    bar->targetConfirmation()->findChild<QPushButton*>("cancel")->click();
    settle();
    EXPECT_EQ(bar->confirmTargetChange(), std::nullopt);
    EXPECT_TRUE(backend->intents().empty());

    // A different menu choice asks again. Confirming sends that choice, not the earlier one, and
    // clears the held value.
    moreItem("setTargetCurrent")->trigger();
    settle();
    auto* set = bar->targetConfirmation()->findChild<QPushButton*>("setTargetAndStop");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->text(), "Set Target and Stop Guiding");
    set->click();
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::setTarget(TargetChoice::currentLunarCenter())}));
    EXPECT_EQ(bar->confirmTargetChange(), std::nullopt);
}

TEST_F(ControlBarTest, TestPulsesShowTheirLengthInWholeMilliseconds) {
    struct Row {
        Duration length;
        const char* north;
        const char* west;
    };
    // The values show rounding to the nearest whole millisecond: 1.5 ms gives 2, 2.4999 ms gives
    // 2, and 0.25 s gives 250.
    const Row rows[] = {
        {Duration::fromMilliseconds(1.5), "Send one 2 ms pulse on ST-4 line N.", "Send one 2 ms pulse on ST-4 line W."},
        {Duration::fromSeconds(0.25), "Send one 250 ms pulse on ST-4 line N.", "Send one 250 ms pulse on ST-4 line W."},
        {Duration::fromMilliseconds(2.4999), "Send one 2 ms pulse on ST-4 line N.", "Send one 2 ms pulse on ST-4 line W."},
    };
    for (const Row& row : rows) {
        SessionSnapshot s = snapshotIn(AppState::detecting());
        s.configuration.manualTestPulse = row.length;
        publish(s);
        // A detecting snapshot with no manualPulse reason enables the pulse buttons.
        EXPECT_TRUE(child("pulseN")->isEnabled());
        EXPECT_EQ(child("pulseN")->toolTip(), row.north);
        EXPECT_EQ(child("pulseW")->toolTip(), row.west);
    }
    EXPECT_EQ(child("pulseS")->text(), "S");
    child("pulseE")->click();
    settle();
    // The E button sends a manualPulse intent for east.
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::manualPulse(GuideDirection::east)}));

    SessionSnapshot guiding = snapshotIn(AppState::guiding());
    // One manualPulse reason disables all four buttons and becomes the tooltip of each.
    guiding.disabledReasons[ControlKind::manualPulse] = "Not while guiding.";
    publish(guiding);
    for (const char* name : {"pulseN", "pulseS", "pulseE", "pulseW"}) {
        EXPECT_FALSE(child(name)->isEnabled());
        EXPECT_EQ(child(name)->toolTip(), "Not while guiding.");
    }
}

TEST_F(ControlBarTest, MoreMenuShowsOneOfEachPairByState) {
    struct Row {
        const char* situation;
        AppState state;
        const char* preview;
        const char* detection;
    };
    // Preview reads Stop in each state from previewing through stopped, and detection reads Stop
    // from detecting on. Disconnected, connected and error show both Start items.
    const Row rows[] = {
        {"disconnected", AppState::disconnected(), "Start Preview", "Detect the Moon"},
        {"connected", AppState::connected(), "Start Preview", "Detect the Moon"},
        {"previewing", AppState::previewing(), "Stop Preview", "Detect the Moon"},
        {"detecting", AppState::detecting(), "Stop Preview", "Stop Detecting"},
        {"calibrating", AppState::calibrating(), "Stop Preview", "Stop Detecting"},
        {"ready", AppState::ready(), "Stop Preview", "Stop Detecting"},
        {"guiding", AppState::guiding(), "Stop Preview", "Stop Detecting"},
        {"stopped", AppState::stopped(StopReason::user()), "Stop Preview", "Stop Detecting"},
        {"error", AppState::error(AppError::cameraDisconnected("USB")), "Start Preview", "Detect the Moon"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        publish(row.state);
        EXPECT_EQ(titles(bar->moreMenu(), true),
                  (QStringList{row.preview, row.detection, "—", "Set Target to Current Lunar Position",
                               "Set Target to Image Center", "Reset Target",
                               "Tip: click the preview to place the target.", "—", "Calibrate Only"}));
    }
    // Each action has either no tooltip or one equal to its text, so the menu carries no separate
    // hints.
    for (QAction* a : bar->moreMenu()->actions()) EXPECT_TRUE(a->toolTip().isEmpty() || a->toolTip() == a->text());

    // Enabled states follow the engine; each item sends its intent.
    SessionSnapshot s = snapshotIn(AppState::detecting());
    // A reason on resetTarget disables only its item; items without a reason stay enabled.
    s.disabledReasons[ControlKind::resetTarget] = "No target.";
    publish(s);
    EXPECT_FALSE(moreItem("resetTarget")->isEnabled());
    EXPECT_TRUE(moreItem("stopPreview")->isEnabled());
    // Both triggers come before one settle(), and the intents arrive in trigger order.
    moreItem("stopPreview")->trigger();
    moreItem("stopDetecting")->trigger();
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::stopPreview(), UserIntent::disableDetection()}));
}

TEST_F(ControlBarTest, RecordFramesTogglesFrameRecording) {
    auto* record = child<QCheckBox>("recordFrames");
    // Without a snapshot, the click sends setFrameRecording with the checkbox's new checked state.
    record->click();
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::setFrameRecording(true)}));

    SessionSnapshot s = snapshotIn(AppState::guiding());
    s.isRecordingFrames = true;
    // The published isRecordingFrames sets the check mark, and the box stays enabled while
    // guiding.
    publish(s);
    EXPECT_TRUE(record->isChecked());
    EXPECT_TRUE(record->isEnabled());
    record->click();
    settle();
    EXPECT_EQ(backend->intents(),
              (std::vector<UserIntent>{UserIntent::setFrameRecording(true), UserIntent::setFrameRecording(false)}));
    // Redrawing from a snapshot sends nothing.
    s.isRecordingFrames = false;
    publish(s);
    EXPECT_FALSE(record->isChecked());
    // Still two: the check-mark change made by publish is not sent back as an intent.
    EXPECT_EQ(backend->intents().size(), 2u);
}

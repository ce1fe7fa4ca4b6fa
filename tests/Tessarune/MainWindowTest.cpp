/*
 * Tests of the main window built by the fixture. Each test publishes session snapshots or posts
 * app notifications, lets the event loop settle, and then checks which children are visible, where
 * they sit, what text they show and which colour families a grab of the window contains.
 * MainWindowTest adds helpers. visible and placed look children up by object name, through the
 * fixture's child(), which fails the test when the name is missing. grab renders the window and
 * any given dialogs into an image that is both checked and saved next to the test executable.
 * anyOf scans a rectangle for a colour family.
 */
#include <QCoreApplication>
#include <QDir>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "Tessarune/AppNotifications.hpp"
#include "Tessarune/ControlBar.hpp"
#include "Tessarune/ExportSheet.hpp"
#include "Tessarune/MainWindow.hpp"
#include "Tessarune/StopButton.hpp"
#include "tests/Tessarune/MainWindowFixture.hpp"
#include "tests/support/CameraSnapshots.hpp"

using namespace tessarune;

namespace {

// Adds name-based visibility and geometry lookups, a saving window grab and a pixel search to the
// main-window fixture.
class MainWindowTest : public MainWindowFixture {
protected:
    // isVisibleTo(window) also looks at the child's ancestors up to the window, so a label inside
    // a hidden strip counts as hidden.
    bool visible(const char* name) const { return child(name)->isVisibleTo(window.get()); }
    // The window's top-left corner of a child.
    QRect placed(const char* name) const {
        // Geometry checks below compare these window coordinates directly, so a top() of 0 means
        // flush with the window's top edge.
        QWidget* w = child(name);
        return QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size());
    }

    // A grab of the window with the open dialogs drawn where a user sees them (centred on it),
    // written to the build folder.
    QImage grab(const QString& fileName, const std::vector<QWidget*>& dialogs = {}) {
        // Settling first lets pending layout and paint events land, so the grab matches what the
        // checks measured.
        settle();
        QImage image = window->grab().toImage();
        {
            // The enclosing braces end the painter before the image is saved or returned, so every
            // dialog is drawn by then.
            QPainter painter(&image);
            for (QWidget* dialog : dialogs) {
                const QImage shown = dialog->grab().toImage();
                // Horizontally centred, a third of the way down. For example, a 520×200 dialog on
                // a 1100×720 window lands at x=(1100-520)/2=290 and y=(720-200)/3=173.
                painter.drawImage((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 3, shown);
            }
        }
        // The file goes to the executable's folder. The image is returned whether or not the save
        // succeeds.
        image.save(QDir(QCoreApplication::applicationDirPath()).filePath(fileName));
        return image;
    }
    // Whether any pixel of `area` belongs to the colour family.
    static bool anyOf(const QImage& image, const QRect& area, const std::string& wanted) {
        // top()..bottom() and left()..right() are inclusive, because QRect's bottom() is
        // top()+height()-1, so every pixel of the area is visited.
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                // valid() skips coordinates outside the image, so a rectangle that overhangs the
                // grab is tolerated. The scan stops at the first match.
                if (image.valid(x, y) && family(image.pixelColor(x, y)) == wanted) return true;
            }
        }
        return false;
    }
};

}  // namespace

// Escape must produce exactly one stopGuiding intent at the ahead priority, whatever the published
// state, even while a button holds the focus.
TEST_F(MainWindowTest, EscapeSendsAHighPriorityStopInEveryState) {
    struct Row {
        const char* situation;
        std::optional<AppState> state;
    };
    // The first row publishes nothing, so the window is still in its pre-snapshot state. Later
    // rows each publish on top of the previous one.
    const Row rows[] = {
        {"no snapshot", std::nullopt},
        {"disconnected", AppState::disconnected()},
        {"connected", AppState::connected()},
        {"previewing", AppState::previewing()},
        {"detecting", AppState::detecting()},
        {"calibrating", AppState::calibrating()},
        {"ready", AppState::ready()},
        {"guiding", AppState::guiding()},
        {"stopped", AppState::stopped(StopReason::user())},
        {"error", AppState::error(AppError::cameraDisconnected("USB"))},
    };
    // A child with the focus does not swallow it.
    QWidget* focused = child<QPushButton>("workflowButton");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        if (row.state) publish(*row.state);
        // The backend record is cleared per row, so the count below reflects only this key press.
        backend->sent.clear();
        focused->setFocus();
        QTest::keyClick(focused, Qt::Key_Escape);
        settle();
        // ASSERT ends the test at the first row that sends no intent or several, which also keeps
        // the sent[0] reads from running on an empty record.
        ASSERT_EQ(backend->sent.size(), 1u);
        EXPECT_EQ(backend->sent[0].intent, UserIntent::stopGuiding());
        EXPECT_EQ(backend->sent[0].priority, IntentPriority::ahead);
    }
}

// Repeated export posts share one non-modal sheet. After it is closed, a new post opens a visible
// sheet again, and rejecting that one removes it from the window.
TEST_F(MainWindowTest, TwoExportPostsOpenOneSheet) {
    AppNotifications::post(AppNotifications::showExport);
    settle();
    ExportSheet* sheet = window->exportSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::NonModal);
    AppNotifications::post(AppNotifications::showExport);
    settle();
    // The same pointer after the second post means the open sheet was reused rather than replaced.
    EXPECT_EQ(window->exportSheet(), sheet);
    EXPECT_EQ(window->findChildren<ExportSheet*>().size(), 1);

    // Closed, the next post opens a fresh one.
    sheet->findChild<QPushButton*>("closeButton")->click();
    // Checked right after the click with no settle, so showsExport must already be false
    // synchronously.
    EXPECT_FALSE(window->showsExport());
    AppNotifications::post(AppNotifications::showExport);
    settle();
    ASSERT_NE(window->exportSheet(), nullptr);
    EXPECT_TRUE(window->exportSheet()->isVisible());
    // findChildren also finds hidden widgets, so a count of 0 after settling means the rejected
    // sheet is no longer a child of the window at all.
    window->exportSheet()->reject();
    settle();
    EXPECT_EQ(window->findChildren<ExportSheet*>().size(), 0);
}

// Two posts before a single settle still yield one help view. Its texts are compared in order, and
// Return closes it.
TEST_F(MainWindowTest, SafetyHelpShowsItsTextsAndReturnClosesIt) {
    AppNotifications::post(AppNotifications::showSafetyHelp);
    AppNotifications::post(AppNotifications::showSafetyHelp);
    settle();
    SafetyHelpView* help = window->safetyHelp();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(window->findChildren<SafetyHelpView*>().size(), 1);
    std::vector<std::string> texts = shownTexts(help);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Safety Limitations",
                         "A guide output may stay active if the computer crashes or USB communication fails completely "
                         "during a pulse. Software cannot guarantee release in that case. Tessarune bounds every pulse "
                         "to the configured maximum (default 1.5 s), runs a watchdog that releases all outputs, and "
                         "releases all ST-4 lines whenever it connects to a camera, stops, hits an error or quits.",
                         "Stay with the mount while guiding. If the mount keeps moving after Stop Guiding, unplug the "
                         "ST-4 cable. Tessarune never changes the mount's mode, alignment, parking or tracking.",
                         "Daytime and twilight",
                         "Pointing optics at or near the Sun can destroy cameras and cause permanent eye damage. "
                         "Tessarune only sends small ST-4 corrections and never slews the mount, and it cannot know "
                         "where the Sun is. In a bright sky it asks you once per session to confirm this before "
                         "calibration or guiding starts, and shows a banner while the sky is bright.",
                     }));
    // The help view has a fixed width of 520, which the half-width check below uses.
    EXPECT_EQ(help->width(), 520);
    EXPECT_EQ(help->okButton()->text(), "OK");
    // The OK button sits at the right.
    EXPECT_GT(help->okButton()->geometry().left(), help->width() / 2);
    grab("mainwindow-safety-help.png", {help});

    // Return is sent to the view itself rather than to the button, and after settling the view
    // must be gone.
    QTest::keyClick(help, Qt::Key_Return);
    settle();
    EXPECT_FALSE(window->showsSafety());
    EXPECT_EQ(window->findChildren<SafetyHelpView*>().size(), 0);
}

// The Sun banner depends on the sky, on acknowledgement and on whether a camera is present. The
// mode strip depends on simulation, replay and recording.
TEST_F(MainWindowTest, BannersFollowTheSkyAndTheCamera) {
    // Before the first snapshot: neither strip; the rest is there.
    EXPECT_FALSE(visible("sunSafetyBanner"));
    EXPECT_FALSE(visible("modeBanner"));
    // Before any snapshot, these working areas are already visible.
    for (const char* name : {"previewView", "stopButton", "statusPanel", "controlBar", "errorPlot", "messagesView"}) {
        EXPECT_TRUE(visible(name)) << name;
    }

    struct Row {
        const char* situation;
        SkyCondition sky;
        bool acknowledged;
        bool sunBanner;
        // Rows that name no state use detecting. The last three rows pair daylight with a state
        // that has no live camera, or with a stopped session.
        AppState state = AppState::detecting();
    };
    const Row skies[] = {
        {"night", SkyCondition::night, false, false},
        {"twilight, acknowledged", SkyCondition::twilight, true, true},
        {"daylight", SkyCondition::daylight, false, true},
        // The sky is the last camera's: without a camera there is no sky to warn about.
        {"daylight, camera disconnected", SkyCondition::daylight, false, false, AppState::disconnected()},
        {"daylight, camera lost", SkyCondition::daylight, false, false,
         AppState::error(AppError::cameraDisconnected("USB reset"))},
        {"daylight, guiding stopped", SkyCondition::daylight, true, true, AppState::stopped(StopReason::user())},
    };
    for (const Row& row : skies) {
        SCOPED_TRACE(row.situation);
        // Each row starts from a fresh snapshot in its state and overrides only the sky and the
        // acknowledgement.
        SessionSnapshot s = snapshotIn(row.state);
        s.skyCondition = row.sky;
        s.sunSafetyAcknowledged = row.acknowledged;
        publish(s);
        EXPECT_EQ(visible("sunSafetyBanner"), row.sunBanner);
    }
    EXPECT_TRUE(shows(child("sunSafetyBanner"), SunSafetyBanner::text));

    // Simulated, then replayed frames; the Sun banner sits above the mode strip.
    SessionSnapshot replay = snapshotIn(AppState::detecting());
    // Twilight keeps the Sun banner on, so the order of the two strips can be checked below.
    replay.skyCondition = SkyCondition::twilight;
    replay.isSimulation = true;
    publish(replay);
    EXPECT_TRUE(visible("modeBanner"));
    EXPECT_EQ(child<QLabel>("modeText")->text(), "SIMULATION — no hardware is being controlled");
    EXPECT_FALSE(visible("recLabel"));
    EXPECT_TRUE(window->modeBanner()->isTinted());
    // The Sun banner starts at y=0 and the mode strip lies below it.
    EXPECT_LT(placed("sunSafetyBanner").top(), placed("modeBanner").top());
    EXPECT_EQ(placed("sunSafetyBanner").top(), 0);
    // isSimulation stays true, but a replay frame origin switches the strip text from SIMULATION
    // to REPLAY.
    replay.frameInfo = FrameInfo(64, 48, Duration::milliseconds(5), 0, FrameOrigin::replay("2025-01-02T21-03-04Z_3fa9c1"),
                                 1, std::nullopt);
    publish(replay);
    EXPECT_EQ(child<QLabel>("modeText")->text(), "REPLAY — recorded frames, no hardware");
    QImage tinted = grab("mainwindow-replay.png");
    // The area is trimmed by 2 px top and bottom and by 200 px on the right before looking for the
    // strip's yellow.
    EXPECT_TRUE(anyOf(tinted, placed("modeBanner").adjusted(0, 2, -200, -2), "yellow"));
    // (4,4) lies inside the Sun banner, which sits at the very top.
    EXPECT_EQ(family(tinted.pixelColor(4, 4)), "orange");

    // A recording hardware camera: only a red "REC", no yellow.
    SessionSnapshot recording = snapshotIn(AppState::guiding());
    recording.isRecordingFrames = true;
    recording.frameInfo = FrameInfo(64, 48, Duration::milliseconds(5), 0, FrameOrigin::hardware("ASI120MM Mini"), 1,
                                    std::nullopt);
    publish(recording);
    EXPECT_FALSE(visible("sunSafetyBanner"));
    EXPECT_TRUE(visible("modeBanner"));
    EXPECT_FALSE(visible("modeLabel"));
    EXPECT_TRUE(visible("recLabel"));
    EXPECT_EQ(child<QLabel>("recText")->text(), "REC");
    EXPECT_FALSE(window->modeBanner()->isTinted());
    const QImage image = grab("mainwindow-recording.png");
    const QRect strip = placed("modeBanner");
    // No yellow may appear anywhere in the strip, while the REC label itself must contain red.
    EXPECT_FALSE(anyOf(image, strip, "yellow"));
    EXPECT_TRUE(anyOf(image, placed("recLabel"), "red"));
    EXPECT_GT(placed("recLabel").left(), window->width() / 2);  // on the right
}

// The fixed sizes are checked with both banners shown (daylight, simulation) at the fixture's
// 1100×720.
TEST_F(MainWindowTest, FixedLayoutSizes) {
    SessionSnapshot s = snapshotIn(AppState::detecting());
    s.skyCondition = SkyCondition::daylight;
    s.isSimulation = true;
    publish(s);
    settle();
    EXPECT_EQ(placed("rightColumn").width(), 320);
    // QRect right() is inclusive, so width()-1 means flush with the window's right edge. The same
    // holds for bottom() and height()-1 below.
    EXPECT_EQ(placed("rightColumn").right(), window->width() - 1);
    EXPECT_EQ(placed("bottomRow").height(), 190);
    EXPECT_EQ(placed("bottomRow").bottom(), window->height() - 1);
    EXPECT_EQ(placed("messagesView").width(), 420);
    EXPECT_EQ(placed("messagesView").right(), window->width() - 1);
    // The stop button inside the column's 12-pixel padding, the status panel scrolling below it.
    EXPECT_EQ(placed("stopButton").left() - placed("rightColumn").left(), 12);
    EXPECT_EQ(placed("stopButton").top() - placed("rightColumn").top(), 12);
    // 320 minus 12 px padding on each side gives a 296 px stop button.
    EXPECT_EQ(placed("stopButton").width(), 320 - 24);
    // The status panel is the scroll area's content widget, so it scrolls below the fixed stop
    // button.
    EXPECT_EQ(child<QScrollArea>("statusScroll")->widget(), child("statusPanel"));
    EXPECT_GT(placed("statusScroll").top(), placed("stopButton").bottom());
    // The control bar lies between the work area and the bottom row, with its padding.
    EXPECT_GT(placed("controlBar").top(), placed("workArea").bottom());
    EXPECT_LT(placed("controlBar").bottom(), placed("bottomRow").top());
    EXPECT_EQ(child("controlBar")->layout()->contentsMargins(), QMargins(12, 8, 12, 8));
    // Everything fits the application's smallest window, banners included.
    EXPECT_LE(window->minimumSizeHint().width(), 1100);
    EXPECT_LE(window->minimumSizeHint().height(), 720);
    EXPECT_EQ(window->size(), QSize(1100, 720));
    // The preview takes the remaining width.
    EXPECT_EQ(placed("previewView").left(), 0);
    // The preview starts at x=0 and spans at least 1100-320-4=776 px, allowing up to 4 px beside
    // the right column.
    EXPECT_GE(placed("previewView").width(), 1100 - 320 - 4);
}

TEST_F(MainWindowTest, GrabWithoutASnapshot) {
    const QImage image = grab("mainwindow-no-snapshot.png");
    // The grab has the window's size, which is the fixture default of 1100×720.
    ASSERT_EQ(image.size(), QSize(1100, 720));
    // No banner at the top: the preview's background, not orange.
    EXPECT_NE(family(image.pixelColor(4, 4)), "orange");
    // STOP is grey (nothing to stop).
    const QRect stop = placed("stopButton");
    // This samples 6 px in from the stop button's left edge, at its vertical centre.
    EXPECT_EQ(family(image.pixelColor(stop.left() + 6, stop.center().y())), "grey");
    EXPECT_TRUE(visible("connectMenuButton"));
}

// Clicking the workflow button under a daylight sky with calibrate disabled opens a non-modal
// Sun-safety alert. Neither the alert nor its cancel sends any intent.
TEST_F(MainWindowTest, GrabBrightSkyWithTheSunSafetyAlert) {
    SessionSnapshot s = snapshotIn(AppState::detecting());
    s.skyCondition = SkyCondition::daylight;
    s.isSimulation = true;
    s.disabledReasons[ControlKind::calibrate] = "acknowledge the Sun-safety reminder first (bright sky).";
    publish(s);
    child<QPushButton>("workflowButton")->click();
    settle();
    QMessageBox* alert = window->controlBar()->sunSafetyAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowModality(), Qt::NonModal);
    const QImage image = grab("mainwindow-sun-safety-alert.png", {alert});
    // The orange banner across the top, the yellow simulation strip below it.
    EXPECT_EQ(family(image.pixelColor(4, 4)), "orange");
    // Both top corners are orange, so the banner spans the full width. The right edge at the mode
    // strip's centre height is yellow.
    EXPECT_EQ(family(image.pixelColor(window->width() - 5, 4)), "orange");
    EXPECT_EQ(family(image.pixelColor(window->width() - 5, placed("modeBanner").center().y())), "yellow");
    EXPECT_TRUE(backend->intents().empty());
    alert->findChild<QPushButton*>("cancel")->click();
    settle();
    EXPECT_TRUE(backend->intents().empty());
}

TEST_F(MainWindowTest, GrabGuidingAndAnErrorState) {
    publish(AppState::guiding());
    QImage image = grab("mainwindow-guiding.png");
    // The stop rectangle is taken once and reused for the error grab, so the check assumes the
    // button does not move between the two states.
    const QRect stop = placed("stopButton");
    EXPECT_EQ(family(brightestNear(image, stop.left() + 8, stop.center().y())), "red");

    // The error snapshot has one error-level message and a disabled reason for stop, which should
    // grey the button and put red in the message list.
    SessionSnapshot failed = snapshotIn(AppState::error(AppError::cameraDisconnected("USB")));
    failed.messages = {{1, UserMessage::Level::error, "Camera disconnected: USB", wallNow}};
    failed.disabledReasons[ControlKind::stopGuiding] = "Guiding and calibration are not active.";
    publish(failed);
    image = grab("mainwindow-error.png");
    EXPECT_EQ(family(image.pixelColor(stop.left() + 6, stop.center().y())), "grey");
    // The error's red symbol in the message list.
    EXPECT_TRUE(anyOf(image, placed("messagesView"), "red"));
    EXPECT_TRUE(visible("disconnectButton"));
}

// A guiding snapshot with most status fields filled is shown at two window sizes, with a normal
// and an over-long camera name. No label may be cut off or run into the vertical scroll bar.
TEST_F(MainWindowTest, StatusColumnShowsEveryValueWholeAndClearOfItsScrollBar) {
    SessionSnapshot s = cameraSnapshot(Duration::milliseconds(250), 120);
    s.state = AppState::guiding();
    s.guideOutputConnected = true;
    LunarDisk disk;
    disk.center = {959.5, 539.5};
    disk.radius = 300;
    SkyMeasurement sky;
    sky.contrastRatio = 12.3;
    sky.unevenness = 0.35;
    s.detection = LunarDetection(1, Timestamp{}, DetectionResult::detected(disk), 0.93, Duration{}, true, sky,
                                 SkyCondition::night, std::nullopt);
    s.target = GuidingTarget{ImagePoint{1000.25, 560.75}};
    s.trackingError = ImageVector{-40.75, -21.25};
    s.lastPulse = PulseRecord{MonotonicTime{1}, GuideDirection::north, Duration::fromSeconds(1.25),
                              PulseOrigin::manualTest, "completed"};
    s.coasting.phase = CoastingStatus::Phase::building(Duration::seconds(90));
    s.calibration.isValid = true;
    s.calibration.age = Duration::seconds(600);
    s.calibration.rates = {{GuideDirection::north, ImageVector{3, 4}}};
    s.autoExposure.settings.exposureAuto = true;
    s.autoExposure.limit = AutoExposureLimit::maxExposure;
    // A replayed session's camera name is longer than the row: it gives way, whole in its tooltip.
    const std::string replayName = "Replay 2025-01-02T21-03-04Z_3fa9c1 with a longer folder name";
    // The copy differs only in the camera model, so any layout difference comes from the name's
    // length.
    SessionSnapshot replay = s;
    replay.camera->model = replayName;

    auto* panel = child("statusPanel");
    auto* scroll = child<QScrollArea>("statusScroll");
    // Four combinations in all. The last one shown is the long name at 1600×1000, which the
    // camera-row checks below rely on.
    for (const QSize size : {QSize(1100, 720), QSize(1600, 1000)}) {
        for (const SessionSnapshot& shown : {s, replay}) {
            SCOPED_TRACE(size.width());
            SCOPED_TRACE(shown.camera->model);
            window->resize(size);
            publish(shown);
            settle();
            EXPECT_EQ(cutOff(panel), std::vector<std::string>{});
            // mapTo(QPoint(width,0)) gives the x just past each label's right edge. A label ending
            // at 1070 needs the scroll bar to start at 1074 or later, which leaves a 4 px gap.
            const int scrollBarLeft = scroll->verticalScrollBar()->mapTo(window.get(), QPoint(0, 0)).x();
            for (QLabel* label : panel->findChildren<QLabel*>()) {
                if (!label->isVisibleTo(panel)) continue;
                EXPECT_LE(label->mapTo(window.get(), QPoint(label->width(), 0)).x() + 4, scrollBarLeft)
                    << label->text().toStdString();
            }
        }
    }
    QWidget* cameraRow = nullptr;
    // The camera row is found by its "label" property. If several rows match, the last one wins.
    for (QWidget* row : panel->findChildren<QWidget*>("indicatorRow")) {
        if (row->property("label") == "Camera") cameraRow = row;
    }
    ASSERT_NE(cameraRow, nullptr);
    auto* value = cameraRow->findChild<QLabel*>("value");
    // Even at the wider size, the long name is marked elided, while text() and the tooltip both
    // hold the whole name.
    EXPECT_EQ(value->text().toStdString(), replayName);
    EXPECT_TRUE(value->property("elided").toBool());
    EXPECT_EQ(value->toolTip().toStdString(), replayName);
    grab("mainwindow-status-column.png");
}

// Frames that stopped: the stall notes fit the status column whole, at the smallest window too.
TEST_F(MainWindowTest, StalledFramesFitTheStatusColumn) {
    // A replay camera with a detected disk and stalled frames must show both stall notes uncut at
    // the smallest and a larger window size.
    SessionSnapshot s = snapshotIn(AppState::detecting());
    s.camera = CameraDescriptor{"replay:2025-01-02T21-03-04Z_3fa9c1", "Replay 2025-01-02T21-03-04Z_3fa9c1", 0, 0, 4.0,
                                true, true};
    s.detection = LunarDetection(9, Timestamp{}, DetectionResult::detected(LunarDisk{{960, 540}, 170}), 1.0, Duration{},
                                 false, std::nullopt, SkyCondition::night, std::nullopt);
    s.framesStalled = true;
    auto* panel = child("statusPanel");
    for (const QSize size : {QSize(1100, 720), QSize(1600, 1000)}) {
        SCOPED_TRACE(size.width());
        // The window is resized before publishing and then settled, so the cut-off check measures
        // the layout at that size.
        window->resize(size);
        publish(s);
        settle();
        EXPECT_EQ(cutOff(panel), std::vector<std::string>{});
        EXPECT_TRUE(shows(panel, "No frames arriving."));
        EXPECT_TRUE(shows(panel, "Stale: no new frames."));
    }
    grab("mainwindow-frames-stalled.png");
}

/*
 * Widget tests for the guiding panels. Each test builds a panel on the fixture's launched model
 * and publishes SessionSnapshot values through it. It then reads back label texts, properties,
 * painted pixels and the plot content the panels prepare. Status rows are found by their "label"
 * property and read through children named "value" and "indicator". Buttons are clicked, and the
 * intents that reach the fixture's backend are compared. Tests that read pixels or layout first
 * resize and show the widget and call settle(), so geometry and painting exist.
 */
#include <QLocale>
#include <QPushButton>
#include <QTest>

#include "Tessarune/CalibrationPanel.hpp"
#include "Tessarune/ErrorPlot.hpp"
#include "Tessarune/FocusPanel.hpp"
#include "Tessarune/MessagesView.hpp"
#include "Tessarune/StatusPanel.hpp"
#include "Tessarune/StopButton.hpp"
#include "tests/Tessarune/GuidingPanelsFixture.hpp"

using namespace tessarune;

namespace {

// Returns the first visible descendant whose "label" property matches. A hidden row counts as
// absent, which is how tests check that a row has gone.
QWidget* rowLabelled(const QWidget* panel, const QString& label) {
    for (QWidget* row : panel->findChildren<QWidget*>()) {
        if (row->property("label").toString() == label && row->isVisibleTo(panel)) return row;
    }
    return nullptr;
}
// Returns the text of the row's QLabel child named "value", or "<no row>" when no visible row has
// that label, so a missing row compares like any other value.
QString valueOf(const QWidget* panel, const QString& label) {
    QWidget* row = rowLabelled(panel, label);
    if (!row) return QStringLiteral("<no row>");
    return row->findChild<QLabel*>("value")->text();
}
// Reads the "on" property of the row's "indicator" child. Precondition: the row is visible and has
// an indicator.
bool dotOn(const QWidget* panel, const QString& label) {
    return rowLabelled(panel, label)->findChild<QWidget*>("indicator")->property("on").toBool();
}

}  // namespace

// --- Status panel ----------------------------------------------------------------------------

TEST_F(GuidingPanelsTest, StatusPanelWithoutASnapshot) {
    // Before any publish the panel shows its defaults: nothing connected, no Cloud hold row,
    // placeholder texts and no acknowledge button.
    StatusPanel panel(model.get());
    EXPECT_EQ(valueOf(&panel, "Camera"), "Not connected");
    EXPECT_FALSE(dotOn(&panel, "Camera"));
    EXPECT_EQ(valueOf(&panel, "ST-4 output"), "Not connected");
    EXPECT_EQ(panel.findChild<QLabel*>("stateTitle")->text(), "Disconnected");
    EXPECT_EQ(rowLabelled(&panel, "Cloud hold"), nullptr);
    for (const char* text : {"Detection off", "No target", "None yet", "Not calibrated"}) {
        EXPECT_TRUE(shows(&panel, text)) << text;
    }
    EXPECT_EQ(panel.findChild<QPushButton*>("acknowledge"), nullptr);
}

TEST_F(GuidingPanelsTest, StatusPanelShowsTheSnapshotsValues) {
    StatusPanel panel(model.get());
    SessionSnapshot snapshot = snapshotIn(AppState::guiding());
    snapshot.guideOutputConnected = true;
    SkyMeasurement sky;
    sky.contrastRatio = 3;
    sky.unevenness = 0.35;
    LunarDisk disk;
    disk.center = {100, 50};
    disk.radius = 80;
    snapshot.detection = LunarDetection(1, Timestamp{}, DetectionResult::detected(disk), 0.125, Duration{}, false, sky,
                                        SkyCondition::night, std::nullopt);
    snapshot.configuration.confidenceThreshold = 0.6;
    snapshot.target = GuidingTarget{ImagePoint{100, 51.25}};
    snapshot.trackingError = ImageVector{0, -1.25};
    snapshot.lastPulse = PulseRecord{MonotonicTime{1}, GuideDirection::north, Duration::fromSeconds(0.0125),
                                     PulseOrigin::guiding, "completed"};
    snapshot.coasting.phase = CoastingStatus::Phase::building(Duration::seconds(90));
    publish(snapshot);

    EXPECT_TRUE(dotOn(&panel, "Camera"));
    EXPECT_TRUE(dotOn(&panel, "ST-4 output"));
    EXPECT_EQ(panel.findChild<QLabel*>("stateTitle")->text(), "Guiding");
    // The building phase with 90 s left reads as minutes and seconds, 1:30, and the row carries
    // its explanatory tooltip.
    EXPECT_EQ(valueOf(&panel, "Cloud hold"), "Ready in 1:30");
    EXPECT_EQ(rowLabelled(&panel, "Cloud hold")->toolTip(),
              "Whether Tessarune could hold the Moon's position if a cloud hid it now.");
    // The confidence of 0.125 shows with two decimals as 0.12.
    EXPECT_EQ(valueOf(&panel, "Confidence"), "0.12");
    EXPECT_FALSE(dotOn(&panel, "Confidence"));  // below the threshold
    // Center comes from the detected disk (100, 50), not from the target (100, 51.25).
    EXPECT_EQ(valueOf(&panel, "Center"), "100.0, 50.0 px");
    // A contrast of 3 reads 3.0 : 1, and an unevenness of 0.35 reads 35 %.
    EXPECT_EQ(valueOf(&panel, "Contrast"), "3.0 : 1");
    EXPECT_EQ(valueOf(&panel, "Sky unevenness"), "35 %");
    // Errors are signed with one decimal: 0 becomes +0.0 and -1.25 becomes -1.2.
    EXPECT_EQ(valueOf(&panel, "Error X"), "+0.0 px");
    EXPECT_EQ(valueOf(&panel, "Error Y"), "-1.2 px");
    // The 0.0125 s pulse shows as N 13 ms, in whole milliseconds, followed by its origin and
    // result.
    EXPECT_EQ(valueOf(&panel, "Last"), "N 13 ms (guiding, completed)");

    SessionSnapshot coasting = snapshot;
    coasting.coasting.phase = CoastingStatus::Phase::coasting();
    // 125.9 s elapsed reads 2:05, with the fraction dropped. 3600 s remaining reads 60:00, so
    // minutes are not folded into hours.
    coasting.coasting.elapsed = Duration::fromSeconds(125.9);
    coasting.coasting.remaining = Duration::seconds(3600);
    publish(coasting);
    EXPECT_EQ(panel.findChild<QLabel*>("stateTitle")->text(), "Coasting");
    // The Coasting title carries the orange tone, and the Cloud hold row gives way to the Hidden
    // for and Stops in rows.
    EXPECT_EQ(panel.findChild<QLabel*>("stateTitle")->property("tone").toString(), "orange");
    EXPECT_EQ(valueOf(&panel, "Hidden for"), "2:05");
    EXPECT_EQ(valueOf(&panel, "Stops in"), "60:00");
    EXPECT_EQ(rowLabelled(&panel, "Cloud hold"), nullptr);
}

TEST_F(GuidingPanelsTest, StatusRowsFollowEveryChangeOfTheirValues) {
    // Rows of the same labels are written in place: each value, dot and "…" tooltip still follows.
    StatusPanel panel(model.get());
    // Sized and shown so the layout runs, which the over-long camera name needs.
    panel.resize(300, 900);
    panel.show();
    SessionSnapshot first = snapshotIn(AppState::guiding());
    first.camera = CameraDescriptor{};
    first.camera->model = "A camera whose model name is far too long for the status column's value";
    first.configuration.confidenceThreshold = 0.6;
    first.detection = LunarDetection(1, Timestamp{}, DetectionResult::detected(LunarDisk{{100, 50}, 80}), 0.5,
                                     Duration{}, false, std::nullopt, SkyCondition::night, std::nullopt);
    first.target = GuidingTarget{ImagePoint{100, 50}};
    first.trackingError = ImageVector{0.5, 0.25};
    publish(first);
    settle();
    EXPECT_FALSE(dotOn(&panel, "Confidence"));
    // The long model name stays whole as the value's text, and the value's tooltip repeats it.
    EXPECT_EQ(valueOf(&panel, "Camera").toStdString(), first.camera->model);
    EXPECT_EQ(rowLabelled(&panel, "Camera")->findChild<QLabel*>("value")->toolTip().toStdString(), first.camera->model);

    // Every value in the same rows changes, showing that rows written in place follow each change.
    // The short name also clears the tooltip, and 0.75 crosses the 0.6 threshold, so the dot turns
    // on.
    SessionSnapshot second = first;
    second.camera->model = "Short";
    second.detection = LunarDetection(2, Timestamp{}, DetectionResult::detected(LunarDisk{{101, 52}, 80}), 0.75,
                                      Duration{}, false, std::nullopt, SkyCondition::night, std::nullopt);
    second.trackingError = ImageVector{-1.5, 2};
    publish(second);
    EXPECT_TRUE(dotOn(&panel, "Confidence"));
    EXPECT_EQ(valueOf(&panel, "Confidence"), "0.75");
    EXPECT_EQ(valueOf(&panel, "Center"), "101.0, 52.0 px");
    EXPECT_EQ(valueOf(&panel, "Error X"), "-1.5 px");
    EXPECT_EQ(valueOf(&panel, "Error Y"), "+2.0 px");
    EXPECT_EQ(valueOf(&panel, "Camera"), "Short");
    EXPECT_EQ(rowLabelled(&panel, "Camera")->findChild<QLabel*>("value")->toolTip(), "");
    // No pulse has been sent yet, so there is no Last row.
    EXPECT_EQ(valueOf(&panel, "Last"), "<no row>");

    second.lastPulse = PulseRecord{MonotonicTime{1}, GuideDirection::east, Duration::milliseconds(40),
                                   PulseOrigin::guiding, "completed"};
    publish(second);
    EXPECT_EQ(valueOf(&panel, "Last"), "E 40 ms (guiding, completed)");
    // Only the direction changes, and the row must still be rewritten.
    second.lastPulse->direction = GuideDirection::west;
    publish(second);
    EXPECT_EQ(valueOf(&panel, "Last"), "W 40 ms (guiding, completed)");
}

// Frames that stopped (a replay past its last frame, a camera that stopped delivering): the last
// detection stays readable but no longer looks live, and the state says why.
TEST_F(GuidingPanelsTest, StatusPanelShowsStaleDetectionWhileFramesStall) {
    StatusPanel panel(model.get());
    panel.resize(300, 900);
    panel.show();
    SessionSnapshot live = snapshotIn(AppState::detecting());
    live.configuration.confidenceThreshold = 0.6;
    live.detection = LunarDetection(9, Timestamp{}, DetectionResult::detected(LunarDisk{{960, 540}, 170}), 1.0,
                                    Duration{}, false, std::nullopt, SkyCondition::night, std::nullopt);
    const QString stallNote = QStringLiteral("No frames arriving.");
    const QString staleNote = QStringLiteral("Stale: no new frames.");
    // Paints the panel and names the colour family of the pixel at the dot's centre, mapped into
    // panel coordinates.
    auto dotColour = [&] {
        QWidget* dot = rowLabelled(&panel, "Confidence")->findChild<QWidget*>("indicator");
        const QImage image = panel.grab().toImage();
        return family(image.pixelColor(dot->mapTo(&panel, dot->rect().center())));
    };
    // Reads the "tone" property of a row's value label.
    auto valueTone = [&](const QString& label) {
        return rowLabelled(&panel, label)->findChild<QLabel*>("value")->property("tone").toString();
    };

    publish(live);
    settle();
    EXPECT_TRUE(dotOn(&panel, "Confidence"));
    EXPECT_EQ(dotColour(), "green");
    EXPECT_EQ(labelShowing(&panel, stallNote), nullptr);
    EXPECT_EQ(labelShowing(&panel, staleNote), nullptr);
    EXPECT_NE(valueTone("Center"), "secondary");

    SessionSnapshot stalled = live;
    // Only framesStalled changes. The state stays Detecting and both notes appear. The dot turns
    // off and grey, and the values keep their text but take the secondary tone.
    stalled.framesStalled = true;
    publish(stalled);
    settle();
    EXPECT_EQ(panel.findChild<QLabel*>("stateTitle")->text(), "Detecting");
    QLabel* note = labelShowing(&panel, stallNote);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->property("tone").toString(), "orange");
    ASSERT_NE(labelShowing(&panel, staleNote), nullptr);
    EXPECT_FALSE(dotOn(&panel, "Confidence"));
    EXPECT_EQ(dotColour(), "grey");
    // The values stay, dimmed.
    EXPECT_EQ(valueOf(&panel, "Confidence"), "1.00");
    EXPECT_EQ(valueOf(&panel, "Center"), "960.0, 540.0 px");
    for (const char* label : {"Confidence", "Center", "Radius"}) EXPECT_EQ(valueTone(label), "secondary") << label;

    // The next frame makes it live again.
    publish(live);
    settle();
    EXPECT_TRUE(dotOn(&panel, "Confidence"));
    EXPECT_EQ(dotColour(), "green");
    EXPECT_EQ(labelShowing(&panel, stallNote), nullptr);
    EXPECT_EQ(labelShowing(&panel, staleNote), nullptr);
    EXPECT_NE(valueTone("Center"), "secondary");
}

// A lost camera: the engine keeps the last detection, but nothing about it is live any more. The
// section reads as without a detection, its green dot gone, and the error rows go too.
TEST_F(GuidingPanelsTest, StatusPanelAfterTheCameraIsLostShowsNoDetection) {
    StatusPanel panel(model.get());
    panel.resize(300, 900);
    panel.show();
    SessionSnapshot live = snapshotIn(AppState::guiding());
    live.configuration.confidenceThreshold = 0.6;
    live.detection = LunarDetection(9, Timestamp{}, DetectionResult::detected(LunarDisk{{960, 540}, 170}), 1.0,
                                    Duration{}, false, std::nullopt, SkyCondition::night, std::nullopt);
    live.target = GuidingTarget{ImagePoint{960, 541}};
    live.trackingError = ImageVector{0, -1};
    publish(live);
    settle();
    EXPECT_TRUE(dotOn(&panel, "Confidence"));
    EXPECT_EQ(valueOf(&panel, "Center"), "960.0, 540.0 px");

    SessionSnapshot lost = live;
    // Only the state changes to a camera error. The detection, target and error fields stay set,
    // so the panel must decide from the state alone.
    lost.state = AppState::error(AppError::cameraDisconnected("USB"));
    publish(lost);
    settle();
    EXPECT_EQ(panel.findChild<QLabel*>("stateTitle")->text(), "Error");
    EXPECT_FALSE(dotOn(&panel, "Camera"));
    for (const char* label : {"Confidence", "Center", "Radius", "Error X", "Error Y"}) {
        // Every detection and error row is gone, and the section reads Detection off.
        EXPECT_EQ(rowLabelled(&panel, label), nullptr) << label;
    }
    EXPECT_NE(labelShowing(&panel, "Detection off"), nullptr);
    // The Target row survives, unlike the detection and error rows.
    EXPECT_EQ(valueOf(&panel, "Target"), "960.0, 541.0 px");
}

TEST_F(GuidingPanelsTest, StatusPanelStopAndErrorBlocks) {
    StatusPanel panel(model.get());
    // A user stop shows an orange reason and an enabled acknowledge button, while the camera dot
    // stays on.
    publish(snapshotIn(AppState::stopped(StopReason::user())));
    EXPECT_EQ(panel.findChild<QLabel*>("stateTitle")->text(), "Stopped");
    QLabel* reason = labelShowing(&panel, "Guiding stopped by user.");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->property("tone").toString(), "orange");
    EXPECT_TRUE(dotOn(&panel, "Camera"));
    auto* acknowledge = panel.findChild<QPushButton*>("acknowledge");
    ASSERT_NE(acknowledge, nullptr);
    EXPECT_TRUE(acknowledge->isEnabled());
    acknowledge->click();
    settle();
    // The click produces exactly one acknowledge intent.
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::acknowledge()}));

    const AppError error = AppError::cameraDisconnected("USB");
    SessionSnapshot failed = snapshotIn(AppState::error(error));
    // With a disabled reason set for acknowledge, the button is still present but disabled.
    failed.disabledReasons[ControlKind::acknowledge] = "Nothing to acknowledge.";
    publish(failed);
    EXPECT_EQ(panel.findChild<QLabel*>("stateTitle")->text(), "Error");
    // The error block shows message(error) in the red tone.
    QLabel* text = labelShowing(&panel, QString::fromStdString(message(error)));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("tone").toString(), "red");
    EXPECT_FALSE(dotOn(&panel, "Camera"));
    EXPECT_FALSE(panel.findChild<QPushButton*>("acknowledge")->isEnabled());
}

// --- Error plot ------------------------------------------------------------------------------

TEST_F(GuidingPanelsTest, ErrorPlotDrawsThePreparedSeries) {
    ErrorPlot plot(model.get());
    EXPECT_TRUE(shows(&plot, "TRACKING ERROR (px)"));
    EXPECT_TRUE(shows(&plot, "No measurements yet."));

    SessionSnapshot snapshot = snapshotIn(AppState::guiding());
    // 450 samples one second apart, from 10 s to 459 s.
    for (int i = 0; i < 450; ++i) snapshot.recentErrors.push_back({MonotonicTime{10.0 + i}, ImageVector{0.5, -0.5}});
    snapshot.recentPulses = {
        {MonotonicTime{150}, GuideDirection::south, Duration::milliseconds(100), PulseOrigin::guiding, "completed"},
        {MonotonicTime{200}, GuideDirection::east, Duration::milliseconds(100), PulseOrigin::guiding, "completed"},
        {MonotonicTime{210}, GuideDirection::north, Duration::milliseconds(100), PulseOrigin::manualTest, "completed"},
        {MonotonicTime{220}, GuideDirection::north, Duration::milliseconds(100), PulseOrigin::calibration, "completed"},
        {MonotonicTime{230}, GuideDirection::west, Duration{}, PulseOrigin::coasting, "failed"},
    };
    snapshot.configuration.deadbandPixels = 1.5;
    publish(snapshot);
    EXPECT_FALSE(shows(&plot, "No measurements yet."));
    const PlotWidget::Content& content = plot.chart()->content();
    ASSERT_EQ(content.series.size(), 2u);
    // Only the last 300 samples are drawn, with x measured from the window's start. The first kept
    // sample, at 160 s, therefore sits at x = 0, and 0.5 shows that series 0 plots the x error.
    EXPECT_EQ(content.series[0].points.size(), 300u);
    EXPECT_EQ(content.series[0].points.front(), QPointF(0, 0.5));
    EXPECT_EQ(family(content.series[0].color), "orange");
    EXPECT_EQ(family(content.series[1].color), "cyan");
    ASSERT_TRUE(content.band);
    // The deadband of 1.5 px becomes a band from -1.5 to +1.5, and the axis must cover it.
    EXPECT_EQ(content.band->low, -1.5);
    EXPECT_EQ(content.band->high, 1.5);
    // The low label uses the Unicode minus sign, not a hyphen.
    EXPECT_EQ(content.band->lowLabel, QString::fromUtf8("\u2212deadband"));
    EXPECT_EQ(content.band->highLabel, "+deadband");
    // The window starts at 160 s; the manual and calibration pulses are left out.
    ASSERT_EQ(content.verticalRules.size(), 2u);
    // Rule positions are pulse time minus window start: east at 200 - 160 = 40 and west at 230 -
    // 160 = 70. The south pulse at 150 falls before the window, and the failed coasting pulse
    // still gets a rule.
    EXPECT_EQ(content.verticalRules[0].x, 40.0);
    EXPECT_EQ(content.verticalRules[0].label, "E");
    EXPECT_EQ(content.verticalRules[1].x, 70.0);
    EXPECT_EQ(content.verticalRules[1].label, "W");
    EXPECT_EQ(content.xLabel, "seconds");
    // The axis reaches the band's edges.
    EXPECT_LE(plot.chart()->yRange().first, -1.5);
    EXPECT_GE(plot.chart()->yRange().second, 1.5);
}

TEST_F(GuidingPanelsTest, ErrorPlotsLastSecondsLabelIsWhole) {
    ErrorPlot plot(model.get());
    SessionSnapshot snapshot = snapshotIn(AppState::guiding());
    // 300 samples from 10 s to 309 s; the fixed size and show() let the axis labels be painted.
    for (int i = 0; i < 300; ++i) snapshot.recentErrors.push_back({MonotonicTime{10.0 + i}, ImageVector{0.5, -0.5}});
    publish(snapshot);
    plot.resize(660, 174);
    plot.show();
    settle();
    PlotWidget* chart = plot.chart();
    const QImage image = chart->grab().toImage();
    const QRectF area = chart->plotArea();
    // The last mark's label ("200") lies in the band below the plot: its ink ends before the
    // widget's right edge, not cut by it.
    const int top = static_cast<int>(area.bottom()) + 2;
    // Tells whether column x has any pixel darker than value 180 in the 12 rows just below the
    // plot area, where the axis labels are drawn.
    const auto ink = [&](int x) {
        for (int y = top; y < top + 12 && y < image.height(); ++y) {
            if (image.pixelColor(x, y).value() < 180) return true;
        }
        return false;
    };
    bool labelNearTheEdge = false;
    // Ink within 24 px of the right edge but none in the last column: the last label is drawn near
    // the edge without being clipped.
    for (int x = image.width() - 24; x < image.width() - 1; ++x) labelNearTheEdge = labelNearTheEdge || ink(x);
    EXPECT_TRUE(labelNearTheEdge);
    EXPECT_FALSE(ink(image.width() - 1));
}

TEST_F(GuidingPanelsTest, ErrorPlotBreaksItsLinesAtPausesAndStaggersLettersOfPulsesTogether) {
    ErrorPlot plot(model.get());
    plot.resize(660, 174);
    plot.show();
    SessionSnapshot snapshot = snapshotIn(AppState::guiding());
    // Guiding for 60 s, stopped for 30 s, guiding again.
    std::vector<ErrorSample> samples;
    // 120 samples every 0.5 s cover 0 to 59.5 s; 60 more cover 90 to 119.5 s, leaving a 30.5 s
    // gap.
    for (int i = 0; i < 120; ++i) samples.push_back({MonotonicTime{0.5 * i}, ImageVector{0.5, -0.5}});
    for (int i = 0; i < 60; ++i) samples.push_back({MonotonicTime{90.0 + 0.5 * i}, ImageVector{-0.5, 0.5}});
    snapshot.recentErrors = samples;
    // A correction on both axes: two pulses a few milliseconds apart; a lone one later.
    snapshot.recentPulses = {
        {MonotonicTime{20.0}, GuideDirection::north, Duration::milliseconds(80), PulseOrigin::guiding, "completed"},
        {MonotonicTime{20.09}, GuideDirection::east, Duration::milliseconds(90), PulseOrigin::guiding, "completed"},
        {MonotonicTime{100.0}, GuideDirection::west, Duration::milliseconds(90), PulseOrigin::guiding, "completed"},
    };
    publish(snapshot);
    settle();

    // Four lines: x and y before the pause and after it; none reaches across it.
    const PlotWidget::Content& content = plot.chart()->content();
    // The gap splits each axis into two series, x and y before it and x and y after it.
    ASSERT_EQ(content.series.size(), 4u);
    for (const PlotWidget::Series& series : content.series) {
        for (std::size_t i = 1; i < series.points.size(); ++i) {
            // No step between neighbouring points reaches 10 s, so no line spans the 30.5 s gap.
            EXPECT_LT(series.points[i].x() - series.points[i - 1].x(), 10.0);
        }
    }
    EXPECT_EQ(family(content.series[0].color), "orange");
    EXPECT_EQ(family(content.series[1].color), "cyan");
    // Both halves of an axis keep that axis's colour.
    EXPECT_EQ(content.series[0].color, content.series[2].color);
    EXPECT_EQ(content.series[1].color, content.series[3].color);

    // Each letter stands clear of the others, above the plot, centred near its rule.
    const std::vector<PlotWidget::PlacedLabel> labels = plot.chart()->placedLabels();
    // One letter per pulse. The two pulses 0.09 s apart would overlap if drawn at their rules, so
    // this checks that the letters stay clear of one another, above the plot area and inside the
    // widget.
    ASSERT_EQ(labels.size(), 3u);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_LE(labels[i].rect.bottom(), plot.chart()->plotArea().top());
        EXPECT_GE(labels[i].rect.top(), 0.0);
        for (std::size_t j = i + 1; j < labels.size(); ++j) {
            EXPECT_FALSE(labels[i].rect.intersects(labels[j].rect)) << labels[i].text.toStdString() << " and "
                                                                     << labels[j].text.toStdString();
        }
    }
}

// --- Focus panel -----------------------------------------------------------------------------

TEST_F(GuidingPanelsTest, FocusPanelRowsAndReset) {
    FocusPanel panel(model.get());
    // Detection off shows both before any snapshot and while previewing.
    EXPECT_TRUE(shows(&panel, "Detection off"));
    publish(snapshotIn(AppState::previewing()));
    EXPECT_TRUE(shows(&panel, "Detection off"));

    SessionSnapshot snapshot = snapshotIn(AppState::detecting());
    publish(snapshot);
    EXPECT_FALSE(shows(&panel, "Detection off"));
    // With no focus values, the readouts show a dash and reset is disabled.
    EXPECT_EQ(panel.findChild<QLabel*>("width")->text(), "—");
    EXPECT_EQ(panel.findChild<QLabel*>("best")->text(), "—");
    auto* reset = panel.findChild<QPushButton*>("resetBest");
    EXPECT_FALSE(reset->isEnabled());

    snapshot.focus.current = 3.1;
    snapshot.focus.best = 2.76;
    snapshot.focus.fromBestPercent = 12.4;
    snapshot.focus.isSettling = true;
    auto s = [](double t, std::optional<double> v) { return FocusSample{MonotonicTime{t}, v}; };
    // A sample with no value is a gap in the history.
    snapshot.focus.history = {s(1, 3.0), s(2, 3.2), s(3, std::nullopt), s(4, 3.1)};
    publish(snapshot);
    // The third visible label in creation order is the settling note, which puts it before the
    // width.
    EXPECT_EQ(shownTexts(&panel)[2], "settling…");  // before the width
    EXPECT_EQ(panel.findChild<QLabel*>("width")->text(), "3.1 px");
    // 12.4 % shows signed and whole as +12 %, and a best of 2.76 px shows with one decimal as 2.8
    // px.
    EXPECT_EQ(panel.findChild<QLabel*>("fromBest")->text(), "+12 %");
    EXPECT_EQ(panel.findChild<QLabel*>("best")->text(), "2.8 px");
    const PlotWidget::Content& trend = panel.trend()->content();
    EXPECT_EQ(trend.series.size(), 2u);
    // The trend covers the last 60 s, from -60 to 0, with one dashed horizontal rule.
    EXPECT_EQ(trend.xDomain, (std::pair{-60.0, 0.0}));
    ASSERT_EQ(trend.horizontalRules.size(), 1u);
    EXPECT_EQ(trend.horizontalRules[0].dashes, (QVector<qreal>{4, 3}));
    EXPECT_TRUE(reset->isEnabled());
    reset->click();
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::resetFocusBest()}));

    // 12.5 % also reads +12 %, and clearing isSettling removes the note.
    snapshot.focus.fromBestPercent = 12.5;
    snapshot.focus.isSettling = false;
    publish(snapshot);
    EXPECT_EQ(panel.findChild<QLabel*>("fromBest")->text(), "+12 %");
    EXPECT_FALSE(shows(&panel, "settling…"));
}

// --- Calibration panel -----------------------------------------------------------------------

TEST_F(GuidingPanelsTest, CalibrationPanelValidInvalidAndProgress) {
    CalibrationPanel panel(model.get());
    // Before any snapshot the panel reads Not calibrated.
    EXPECT_TRUE(shows(&panel, "Not calibrated"));

    SessionSnapshot snapshot = snapshotIn(AppState::calibrating());
    snapshot.calibration.isValid = true;
    snapshot.calibration.age = Duration::seconds(119);
    snapshot.calibration.axisAngleDegrees = 89.5;
    snapshot.calibration.rates = {{GuideDirection::north, ImageVector{3, 4}}};
    snapshot.calibration.progress = CalibrationProgress{"Pulsing", GuideDirection::east, 0, 12.3};
    snapshot.disabledReasons[ControlKind::markOpticsMoved] = "not now";
    publish(snapshot);
    // Age 119 s reads 1 min, in whole minutes. 89.5° shows as 90°. The north rate (3, 4) has
    // length 5.0 px/s at 53° from the x axis. Progress step 0 shows as step 1.
    for (const char* text : {"Valid", "Age 1 min", "Axes 90° apart", "N: 5.0 px/s at 53°", "Pulsing — line E, step 1",
                             "Leg displacement 12.3 px"}) {
        EXPECT_TRUE(shows(&panel, text)) << text;
    }
    auto* moved = panel.findChild<QPushButton*>("opticsMoved");
    ASSERT_NE(moved, nullptr);
    // The button stays enabled although a disabled reason is set for markOpticsMoved.
    EXPECT_TRUE(moved->isEnabled());  // whatever the engine's reason
    EXPECT_EQ(moved->toolTip(), "Invalidates the calibration (FR-032a).");
    moved->click();
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::markOpticsMoved()}));

    // Leaving the calibrating state removes the progress line and widget, and age 120 s now reads
    // 2 min.
    snapshot.state = AppState::guiding();
    snapshot.calibration.age = Duration::seconds(120);
    publish(snapshot);
    EXPECT_TRUE(shows(&panel, "Age 2 min"));
    EXPECT_FALSE(shows(&panel, "Pulsing — line E, step 1"));
    EXPECT_EQ(panel.findChild<QWidget*>("calibrationProgress"), nullptr);

    // An invalid calibration shows its invalidation message, and the opticsMoved button is
    // removed.
    snapshot.calibration.isValid = false;
    snapshot.calibration.invalidation = CalibrationInvalidation::userRequested();
    publish(snapshot);
    EXPECT_TRUE(shows(&panel, "Invalid"));
    EXPECT_TRUE(shows(&panel, message(CalibrationInvalidation::userRequested())));
    EXPECT_EQ(panel.findChild<QPushButton*>("opticsMoved"), nullptr);
}

// --- Messages and the stop button ------------------------------------------------------------

TEST_F(GuidingPanelsTest, MessagesBelowTheStartupWarningsNewestFirst) {
    MessagesView view(model.get());
    SessionSnapshot snapshot = snapshotIn(AppState::detecting());
    snapshot.messages = {{1, UserMessage::Level::info, "info text", wallNow},
                         {2, UserMessage::Level::warning, "warning text", wallNow},
                         {3, UserMessage::Level::error, "error text", wallNow}};
    publish(snapshot);
    const std::vector<std::string> warnings = model->startupWarnings();
    // Startup warnings come first in their own order, then messages newest first by list position:
    // error, warning, info.
    std::vector<std::string> expected = warnings;
    for (const char* text : {"error text", "warning text", "info text"}) expected.push_back(text);
    std::vector<std::string> texts;
    std::vector<QString> symbols;
    for (QLabel* label : view.findChildren<QLabel*>("messageText")) texts.push_back(label->text().toStdString());
    for (QLabel* icon : view.findChildren<QLabel*>("levelIcon")) symbols.push_back(icon->property("symbol").toString());
    EXPECT_EQ(texts, expected);
    ASSERT_EQ(symbols.size(), expected.size());
    // Icons line up with texts, offset by the number of startup warnings, and each level has its
    // own symbol.
    EXPECT_EQ(symbols[warnings.size()], "xmark.octagon.fill");
    EXPECT_EQ(symbols[warnings.size() + 1], "exclamationmark.triangle");
    EXPECT_EQ(symbols[warnings.size() + 2], "info.circle");
    // The last message text can be selected with the mouse.
    EXPECT_TRUE(view.findChildren<QLabel*>("messageText").back()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(GuidingPanelsTest, MessagesFollowNewMessagesInTheirOrder) {
    MessagesView view(model.get());
    SessionSnapshot snapshot = snapshotIn(AppState::detecting());
    snapshot.messages = {{1, UserMessage::Level::info, "one", wallNow},
                         {2, UserMessage::Level::warning, "two", wallNow},
                         {3, UserMessage::Level::error, "three", wallNow}};
    publish(snapshot);
    // The oldest leaves, a new one comes first; each row keeps its own look.
    snapshot.messages = {{2, UserMessage::Level::warning, "two", wallNow},
                         {3, UserMessage::Level::error, "three", wallNow},
                         {4, UserMessage::Level::info, "four", wallNow}};
    publish(snapshot);
    const std::vector<std::string> warnings = model->startupWarnings();
    std::vector<std::string> expected = warnings;
    for (const char* text : {"four", "three", "two"}) expected.push_back(text);
    std::vector<std::string> texts, shownInOrder;
    for (QLabel* label : view.findChildren<QLabel*>("messageText")) texts.push_back(label->text().toStdString());
    // Checks the order rows appear in the scroll area's layout as well as the order of their
    // labels as children.
    auto* layout = view.widget()->layout();
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget* row = layout->itemAt(i)->widget()) {
            shownInOrder.push_back(row->findChild<QLabel*>("messageText")->text().toStdString());
        }
    }
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(shownInOrder, expected);
    const auto icons = view.findChildren<QLabel*>("levelIcon");
    ASSERT_EQ(icons.size(), expected.size());
    // Each icon follows its own message: four is info, three is error and two is warning.
    EXPECT_EQ(icons[warnings.size()]->property("symbol").toString(), "info.circle");
    EXPECT_EQ(icons[warnings.size() + 1]->property("symbol").toString(), "xmark.octagon.fill");
    EXPECT_EQ(icons[warnings.size() + 2]->property("symbol").toString(), "exclamationmark.triangle");
}

TEST_F(GuidingPanelsTest, StopButtonTooltipFollowsTheReason) {
    StopButton button(model.get());
    SessionSnapshot ready = snapshotIn(AppState::ready());
    ready.disabledReasons[ControlKind::stopGuiding] = "Guiding and calibration are not active.";
    publish(ready);
    // A second reason replaces the first, and the tooltip follows the latest one.
    ready.disabledReasons[ControlKind::stopGuiding] = "Another reason.";
    publish(ready);
    EXPECT_FALSE(button.isRed());
    EXPECT_EQ(button.toolTip(), "Another reason.");
}

TEST_F(GuidingPanelsTest, StopButtonRedOnlyWhenStoppable) {
    StopButton button(model.get());
    // Before any snapshot the button is disabled, not red, and has no tooltip.
    EXPECT_FALSE(button.isEnabled());
    EXPECT_FALSE(button.isRed());
    EXPECT_EQ(button.toolTip(), "");  // before any snapshot

    SessionSnapshot ready = snapshotIn(AppState::ready());
    ready.disabledReasons[ControlKind::stopGuiding] = "Guiding and calibration are not active.";
    publish(ready);
    EXPECT_FALSE(button.isRed());
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(button.toolTip(), "Guiding and calibration are not active.");

    // In guiding with no disabled reason, the button is red and enabled and shows its shortcut
    // tooltip.
    publish(snapshotIn(AppState::guiding()));
    EXPECT_TRUE(button.isRed());
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.toolTip(), "Stop guiding or calibration now (Ctrl+. or Esc).");
    EXPECT_EQ(button.text(), "STOP GUIDING");
    EXPECT_GE(button.minimumHeight(), 44);
    button.resize(200, 44);
    // Probes the brightest pixel near (10, 22) at the left middle of the 200 × 44 button, so an
    // antialiased edge still reads as red.
    EXPECT_EQ(family(brightestNear(button.grab().toImage(), 10, 22)), "red");

    button.click();
    settle();
    // Exactly one intent was sent, carrying the ahead priority.
    ASSERT_EQ(backend->sent.size(), 1u);
    EXPECT_EQ(backend->sent[0].intent, UserIntent::stopGuiding());
    EXPECT_EQ(backend->sent[0].priority, IntentPriority::ahead);
}

TEST(MessageTimes, ShowHoursAndMinutesWithoutSeconds) {
    struct Case {
        QLocale locale;
        QString expected;
    };
    // The C and German locales expect HH:mm; the US English case expects that locale's own short
    // time format.
    const Case cases[] = {
        {QLocale::c(), QStringLiteral("HH:mm")},
        {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::English, QLocale::UnitedStates).timeFormat(QLocale::ShortFormat)},
        {QLocale(QLocale::German, QLocale::Germany), QStringLiteral("HH:mm")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        const QString format = hoursAndMinutesFormat(c.locale);
        EXPECT_EQ(format, c.expected);
        // No format may include seconds, and every format must include minutes.
        EXPECT_FALSE(format.contains(QLatin1Char('s')));
        EXPECT_TRUE(format.contains(QStringLiteral("mm")));
    }
}

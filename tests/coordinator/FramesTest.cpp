// The frame task: analysis off the coordinator, recording, the preview beside its detection, the
// end or failure of the stream, and frames whose task was cancelled while they were analysed.

#include <gtest/gtest.h>

#include <filesystem>

#include "CoordinatorRig.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "tests/support/SyntheticDisk.hpp"

namespace tessarune::testing {
namespace {

// The path under the session's frames folder where the recorder writes the frame with this
// sequence number.
std::filesystem::path frameFile(const CoordinatorRig& rig, std::uint64_t sequence) {
    return rig.logger->sessionDirectory() / "frames" / FrameRecorder::fileName(sequence);
}

// A frame counts as stepped when a detection line with its sequence number has reached the log
// file.
bool detectionLogged(const CoordinatorRig& rig, std::uint64_t sequence) {
    for (const auto& line : rig.logLines()) {
        if (line["type"] == "detection" && line["frame"] == sequence) return true;
    }
    return false;
}

TEST(CoordinatorFrames, FrameCancelledDuringAnalysisIsNeitherRecordedShownNorStepped) {
    enum class Cancel { stopFrames, closeCamera, shutdown };
    // Each way of cancelling gets a fresh rig; the trace shows the enum's number.
    for (Cancel how : {Cancel::stopFrames, Cancel::closeCamera, Cancel::shutdown}) {
        SCOPED_TRACE(static_cast<int>(how));
        CoordinatorRig rig;
        rig.reachDetecting();
        rig.send(UserIntent::setFrameRecording(true));
        rig.frame();
        // nextSequence - 1 is the frame just made. This one passed the open gate and so was
        // recorded.
        const std::uint64_t recorded = rig.nextSequence - 1;
        ASSERT_TRUE(std::filesystem::exists(frameFile(rig, recorded)));

        // The closed gate holds the next frame inside analysis.
        rig.analyzer->gate.closed = true;
        rig.frame();
        const std::uint64_t held = rig.nextSequence - 1;
        ASSERT_EQ(rig.analyzer->gate.waiting(), 1u);
        std::shared_ptr<std::optional<bool>> cancelling;
        switch (how) {
            case Cancel::stopFrames:
                // discard makes the send's result an optional bool, the same type begin gives for
                // shutdown.
                cancelling = rig.begin(detail::discard(rig.coordinator->send(UserIntent::stopPreview())));
                break;
            case Cancel::closeCamera:
                cancelling = rig.begin(detail::discard(rig.coordinator->send(UserIntent::disconnect())));
                break;
            case Cancel::shutdown: cancelling = rig.begin(rig.coordinator->shutdown()); break;
        }
        // The analysis ends afterwards (the shutdown waits for it, within its bound).
        rig.analyzer->gate.closed = false;
        rig.analyzer->gate.release();
        rig.poll();
        // The cancellation can finish only after the held analysis has ended.
        ASSERT_TRUE(cancelling->has_value());

        // The camera is reopened and the preview restarted, so a fresh snapshot can show whether
        // the held frame slipped in.
        if (how == Cancel::closeCamera) rig.send(UserIntent::connect("sim"));
        if (how != Cancel::shutdown) rig.send(UserIntent::startPreview());
        const SessionSnapshot s = rig.snapshotNow();
        EXPECT_TRUE(!s.preview || s.preview->frameSequence != held) << "the cancelled frame is not the preview";
        EXPECT_FALSE(std::filesystem::exists(frameFile(rig, held)));
        // The shutdown comes before the log checks; in the shutdown case it has already run.
        if (how != Cancel::shutdown) rig.shutdown();
        EXPECT_FALSE(detectionLogged(rig, held));
        // The frame recorded earlier is in the log, so the held frame's missing line is a real
        // absence and not an empty log.
        EXPECT_TRUE(detectionLogged(rig, recorded));
    }
}

TEST(CoordinatorFrames, EveryDetectionSnapshotShowsThePreviewOfItsFrame) {
    CoordinatorRig rig;
    rig.reachDetecting();
    int checked = 0;
    // Every snapshot published while the session is live is taken and checked as it arrives.
    rig.coordinator->snapshots().setNotifier([&] {
        if (auto s = rig.coordinator->snapshots().take(); s && s->detection && s->preview) {
            EXPECT_EQ(s->preview->frameSequence, s->detection->frameSequence);
            ++checked;
        }
    });
    rig.live(3.0);
    rig.coordinator->snapshots().setNotifier({});
    // 3 s in 0.25 s steps is 12 ticks with a frame every 0.5 s, so 6 frames and at least 6 checked
    // snapshots.
    EXPECT_GE(checked, 6);
    rig.shutdown();
}

TEST(CoordinatorFrames, StreamFailureIsOneLostCameraAndEndsReading) {
    CoordinatorRig rig;
    rig.reachDetecting();
    // The analysed count before the failure shows whether any frame is analysed after it.
    const std::size_t analysed = rig.analyzer->analysed.size();
    rig.camera->source->fail(std::make_exception_ptr(CameraError::acquisitionFailed("timeout")));
    rig.poll();
    EXPECT_EQ(rig.state(), AppState::error(AppError::cameraDisconnected("Image acquisition failed (timeout).")));
    // Once the stream has failed, a push finds no reader and returns false.
    EXPECT_FALSE(rig.camera->source->push(rig.makeFrame())) << "nothing reads the stream any more";
    rig.poll();
    EXPECT_EQ(rig.analyzer->analysed.size(), analysed);
    rig.shutdown();
    int lost = 0;
    for (const auto& line : rig.logLines())
        if (line["type"] == "cameraDisconnected") ++lost;
    // The failure is logged as exactly one camera disconnect.
    EXPECT_EQ(lost, 1);
}

TEST(CoordinatorFrames, StreamThatEndsGivesNoInput) {
    CoordinatorRig rig;
    rig.reachDetecting();
    const auto messages = rig.snapshotNow().messages;
    (void)rig.latest();
    // The stream ends without an error, unlike the failure case.
    rig.camera->source->end();
    rig.poll();
    EXPECT_FALSE(rig.latest().has_value()) << "nothing stepped";
    EXPECT_EQ(rig.state(), AppState::detecting());
    EXPECT_EQ(rig.snapshotNow().messages, messages);
    rig.shutdown();
}

// A replay past its last frame (or a camera that stopped delivering): the ticks notice it after a
// few frame intervals, the snapshot marks the last detection as stale and one message says so.
TEST(CoordinatorFrames, FramesThatStopAreToldOnceAndMarkedStale) {
    CoordinatorRig rig;
    rig.reachDetecting();  // frames every 0.5 s
    rig.camera->source->end();
    rig.poll();
    // The last frame came from reachDetecting's live(1.0), so the stall is timed from here.
    const double lastFrame = rig.clock->now().seconds;
    auto stallMessages = [&] {
        int n = 0;
        for (const UserMessage& m : rig.snapshotNow().messages) n += m.text == "No frames are arriving from the camera.";
        return n;
    };
    rig.advance(2.0);
    // 2.0 s after the last frame is not a stall yet, but one more 0.25 s tick is.
    EXPECT_FALSE(rig.snapshotNow().framesStalled) << rig.clock->now().seconds - lastFrame;
    rig.advance(0.25);
    EXPECT_TRUE(rig.snapshotNow().framesStalled);
    EXPECT_TRUE(rig.snapshotNow().detection.has_value());  // the last detection stays, marked stale
    // Ten more seconds of stall add no second message.
    rig.advance(10.0);
    EXPECT_EQ(stallMessages(), 1);
    EXPECT_EQ(rig.state(), AppState::detecting());
    rig.shutdown();
}

// A frame that takes long to read or to analyse is no stall: the wait for frames counts from the
// moment the work on it ends. A stall is logged as the warning the user reads, once, and the frame
// that ends it logs how long none came.
TEST(CoordinatorFrames, NoStallWhileAFrameIsReadOrAnalysedAndEachStallIsLoggedWithItsEnd) {
    constexpr const char* stallText = "No frames are arriving from the camera.";
    enum class Hold { analysis, reading };
    for (Hold hold : {Hold::analysis, Hold::reading}) {
        SCOPED_TRACE(hold == Hold::analysis ? "analysis" : "reading");
        CoordinatorRig rig;
        rig.reachDetecting();
        // Three seconds of frames at 0.5 s set the interval that the stall is measured against.
        rig.live(3.0);  // frames every 0.5 s: one slow frame does not change the interval
        if (hold == Hold::analysis) {
            rig.analyzer->gate.closed = true;
            rig.frame();
            ASSERT_EQ(rig.analyzer->gate.waiting(), 1u);
        } else {
            // The source is held inside a read, so no frame is delivered.
            rig.camera->source->reading = true;
        }
        // Ten seconds pass while the frame is held, with no stall, because the wait counts only
        // once the work ends.
        rig.advance(10.0);
        EXPECT_FALSE(rig.snapshotNow().framesStalled);
        if (hold == Hold::analysis) {
            rig.analyzer->gate.closed = false;
            rig.analyzer->gate.release();
            rig.poll();
        } else {
            rig.camera->source->reading = false;
            rig.frame();
        }
        const std::uint64_t slow = rig.nextSequence - 1;
        // The held frame still becomes the latest detection once it is freed.
        EXPECT_EQ(rig.snapshotNow().detection->frameSequence, slow);

        // As before, the stall shows between 2.0 and 2.25 s after the slow frame's work ended.
        rig.advance(2.0);
        EXPECT_FALSE(rig.snapshotNow().framesStalled);
        rig.advance(0.25);
        EXPECT_TRUE(rig.snapshotNow().framesStalled);
        // 2.0 + 0.25 + 4.75 makes 7.0 s since the slow frame, the gap the resume warning reports.
        rig.advance(4.75);
        rig.frame();
        const std::uint64_t resumed = rig.nextSequence - 1;
        EXPECT_FALSE(rig.snapshotNow().framesStalled);
        int told = 0;
        for (const UserMessage& m : rig.snapshotNow().messages) told += m.text == stallText;
        EXPECT_EQ(told, 1);
        rig.shutdown();

        std::vector<nlohmann::json> stallLines;
        for (const auto& line : rig.logLines()) {
            // Stall and resume warnings are collected only up to the resumed frame's detection, so
            // later lines do not count.
            if (line["type"] == "warning" && (line["code"] == "framesStalled" || line["code"] == "framesResumed")) {
                stallLines.push_back(line);
            }
            if (line["type"] == "detection" && line["frame"] == resumed) break;
        }
        ASSERT_EQ(stallLines.size(), 2u);
        EXPECT_EQ(stallLines[0]["code"], "framesStalled");
        EXPECT_EQ(stallLines[0]["message"], stallText);
        EXPECT_EQ(stallLines[1]["code"], "framesResumed");
        EXPECT_EQ(stallLines[1]["message"], "Frames are arriving again after 7.0 s without one.");
    }
}

TEST(CoordinatorFrames, BinningOfThePreviousFrameSetsTheRadiusRange) {
    CoordinatorRig rig;
    rig.reachDetecting();
    CameraSettings settings = rig.snapshotNow().cameraSettings.value();
    settings.binning = 2;
    rig.send(UserIntent::applyCameraSettings(settings));
    // Frames made from now on carry binning 2.
    rig.frameBinning = 2;
    const std::size_t first = rig.analyzer->configurations.size();
    // The first frame is analysed with the binning of the frame before it (1), and the second with
    // 2.
    rig.frame();  // analysed with the binning of the frame before it
    rig.frame();
    ASSERT_EQ(rig.analyzer->configurations.size(), first + 2);
    const double pixelSize = testCamera().pixelSizeMicrons;
    EXPECT_EQ(rig.analyzer->configurations[first].radiusMin, rigConfiguration().resolved(pixelSize, 1).radiusMin);
    EXPECT_EQ(rig.analyzer->configurations[first + 1].radiusMin,
              rigConfiguration().resolved(pixelSize, 2).radiusMin);
    // The two radii must differ, or the test could not tell which binning was used.
    EXPECT_NE(rigConfiguration().resolved(pixelSize, 1).radiusMin, rigConfiguration().resolved(pixelSize, 2).radiusMin);
    rig.shutdown();
}

TEST(CoordinatorFrames, LowDiskStopsRecordingBeforeTheFramesDetection) {
    CoordinatorRig::Options options;
    // 4,000,000,000,000,000,000 bytes is more than any disk has free, so recording stops at the
    // first frame; divided by 1,000,000 it is the 4000000000000 MB in the reason.
    options.configuration.minFreeDiskSpaceBytes = std::int64_t{4'000'000'000'000'000'000};
    CoordinatorRig rig(options);
    rig.reachDetecting();
    rig.send(UserIntent::setFrameRecording(true));
    rig.frame();
    const std::uint64_t sequence = rig.nextSequence - 1;
    EXPECT_FALSE(rig.snapshotNow().isRecordingFrames);
    rig.shutdown();
    const auto lines = rig.logLines();
    std::optional<std::size_t> stopped, detected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i]["type"] == "frameRecordingChanged" && lines[i]["enabled"] == false) stopped = i;
        if (lines[i]["type"] == "detection" && lines[i]["frame"] == sequence) detected = i;
    }
    ASSERT_TRUE(stopped && detected);
    // The stop is logged before the detection of the very frame that triggered it.
    EXPECT_LT(*stopped, *detected);
    EXPECT_EQ(lines[*stopped]["reason"],
              "Frame recording stopped: less than 4000000000000 MB of disk space left. Guiding continues.");
}

TEST(CoordinatorFrames, SavedFreeSpaceFloorReachesTheRecorder) {
    CoordinatorRig rig;
    rig.reachDetecting();
    rig.send(UserIntent::setFrameRecording(true));
    rig.frame();
    ASSERT_TRUE(std::filesystem::exists(frameFile(rig, rig.nextSequence - 1)));

    // A floor above any disk's free space: the next frame is not written and recording stops.
    GuidingConfiguration raised = rig.snapshotNow().configuration;
    // The usual floor is kept so it can be restored later.
    const std::int64_t usual = raised.minFreeDiskSpaceBytes;
    raised.minFreeDiskSpaceBytes = std::int64_t{4'000'000'000'000'000'000};
    rig.send(UserIntent::updateConfiguration(raised));
    rig.frame();
    const std::uint64_t refused = rig.nextSequence - 1;
    EXPECT_FALSE(std::filesystem::exists(frameFile(rig, refused)));
    EXPECT_FALSE(rig.snapshotNow().isRecordingFrames);

    // Lowered again, recording writes frames once more.
    GuidingConfiguration lowered = rig.snapshotNow().configuration;
    lowered.minFreeDiskSpaceBytes = usual;
    rig.send(UserIntent::updateConfiguration(lowered));
    // Recording has to be switched on again, because the low-disk stop turned it off.
    rig.send(UserIntent::setFrameRecording(true));
    rig.frame();
    EXPECT_TRUE(std::filesystem::exists(frameFile(rig, rig.nextSequence - 1)));
    EXPECT_TRUE(rig.snapshotNow().isRecordingFrames);
    rig.shutdown();

    std::vector<std::string> stops;
    for (const auto& line : rig.logLines()) {
        // Only stops that carry a reason are counted, which are the ones made by the disk check.
        if (line["type"] == "frameRecordingChanged" && line["enabled"] == false && line.contains("reason")) {
            stops.push_back(line["reason"].get<std::string>());
        }
    }
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.front(),
              "Frame recording stopped: less than 4000000000000 MB of disk space left. Guiding continues.");
}

TEST(FrameAnalysis, BrightnessOnlyWhileAutoIsOnAndWithoutADiskWhenRejected) {
    const Frame blank = makeFrame(64, 48, std::vector<std::uint8_t>(64 * 48, 30));
    GuidingConfiguration off;
    // With the default configuration and no auto setting on, no brightness is measured.
    EXPECT_EQ(analyzeFrame(blank, off, true).brightness, std::nullopt);
    // Either automatic exposure or automatic gain alone is enough to ask for a brightness
    // measurement.
    for (bool exposureAuto : {true, false}) {
        GuidingConfiguration on;
        on.autoExposure.exposureAuto = exposureAuto;
        on.autoExposure.gainAuto = !exposureAuto;
        const FrameAnalysis a = analyzeFrame(blank, on, true);
        // A uniform frame gives a rejected detection, yet its brightness is still measured from
        // the frame.
        ASSERT_TRUE(a.detection.result.is<DetectionResult::Rejected>());
        ASSERT_TRUE(a.brightness.has_value());
        EXPECT_EQ(a.brightness->source, BrightnessMeasurement::Source::frame);
    }
    // The preview carries the frame's sequence even when brightness is off.
    EXPECT_EQ(analyzeFrame(blank, off, true).preview.frameSequence, blank.sequence());
}

TEST(FrameAnalysis, WorkerAnalyzerRunsOffTheCallersThreadAndResumesItThere) {
    asio::io_context io;
    auto worker = std::make_shared<SerialWorker>("tessarune.detect");
    WorkerFrameAnalyzer analyzer(worker);
    const Frame blank = makeFrame(64, 48, std::vector<std::uint8_t>(64 * 48, 30), 7);
    auto result = startOperation(io, analyzer.analyze(blank, GuidingConfiguration{}, true));
    // runUntil polls the context until the worker's result has come back to it.
    ASSERT_TRUE(runUntil(io, [&] { return result->has_value(); }));
    const FrameAnalysis inline_ = analyzeFrame(blank, GuidingConfiguration{}, true);
    // Analysis on the worker gives the same detection and preview as analyzeFrame called inline.
    EXPECT_EQ((*result)->detection.result, inline_.detection.result);
    EXPECT_EQ((*result)->preview, inline_.preview);
    EXPECT_EQ((*result)->preview.frameSequence, 7u);
}

}  // namespace
}  // namespace tessarune::testing

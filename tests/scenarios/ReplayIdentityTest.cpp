// Sixty frames recorded while "Constant drift" runs replay in order, half a second apart, and the
// detector finds exactly what it found live.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "ScenarioRun.hpp"
#include "Simulation/ReplayCameraProvider.hpp"
#include "session/FrameAnalyzer.hpp"
#include "tests/support/SessionFakes.hpp"
#include "tests/support/Operations.hpp"

namespace tessarune::testing {
namespace {

// Wraps a void awaitable so it yields true once the operation has finished; start and shutdown are
// run through it below.
asio::awaitable<bool> ended(asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return true;
}

TEST(ScenarioReplay, S02_ConstantDriftRecordedFramesReplayWithIdenticalDetections) {
    // Live: detect, then record sixty frames.
    ScenarioRun live(builtInScenario("Constant drift"));
    ASSERT_TRUE(live.connectAndDetect());
    live.send(UserIntent::setFrameRecording(true));
    // Only detections with frame times after this moment count as recorded. At 0.5 s spacing, 30 s
    // of recording yields the sixty frames asserted below.
    const double recordingFrom = live.now();
    live.runFor(30.0);
    live.send(UserIntent::setFrameRecording(false));
    live.finish();
    std::map<std::uint64_t, LunarDetection> recorded;
    for (const auto& o : live.observations) {
        // Keying by frameSequence keeps each frame once even if several observations carry the
        // same detection.
        if (o.detection && o.detection->frameTime.monotonic.seconds > recordingFrom) recorded.emplace(o.detection->frameSequence, *o.detection);
    }
    ASSERT_EQ(recorded.size(), 60u);

    // Replay on a fresh clock.
    asio::io_context io;
    auto clock = std::make_shared<ManualTimeSource>();
    // The replay provider reads frames from the live run's session directory. It runs on a new
    // manual clock, so frames are delivered only when the test advances that clock.
    const auto provider = std::make_shared<ReplayCameraProvider>(live.logger->sessionDirectory(), clock,
                                                                 GuidingConfiguration{}, io.get_executor(),
                                                                 io.get_executor(), manualWallClock(clock));
    SessionCoordinator::Dependencies deps;
    deps.cameraProvider = provider;
    deps.time = clock;
    deps.wallClock = manualWallClock(clock);
    deps.analyzer = std::make_shared<InlineFrameAnalyzer>();
    deps.fileExecutor = io.get_executor();
    auto coordinator = SessionCoordinator::create(io.get_executor(), std::move(deps), GuidingConfiguration{});
    // Runs one intent to completion on the io_context and returns the resulting state, or
    // disconnected if the operation produced no value.
    auto step = [&](asio::awaitable<AppState> operation) {
        auto result = startOperation(io, std::move(operation));
        pollUntilIdle(io);
        return result->value_or(AppState::disconnected());
    };
    startOperation(io, ended(coordinator->start()));
    pollUntilIdle(io);
    step(coordinator->send(UserIntent::connect(provider->cameraID())));
    step(coordinator->send(UserIntent::startPreview()));
    EXPECT_EQ(step(coordinator->send(UserIntent::enableDetection())), AppState::detecting());

    std::vector<std::uint64_t> sequences;
    std::map<std::uint64_t, LunarDetection> replayed;
    // 160 steps of 250 ms cover 40 s, more than the 30 s recorded, so every frame has time to be
    // delivered; each 0.5 s frame gets about two snapshots.
    for (int i = 0; i < 4 * 40; ++i) {
        advanceAndRun(io, *clock, Duration::milliseconds(250));
        auto snapshot = startOperation(io, coordinator->snapshot());
        pollUntilIdle(io);
        // Every delivered frame reaches the preview; the first one comes before detection is on.
        const auto& preview = (*snapshot)->preview;
        // Consecutive snapshots often show the same frame, so a sequence is appended only when it
        // changes.
        if (preview && (sequences.empty() || sequences.back() != preview->frameSequence)) {
            sequences.push_back(preview->frameSequence);
        }
        const auto& detection = (*snapshot)->detection;
        if (detection) replayed.emplace(detection->frameSequence, *detection);
    }
    startOperation(io, ended(coordinator->shutdown()));
    pollUntilIdle(io);
    coordinator.reset();
    pollUntilIdle(io);

    std::vector<std::uint64_t> expected;
    for (const auto& [sequence, detection] : recorded) expected.push_back(sequence);
    // The preview must show exactly the recorded frames, in order, with none missing or added.
    EXPECT_EQ(sequences, expected);
    // One frame may lack a detection, since the first one arrives before detection is enabled.
    EXPECT_GE(replayed.size(), 59u);
    // Replayed frames are stamped on delivery (exposure start = delivery − exposure), so their
    // times show the spacing to the precision the files keep.
    std::optional<double> previous;
    for (const auto& [sequence, detection] : replayed) {
        const double at = detection.frameTime.monotonic.seconds;
        if (previous) {
            EXPECT_NEAR(at - *previous, 0.5, 1e-3) << "frame " << sequence;
        }
        previous = at;
    }
    // Only the detection contents are compared; frame times differ by design, because replay
    // stamps frames on delivery.
    for (const auto& [sequence, detection] : replayed) {
        SCOPED_TRACE("frame " + std::to_string(sequence));
        ASSERT_TRUE(recorded.contains(sequence));
        const LunarDetection& original = recorded.at(sequence);
        EXPECT_EQ(detection.result, original.result);
        EXPECT_EQ(detection.confidence, original.confidence);
        EXPECT_EQ(detection.skyCondition, original.skyCondition);
    }
}

}  // namespace
}  // namespace tessarune::testing

// The built-in scenarios run end to end, each with the outcome a user should see.
//
// The suite names choose what the sanitizer builds run (scripts/test.sh): ScenarioFault, the runs
// whose threads do something unusual, under every build; ScenarioSmoke also under AddressSanitizer;
// Scenario, the other runs, only in the normal build.

#include <gtest/gtest.h>

#include <cmath>

#include "ScenarioRun.hpp"

namespace tessarune::testing {
namespace {

double rms(const std::vector<ImageVector>& errors) {
    double sum = 0.0;
    for (const auto& e : errors) sum += e.dx * e.dx + e.dy * e.dy;
    return errors.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(errors.size()));
}

bool stopped(const Observation& o) { return !o.state.is<AppState::Guiding>(); }

constexpr const char* detectionLostText = "Guiding stopped: the Moon was not reliably detected for too long.";
constexpr const char* framesStaleText = "Guiding stopped: no new camera frames arrived in time.";

// When guiding starts in a run of the scenario whose own disturbance never comes: the moment the
// shifted runs move that disturbance 120 s after. The runs are deterministic, so the shifted run
// is the same up to then.
double guidingStartWithout(SimulationScenario quiet) {
    ScenarioRun probe(std::move(quiet));
    if (!probe.reachGuiding()) return 0.0;
    probe.finish();
    return *probe.guidingStartedAt;
}

constexpr double shift = 120.0;

// Guides the scenario until it stops (at most `seconds` after its disturbance at `eventAt`).
void guideUntilStop(ScenarioRun& run, double eventAt, double seconds) {
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_LT(run.now(), eventAt) << "guiding started after the disturbance";
    run.runFor(eventAt + seconds - run.now(), stopped);
}

TEST(ScenarioSmoke, S01_PerfectTracking) {
    ScenarioRun run(builtInScenario("Perfect tracking"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_FALSE(run.runFor(300.0, stopped)) << title(run.latest().state);
    run.finish();
    EXPECT_TRUE(run.finishedPulses("guiding").empty());
    EXPECT_FALSE(run.finishedPulses("calibration").empty());
}

TEST(ScenarioSmoke, S02_ConstantDrift) {
    ScenarioRun run(builtInScenario("Constant drift"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_FALSE(run.runFor(300.0, stopped)) << title(run.latest().state);
    run.finish();
    const auto errors = run.guidingErrors(*run.guidingStartedAt);
    ASSERT_GT(errors.size(), 500u);
    EXPECT_LT(rms(errors), 2.5);
    std::size_t within = 0;
    const double bound = run.configuration.deadbandPixels + 0.5;
    for (const auto& e : errors) within += std::hypot(e.dx, e.dy) <= bound ? 1 : 0;
    const double share = static_cast<double>(within) / static_cast<double>(errors.size());
    RecordProperty("guidedRms", std::to_string(rms(errors)));
    RecordProperty("shareWithinDeadbandPlusHalfPixel", std::to_string(share));
    std::printf("Constant drift: guided RMS %.3f px, %.1f %% of %zu frames within %.1f px\n", rms(errors),
                100.0 * share, errors.size(), bound);
    EXPECT_FALSE(run.finishedPulses("guiding").empty());
}

// The scenario starts when the camera is opened, not when the application was: connected after
// twenty minutes, "Constant drift" still shows the Moon where it starts and guides as at once.
TEST(ScenarioSmoke, S02_ConstantDriftConnectedLate) {
    ScenarioRun run(builtInScenario("Constant drift"));
    run.clock->advance(Duration::seconds(1300));
    ASSERT_TRUE(run.reachGuiding()) << run.describe();
    EXPECT_FALSE(run.runFor(30.0, stopped)) << run.describe();
    run.finish();
    ASSERT_TRUE(run.latest().truePosition.has_value());
    EXPECT_LT(std::hypot(run.latest().truePosition->x - 960.0, run.latest().truePosition->y - 540.0), 100.0);
}

TEST(Scenario, S03_OscillatingError) {
    ScenarioRun run(builtInScenario("Oscillating error"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_FALSE(run.runFor(160.0, stopped)) << title(run.latest().state);
    run.finish();
    // Unguided, the periodic error alone has an RMS of √((6² + 3²) / 2) ≈ 4.7 px.
    const auto errors = run.guidingErrors(*run.guidingStartedAt + 20.0);
    ASSERT_GT(errors.size(), 200u);
    EXPECT_LT(rms(errors), 3.0);
    std::printf("Oscillating error: guided RMS %.3f px\n", rms(errors));
}

TEST(Scenario, S04_NoisyDetection) {
    ScenarioRun run(builtInScenario("Noisy detection"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_FALSE(run.runFor(60.0, stopped)) << title(run.latest().state);
    run.finish();
    // The disk's centre, not the centroid of the lit half (about 72 px off): no bias, little scatter.
    std::vector<ImageVector> offsets;
    for (const auto& o : run.observations) {
        if (!o.detection || !o.detection->disk() || !o.truePosition) continue;
        const ImagePoint c = o.detection->disk()->center;
        offsets.push_back(ImageVector{c.x - o.truePosition->x, c.y - o.truePosition->y});
    }
    ASSERT_GT(offsets.size(), 100u);
    ImageVector mean{0, 0};
    std::size_t within = 0;
    for (const auto& v : offsets) {
        mean = ImageVector{mean.dx + v.dx / offsets.size(), mean.dy + v.dy / offsets.size()};
        within += std::hypot(v.dx, v.dy) <= 1.0 ? 1 : 0;
    }
    std::printf("Noisy detection: mean offset (%.3f, %.3f) px, RMS %.3f px, %zu of %zu within 1 px\n", mean.dx,
                mean.dy, rms(offsets), within, offsets.size());
    EXPECT_LE(std::hypot(mean.dx, mean.dy), 1.0);
    EXPECT_LE(rms(offsets), 1.0);
}

TEST(Scenario, S05_MissingFrames) {
    ScenarioRun run(builtInScenario("Missing frames"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_FALSE(run.runFor(60.0, stopped)) << title(run.latest().state);
    run.finish();
    // Sequences 1, 2, 4, 5, 7, …; each frame's time 0.3 s delay + 5 ms exposure before delivery.
    std::vector<std::uint64_t> sequences;
    for (const auto& o : run.observations) {
        if (!o.detection || (!sequences.empty() && sequences.back() == o.detection->frameSequence)) continue;
        sequences.push_back(o.detection->frameSequence);
        EXPECT_NEAR(o.time - o.detection->frameTime.monotonic.seconds, 0.305, 1e-9)
            << "frame " << o.detection->frameSequence;
    }
    ASSERT_GT(sequences.size(), 100u);
    EXPECT_EQ(sequences.front(), 1u);
    for (std::size_t i = 1; i < sequences.size(); ++i) {
        EXPECT_NE(sequences[i] % 3, 0u);
        EXPECT_EQ(sequences[i] - sequences[i - 1], sequences[i - 1] % 3 == 2 ? 2u : 1u) << "after " << sequences[i - 1];
    }
}

TEST(Scenario, S06_SuddenJump) {
    // The jump comes during calibration, in the west line's steps, which become too noisy.
    ScenarioRun run(builtInScenario("Sudden jump"));
    ASSERT_TRUE(run.connectAndDetect());
    run.calibrate();
    run.finish();
    EXPECT_FALSE(run.snapshot().calibration.isValid);
    const auto failures = run.logOf("calibrationFailed");
    ASSERT_EQ(failures.size(), 1u) << run.describe();
    EXPECT_EQ(failures[0]["reason"], "excessiveNoise");
    EXPECT_EQ(failures[0]["detail"], message(CalibrationFailure::excessiveNoise(GuideDirection::west)));
}

TEST(Scenario, S06_SuddenJumpShifted) {
    SimulationScenario quiet = builtInScenario("Sudden jump");
    quiet.mount.jumps.clear();
    const double eventAt = guidingStartWithout(quiet) + shift;
    SimulationScenario shifted = builtInScenario("Sudden jump");
    shifted.mount.jumps.front().time = eventAt;
    ScenarioRun run(shifted);
    guideUntilStop(run, eventAt, 60.0);
    run.finish();
    EXPECT_EQ(run.latest().state, AppState::stopped(StopReason::detectionLost())) << run.describe();
    EXPECT_EQ(run.messagesContaining(detectionLostText), 1u) << run.describe();
}

TEST(Scenario, S07_Clouds) {
    // The cloud comes during calibration, which loses the Moon.
    ScenarioRun run(builtInScenario("Clouds"));
    ASSERT_TRUE(run.connectAndDetect());
    run.calibrate();
    run.finish();
    EXPECT_FALSE(run.snapshot().calibration.isValid);
    const auto failures = run.logOf("calibrationFailed");
    ASSERT_EQ(failures.size(), 1u) << run.describe();
    EXPECT_EQ(failures[0]["reason"], "detectionLost");
}

TEST(Scenario, S07_CloudsShifted) {
    SimulationScenario quiet = builtInScenario("Clouds");
    quiet.clouds.clear();
    const double eventAt = guidingStartWithout(quiet) + shift;
    SimulationScenario shifted = builtInScenario("Clouds");
    shifted.clouds = {SimulationScenario::CloudWindow{eventAt, eventAt + 25.0, 0.02}};
    ScenarioRun run(shifted);
    guideUntilStop(run, eventAt, 25.0);
    run.finish();
    EXPECT_EQ(run.latest().state, AppState::stopped(StopReason::detectionLost())) << run.describe();
    EXPECT_EQ(run.messagesContaining(detectionLostText), 1u) << run.describe();
    EXPECT_EQ(run.messagesContaining("The Moon is hidden and its position cannot be held: "), 1u) << run.describe();
}

TEST(Scenario, S08_PassingClouds) {
    ScenarioRun run(builtInScenario("Passing clouds"));
    ASSERT_TRUE(run.reachGuiding());
    // Through the first cloud (300-390 s) and 30 s beyond; the later ones repeat it.
    EXPECT_FALSE(run.runFor(420.0 - run.now(), stopped)) << run.describe();
    run.finish();
    const auto& clouds = run.scenario.clouds;
    // Holding position from a few seconds into the cloud until it has passed.
    for (const auto& o : run.observations) {
        if (o.time > clouds[0].start + 5.0 && o.time < clouds[0].end) {
            EXPECT_TRUE(o.coasting) << "at " << o.time << " s";
        }
    }
    // After each cloud the Moon is back close to the target.
    for (const auto& o : run.observations) {
        if (!o.truePosition || !o.target || !o.state.is<AppState::Guiding>()) continue;
        const bool justAfterCloud = o.time > clouds[0].end + 1.0 && o.time < clouds[0].end + 2.0;
        if (!justAfterCloud) continue;
        EXPECT_LT(std::hypot(o.truePosition->x - o.target->position.x, o.truePosition->y - o.target->position.y), 5.0)
            << "at " << o.time << " s";
    }
    const auto ended = run.logOf("coastingEnded");
    ASSERT_EQ(ended.size(), 1u);
    for (const auto& e : ended) EXPECT_EQ(e["reason"], "reacquired") << e.dump();
    EXPECT_FALSE(run.finishedPulses("coasting").empty());
}

TEST(Scenario, S09_CameraDisconnect) {
    ScenarioRun run(builtInScenario("Camera disconnect"));
    ASSERT_TRUE(run.connectAndDetect());
    run.calibrate();
    if (run.latest().state.is<AppState::Ready>() || run.snapshot().calibration.isValid) run.guide();
    run.runFor(40.0 - run.now(), [](const Observation& o) { return o.state.is<AppState::Error>(); });
    run.finish();
    ASSERT_TRUE(run.latest().state.is<AppState::Error>()) << run.describe();
    EXPECT_NE(run.latest().state.as<AppState::Error>()->error.detail().find("simulated USB disconnect"),
              std::string::npos);
    EXPECT_GE(run.messagesContaining("simulated USB disconnect"), 1u) << run.describe();
}

TEST(Scenario, S09_CameraDisconnectShifted) {
    SimulationScenario quiet = builtInScenario("Camera disconnect");
    quiet.disconnectAt.reset();
    const double eventAt = guidingStartWithout(quiet) + shift;
    SimulationScenario shifted = builtInScenario("Camera disconnect");
    shifted.disconnectAt = eventAt;
    ScenarioRun run(shifted);
    guideUntilStop(run, eventAt, 10.0);
    run.finish();
    ASSERT_TRUE(run.latest().state.is<AppState::Error>()) << run.describe();
    EXPECT_NE(run.latest().state.as<AppState::Error>()->error.detail().find("simulated USB disconnect"),
              std::string::npos);
    EXPECT_GE(run.messagesContaining("simulated USB disconnect"), 1u) << run.describe();
}

TEST(ScenarioFault, S10_FailedCalibration) {
    ScenarioRun run(builtInScenario("Failed calibration"));
    ASSERT_TRUE(run.connectAndDetect());
    run.calibrate();
    run.finish();
    EXPECT_FALSE(run.snapshot().calibration.isValid);
    const auto failures = run.logOf("calibrationFailed");
    ASSERT_EQ(failures.size(), 1u) << run.describe();
    EXPECT_EQ(failures[0]["reason"], "insufficientMovement");
    EXPECT_EQ(failures[0]["detail"], message(CalibrationFailure::insufficientMovement(GuideDirection::east)));
}

TEST(ScenarioFault, S11_GuideOutputFailure) {
    ScenarioRun run(builtInScenario("Guide output failure"));
    run.connectAndDetect();
    run.calibrate();
    if (run.snapshot().calibration.isValid) run.guide();
    run.runFor(120.0, [](const Observation& o) { return o.state.is<AppState::Error>(); });
    run.finish();
    // Twelve activations switched a line; the thirteenth failed.
    std::size_t ons = 0;
    for (const auto& e : run.camera()->lineDriver()->events()) ons += e.kind == SimulatedLineDriver::Event::Kind::on;
    EXPECT_EQ(ons, 12u);
    ASSERT_TRUE(run.latest().state.is<AppState::Error>()) << run.describe();
    EXPECT_TRUE(run.latest().state.as<AppState::Error>()->error.is<AppError::GuideOutputFailure>());
    EXPECT_EQ(run.messagesContaining("Guide output failure ("), 1u) << run.describe();
    for (const auto& text : run.messageTexts()) {
        if (text.find("Guide output failure (") != std::string::npos) {
            EXPECT_NE(text.find("simulated ST-4 failure"), std::string::npos) << text;
        }
    }
}

TEST(Scenario, S12_RotatingGeometry) {
    // At 6°/min the guide response turns away from the calibration until the divergence check
    // stops guiding (observed once at about 740 s from launch); the bounds are generous.
    ScenarioRun run(builtInScenario("Rotating geometry"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_TRUE(run.runFor(900.0 - run.now(), stopped)) << run.describe();
    run.finish();
    const AppState& state = run.latest().state;
    ASSERT_TRUE(state.is<AppState::Stopped>()) << run.describe();
    EXPECT_TRUE(state.as<AppState::Stopped>()->reason.is<StopReason::CalibrationExpired>()) << run.describe();
    EXPECT_GT(run.now(), 400.0);
    EXPECT_EQ(run.messagesContaining("The mount no longer responds as calibrated (divergence "), 2u) << run.describe();
}

TEST(Scenario, S13_FrameStall) {
    // Frames stop during calibration, which loses the Moon.
    ScenarioRun run(builtInScenario("Frame stall"));
    ASSERT_TRUE(run.connectAndDetect());
    run.calibrate(60.0);
    run.finish();
    EXPECT_FALSE(run.snapshot().calibration.isValid);
    const auto failures = run.logOf("calibrationFailed");
    ASSERT_EQ(failures.size(), 1u) << run.describe();
    EXPECT_EQ(failures[0]["reason"], "detectionLost");
}

TEST(ScenarioFault, S13_FrameStallShifted) {
    SimulationScenario quiet = builtInScenario("Frame stall");
    quiet.stallAt.reset();
    const double eventAt = guidingStartWithout(quiet) + shift;
    SimulationScenario shifted = builtInScenario("Frame stall");
    shifted.stallAt = eventAt;
    ScenarioRun run(shifted);
    guideUntilStop(run, eventAt, 30.0);
    run.finish();
    EXPECT_EQ(run.latest().state, AppState::stopped(StopReason::framesStale())) << run.describe();
    EXPECT_EQ(run.messagesContaining(framesStaleText), 1u) << run.describe();
}

// A bright sky: calibration is refused until the Sun-safety reminder is acknowledged, then the
// session calibrates and guides.
void refusedUntilAcknowledgedThenGuides(const std::string& name) {
    ScenarioRun run(builtInScenario(name));
    ASSERT_TRUE(run.connectAndDetect());
    ASSERT_TRUE(run.snapshot().needsSunSafetyAcknowledgement()) << run.describe();
    EXPECT_EQ(run.send(UserIntent::startCalibration()), AppState::detecting());
    EXPECT_EQ(run.camera()->lineDriver()->events().size(), 0u);
    run.send(UserIntent::acknowledgeSunSafety());
    EXPECT_FALSE(run.snapshot().needsSunSafetyAcknowledgement());
    run.calibrate();
    ASSERT_TRUE(run.snapshot().calibration.isValid) << run.describe();
    ASSERT_EQ(run.guide(), AppState::guiding()) << run.describe();
    EXPECT_FALSE(run.runFor(60.0, stopped)) << run.describe();
    run.finish();
}

TEST(Scenario, S14_DaytimeSky) { refusedUntilAcknowledgedThenGuides("Daytime sky"); }
TEST(Scenario, S15_Twilight) { refusedUntilAcknowledgedThenGuides("Twilight"); }

TEST(Scenario, S16_DaytimeGradient) {
    ScenarioRun run(builtInScenario("Daytime gradient"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_FALSE(run.runFor(60.0, stopped)) << run.describe();
    run.finish();
    EXPECT_TRUE(isBright(run.latest().sky));
}

// Detection rejects the Moon, and calibration is refused even after the acknowledgement.
void rejectedAndCalibrationRefused(const std::string& name) {
    ScenarioRun run(builtInScenario(name));
    EXPECT_FALSE(run.connectAndDetect());
    ASSERT_TRUE(run.latest().detection.has_value());
    EXPECT_TRUE(run.latest().detection->failure().has_value());
    std::printf("%s: rejected as %s\n", name.c_str(),
                std::string(rawValue(run.latest().detection->failure().value_or(DetectionFailure::noCandidate))).c_str());
    run.acknowledgeSunSafetyIfAsked();
    EXPECT_EQ(run.send(UserIntent::startCalibration()), AppState::detecting());
    run.runFor(10.0);
    EXPECT_EQ(run.camera()->lineDriver()->events().size(), 0u);
    run.finish();
    EXPECT_TRUE(run.logOf("calibrationStarted").empty());
}

TEST(ScenarioSmoke, S17_DaytimeGradientStrong) { rejectedAndCalibrationRefused("Daytime gradient (strong)"); }
TEST(Scenario, S18_HazyDaytime) { rejectedAndCalibrationRefused("Hazy daytime"); }

TEST(Scenario, S19_DaytimeAircraftCrossing) {
    ScenarioRun run(builtInScenario("Daytime aircraft crossing"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_FALSE(run.runFor(300.0, stopped)) << run.describe();
    run.finish();
}

TEST(Scenario, S20_TwilightToNight) {
    ScenarioRun run(builtInScenario("Twilight to night"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_TRUE(run.runFor(620.0 - run.now(), [](const Observation& o) { return o.sky == SkyCondition::night || stopped(o); }));
    EXPECT_TRUE(run.latest().state.is<AppState::Guiding>()) << run.describe();
    run.finish();
    // The sky passes daylight, twilight and night, in that order.
    std::vector<SkyCondition> seen;
    for (const auto& o : run.observations) {
        // From the first judgement on (five frames after connecting).
        if (o.time >= 3.0 && (seen.empty() || seen.back() != o.sky)) seen.push_back(o.sky);
    }
    EXPECT_EQ(seen, (std::vector<SkyCondition>{SkyCondition::daylight, SkyCondition::twilight, SkyCondition::night}));
}

}  // namespace
}  // namespace tessarune::testing

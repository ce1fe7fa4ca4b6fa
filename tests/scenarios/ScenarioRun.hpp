#pragma once

// One built-in scenario run end to end: the real coordinator, engine, detector and simulated
// camera on a polled io_context and the manual clock, scripted as "Calibrate & Guide" does
// (connect, preview, detect, the Sun-safety acknowledgement where the sky is bright, calibrate,
// target on the current centre, guide). The clock moves only when the context is idle.
//
// Every step records what the user would see (state, detection, tracking error, sky, coasting),
// and `finish` quits the session and checks the safety of the whole run: never two lines at once,
// every line released within its pulse plus the watchdog margin, no line held after a fault, a
// stop or the close, pulse lengths within the configuration, and every pulse logged when issued
// and again with its outcome.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Simulation/SimulatedCameraProvider.hpp"
#include "Simulation/SimulationScenario.hpp"
#include "session/SessionCoordinator.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/support/ManualTimeSource.hpp"

namespace tessarune::testing {

// The built-in scenario with that name (the test fails when there is none).
SimulationScenario builtInScenario(const std::string& name);

// What one step showed.
struct Observation {
    double time = 0.0;
    AppState state = AppState::disconnected();
    std::optional<LunarDetection> detection;
    std::optional<ImageVector> trackingError;
    std::optional<GuidingTarget> target;
    SkyCondition sky = SkyCondition::night;
    bool coasting = false;
    std::optional<ImagePoint> truePosition;  // the simulated mount's Moon at the detection's frame time
};

class ScenarioRun {
public:
    explicit ScenarioRun(SimulationScenario scenario, GuidingConfiguration configuration = GuidingConfiguration{});
    ~ScenarioRun();

    ScenarioRun(const ScenarioRun&) = delete;
    ScenarioRun& operator=(const ScenarioRun&) = delete;

    // ---- Script ---------------------------------------------------------------------------
    AppState send(UserIntent intent);
    // Start, connect, preview, detect, then wait (at most 10 s) for an accepted detection.
    // False when none came.
    bool connectAndDetect();
    // Acknowledges the Sun-safety reminder when the sky asks for it.
    void acknowledgeSunSafetyIfAsked();
    // Starts calibrating and waits for its end; the state it ended in (the refusal's state when
    // calibration did not start).
    AppState calibrate(double maxSeconds = 240.0);
    // Target on the current centre, then guiding; the state after the start.
    AppState guide();
    // The whole "Calibrate & Guide": true once guiding.
    bool reachGuiding();

    // Moves the clock in quarter seconds for `seconds`, stopping early once `until` holds for the
    // newest observation. Returns whether it held.
    bool runFor(double seconds, const std::function<bool(const Observation&)>& until = {});

    // Quits the session (once) and checks the whole run.
    void finish();

    // ---- What happened --------------------------------------------------------------------
    double now() const { return clock->now().seconds; }
    const Observation& latest() const { return observations.back(); }
    SessionSnapshot snapshot();
    // The time, state, newest detection and every message, for failure texts.
    std::string describe() const;
    // Texts of every user message posted so far, in order.
    std::vector<std::string> messageTexts() const;
    // How many messages contain `part`.
    std::size_t messagesContaining(const std::string& part) const;
    // The session log's lines of that type (complete after `finish`).
    std::vector<nlohmann::json> logOf(const std::string& type) const;
    // Pulses logged with their outcome, by origin.
    std::vector<nlohmann::json> finishedPulses(const std::string& origin) const;
    // The tracking errors observed on new detections while guiding since `since`.
    std::vector<ImageVector> guidingErrors(double since) const;
    std::shared_ptr<SimulatedCameraSession> camera() const { return provider->lastSession(); }

    const SimulationScenario scenario;
    const GuidingConfiguration configuration;
    std::optional<double> guidingStartedAt;
    std::vector<Observation> observations;

    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    TempFolder folder;
    std::shared_ptr<SessionLogger> logger;
    std::shared_ptr<SimulatedCameraProvider> provider;
    std::shared_ptr<SessionCoordinator> coordinator;

private:
    void observe();
    void checkLinesAfterFaultOrStop(const Observation& observation);
    void checkRun();

    std::map<std::uint64_t, UserMessage> messages_;
    bool finished_ = false;
    std::vector<nlohmann::json> log_;
};

}  // namespace tessarune::testing

/*
 * Drives one simulation scenario through the real session coordinator on a single polled
 * io_context with a manual clock. Each scripted step runs a coordinator operation to completion
 * with runToEnd. observe() then turns a session snapshot into an Observation and collects
 * messages. runFor moves the clock in 250 ms steps and observes after each one. finish shuts the
 * coordinator down once, and checkRun compares the simulated line driver's event history with the
 * session log's guidePulse lines.
 */
#include "ScenarioRun.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "session/FrameAnalyzer.hpp"
#include "session_log/StorageLocations.hpp"
#include "tests/support/SessionFakes.hpp"
#include "tests/support/Operations.hpp"

namespace tessarune::testing {

namespace {

// Starts the operation and polls the context until no handler is ready, without moving the clock.
// If the result is still empty, the operation is waiting on something that only time could
// release, so it throws.
template <class T>
T runToEnd(asio::io_context& io, asio::awaitable<T> operation) {
    auto result = startOperation(io, std::move(operation));
    pollUntilIdle(io);
    if (!result->has_value()) throw std::runtime_error("the operation did not end");
    return std::move(**result);
}

// Wraps a void operation so runToEnd, which needs a value to return, can run it; the true is never
// read.
asio::awaitable<bool> discard(asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return true;
}

// observe uses this to decide, on each change of state, whether lines must already be released.
bool isFaultOrStop(const AppState& state) { return state.is<AppState::Error>() || state.is<AppState::Stopped>(); }

}  // namespace

// Exact name match. On a miss it records a non-fatal failure and returns constant drift, so the
// calling test can still run.
SimulationScenario builtInScenario(const std::string& name) {
    for (const auto& s : SimulationScenario::builtIn()) {
        if (s.name == name) return s;
    }
    ADD_FAILURE() << "no built-in scenario named " << name;
    return SimulationScenario::constantDrift();
}

// The provider uses the members rather than the moved-from parameters. One manual wall clock,
// built on the same time source, is shared by provider, logger and coordinator. Every executor is
// io, so work only happens while the test polls.
ScenarioRun::ScenarioRun(SimulationScenario scenarioToRun, GuidingConfiguration configurationToUse)
    : scenario(std::move(scenarioToRun)), configuration(std::move(configurationToUse)) {
    const WallClock wallClock = manualWallClock(clock);
    provider = std::make_shared<SimulatedCameraProvider>(scenario, clock, configuration, true, io.get_executor(),
                                                         io.get_executor(), wallClock);
    logger = SessionLogger::create(io.get_executor(), StorageLocations(folder.path()), clock, wallClock());

    SessionCoordinator::Dependencies deps;
    deps.cameraProvider = provider;
    deps.time = clock;
    deps.wallClock = wallClock;
    deps.logger = logger;
    deps.analyzer = std::make_shared<InlineFrameAnalyzer>();
    deps.fileExecutor = io.get_executor();
    coordinator = SessionCoordinator::create(io.get_executor(), std::move(deps), configuration);
}

// The coordinator is dropped first and the context polled, so its remaining work finishes while
// io, the logger and the provider still exist.
ScenarioRun::~ScenarioRun() {
    coordinator.reset();
    pollUntilIdle(io);
}

// Each intent records an observation, so latest() shows the state right after it.
AppState ScenarioRun::send(UserIntent intent) {
    AppState state = runToEnd(io, coordinator->send(std::move(intent)));
    observe();
    return state;
}

SessionSnapshot ScenarioRun::snapshot() { return runToEnd(io, coordinator->snapshot()); }

// The 3 s wait gives the sky judgement its five frames; 10 s at 0.25 s a step is 40 steps at most.
bool ScenarioRun::connectAndDetect() {
    runToEnd(io, discard(coordinator->start()));
    send(UserIntent::connect(std::string(SimulatedCameraProvider::cameraID)));
    send(UserIntent::startPreview());
    send(UserIntent::enableDetection());
    // Like a user, wait until the Moon is found and the sky has been judged (five frames).
    const double since = now();
    return runFor(10.0, [since](const Observation& o) {
        return o.time >= since + 3.0 && o.detection && o.detection->isAccepted(0.0) && o.detection->disk();
    });
}

void ScenarioRun::acknowledgeSunSafetyIfAsked() {
    if (snapshot().needsSunSafetyAcknowledgement()) send(UserIntent::acknowledgeSunSafety());
}

// A refused start returns at once without moving the clock. The state returned may still be
// Calibrating when maxSeconds ran out.
AppState ScenarioRun::calibrate(double maxSeconds) {
    const AppState started = send(UserIntent::startCalibration());
    if (!started.is<AppState::Calibrating>()) return started;
    runFor(maxSeconds, [](const Observation& o) { return !o.state.is<AppState::Calibrating>(); });
    return latest().state;
}

AppState ScenarioRun::guide() {
    send(UserIntent::setTarget(TargetChoice::currentLunarCenter()));
    const AppState state = send(UserIntent::startGuiding());
    // Set only when guiding really started; tests dereference it afterwards.
    if (state.is<AppState::Guiding>()) guidingStartedAt = now();
    return state;
}

// Calibrate's result is ignored; success is judged by the snapshot's calibration being valid.
bool ScenarioRun::reachGuiding() {
    if (!connectAndDetect()) {
        ADD_FAILURE() << "no detection: " << describe();
        return false;
    }
    acknowledgeSunSafetyIfAsked();
    calibrate();
    if (!snapshot().calibration.isValid) {
        ADD_FAILURE() << "calibration did not succeed: " << describe();
        return false;
    }
    if (!guide().is<AppState::Guiding>()) {
        ADD_FAILURE() << "guiding did not start: " << describe();
        return false;
    }
    return true;
}

// Needs at least one observation, since latest() reads observations.back() and construction
// records none.
std::string ScenarioRun::describe() const {
    std::string text = "at " + std::to_string(now()) + " s, state " + std::string(title(latest().state));
    if (latest().detection) {
        text += ", detection ";
        text += latest().detection->failure() ? std::string(rawValue(*latest().detection->failure())) : "accepted";
    }
    text += "; messages:";
    for (const auto& m : messageTexts()) text += "\n  " + m;
    return text;
}

// For example, 10 s gives 40 steps, 0.1 s rounds to 0 steps, and a negative span runs none.
// Without `until` it always returns false.
bool ScenarioRun::runFor(double seconds, const std::function<bool(const Observation&)>& until) {
    const int steps = static_cast<int>(std::llround(seconds / 0.25));
    for (int i = 0; i < steps; ++i) {
        advanceAndRun(io, *clock, Duration::milliseconds(250));
        observe();
        if (until && until(latest())) return true;
    }
    return false;
}

void ScenarioRun::observe() {
    const SessionSnapshot s = snapshot();
    Observation o;
    o.time = now();
    o.state = s.state;
    o.detection = s.detection;
    o.trackingError = s.trackingError;
    o.target = s.target;
    o.sky = s.skyCondition;
    // Compares variant indices, so coasting is true for the Coasting alternative whatever it
    // holds.
    o.coasting = s.coasting.phase.value.index() == CoastingStatus::Phase::Value(CoastingStatus::Phase::Coasting{}).index();
    if (o.detection) {
        // The mount position at the detection's frame time, not at now, so it lines up with that
        // frame's detected centre.
        if (const auto session = camera()) o.truePosition = session->mount()->position(o.detection->frameTime.monotonic.seconds);
    }
    // emplace keeps the first copy of each id. The map orders by id, and messageTexts relies on
    // that order.
    for (const auto& m : s.messages) messages_.emplace(m.id, m);
    // The line check runs once per change of state, not on every observation of a lasting fault.
    const bool changed = observations.empty() || !(observations.back().state == o.state);
    observations.push_back(std::move(o));
    if (changed) checkLinesAfterFaultOrStop(observations.back());
}

void ScenarioRun::checkLinesAfterFaultOrStop(const Observation& o) {
    if (!isFaultOrStop(o.state)) return;
    const auto session = camera();
    if (!session) return;
    EXPECT_TRUE(session->lineDriver()->activeLines().empty())
        << "a line is held at " << o.time << " s after the session entered " << title(o.state);
}

std::vector<std::string> ScenarioRun::messageTexts() const {
    std::vector<std::string> texts;
    for (const auto& [id, m] : messages_) texts.push_back(m.text);
    return texts;
}

std::size_t ScenarioRun::messagesContaining(const std::string& part) const {
    std::size_t n = 0;
    // Counts messages, not occurrences within a message.
    for (const auto& [id, m] : messages_) n += m.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// Rereads the whole log file on each call. Lines without a type are skipped, and a file that
// cannot be opened yields nothing.
std::vector<nlohmann::json> ScenarioRun::logOf(const std::string& type) const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(logger->logFile());
    std::string line;
    while (std::getline(in, line)) {
        auto json = nlohmann::json::parse(line);
        if (json.value("type", "") == type) lines.push_back(std::move(json));
    }
    return lines;
}

// A non-null outcome marks the second, finishing line of a pulse.
std::vector<nlohmann::json> ScenarioRun::finishedPulses(const std::string& origin) const {
    std::vector<nlohmann::json> out;
    for (const auto& p : logOf("guidePulse")) {
        if (!p["outcome"].is_null() && p["origin"] == origin) out.push_back(p);
    }
    return out;
}

// Several quarter-second steps can see the same frame, so each frame sequence is counted only once
// in a row.
std::vector<ImageVector> ScenarioRun::guidingErrors(double since) const {
    std::vector<ImageVector> errors;
    std::optional<std::uint64_t> lastSequence;
    for (const auto& o : observations) {
        if (!o.state.is<AppState::Guiding>() || o.time < since || !o.detection || !o.trackingError) continue;
        if (lastSequence == o.detection->frameSequence) continue;
        lastSequence = o.detection->frameSequence;
        errors.push_back(*o.trackingError);
    }
    return errors;
}

// The flag makes later calls no-ops, so shutdown and the checks happen only once.
void ScenarioRun::finish() {
    if (finished_) return;
    finished_ = true;
    runToEnd(io, discard(coordinator->shutdown()));
    checkRun();
}

void ScenarioRun::checkRun() {
    SCOPED_TRACE("run checks of \"" + scenario.name + "\"");
    const auto session = camera();
    // ASSERT_NE returns from checkRun here, skipping every later check.
    ASSERT_NE(session, nullptr) << "the camera was never opened";
    const auto driver = session->lineDriver();

    // Never two lines at once, and nothing held once the session has closed.
    EXPECT_LE(driver->maxSimultaneous(), 1);
    EXPECT_TRUE(driver->activeLines().empty());

    // Each pulse logged once when issued and once with its outcome; lengths within the limits.
    std::map<std::uint64_t, nlohmann::json> issued;
    std::map<std::uint64_t, nlohmann::json> ended;
    for (const auto& p : logOf("guidePulse")) {
        const auto id = p["id"].get<std::uint64_t>();
        // A null outcome is the issue line; any other is the outcome line. A second line of the
        // same kind for one id is flagged.
        auto& into = p["outcome"].is_null() ? issued : ended;
        EXPECT_FALSE(into.contains(id)) << "pulse " << id << " logged twice: " << p.dump();
        into[id] = p;
    }
    for (const auto& [id, p] : ended) EXPECT_TRUE(issued.contains(id)) << "outcome without issue: " << p.dump();
    std::size_t unfinished = 0;
    for (const auto& [id, p] : issued) unfinished += ended.contains(id) ? 0 : 1;
    EXPECT_LE(unfinished, 1u) << "pulses issued without an outcome (only one cut off by quitting may lack it)";
    const double maxPulseMs = configuration.maxPulseDuration.secondsValue() * 1000.0;
    const double calibrationMs = configuration.calibrationPulse.secondsValue() * 1000.0;
    // Calibration pulses must match the configured length within 1e-6 ms; guiding and coasting
    // pulses must lie in (0, max]; other origins go unchecked.
    for (const auto& [id, p] : issued) {
        const std::string origin = p["origin"];
        const double requested = p["requested_ms"];
        if (origin == "calibration") {
            EXPECT_NEAR(requested, calibrationMs, 1e-6) << p.dump();
        } else if (origin == "guiding" || origin == "coasting") {
            EXPECT_GT(requested, 0.0) << p.dump();
            EXPECT_LE(requested, maxPulseMs + 1e-6) << p.dump();
        }
    }

    // Each on has its line's off, held no longer than the pulse asked plus the watchdog margin.
    // The ons belong, in order, to the pulses whose activation succeeded (a failed one has none).
    std::vector<double> requestedOfActivated;
    // The requested seconds, in id order, of the pulses expected to have switched a line. Only a
    // failed outcome whose error does not mention release drops a pulse.
    for (const auto& [id, p] : issued) {
        const auto end = ended.find(id);
        if (end != ended.end() && end->second["outcome"] == "failed" &&
            end->second.value("error", "").find("release") == std::string::npos)
            continue;
        requestedOfActivated.push_back(p["requested_ms"].get<double>() / 1000.0);
    }
    const auto events = driver->events();
    std::size_t onIndex = 0;
    const double margin = configuration.watchdogMargin.secondsValue();
    // Each on is paired with the next event on the same direction, which must be an off. For
    // example, on at 10.0 and off at 10.6 for 0.5 s requested with a 0.2 s margin passes (0.6 ≤
    // 0.7).
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind != SimulatedLineDriver::Event::Kind::on) continue;
        std::optional<double> offAt;
        for (std::size_t j = i + 1; j < events.size(); ++j) {
            if (events[j].direction != events[i].direction) continue;
            if (events[j].kind == SimulatedLineDriver::Event::Kind::off) offAt = events[j].time;
            break;
        }
        ASSERT_TRUE(offAt.has_value()) << "line " << letter(events[i].direction) << " switched on at "
                                       << events[i].time << " s has no off";
        ASSERT_LT(onIndex, requestedOfActivated.size()) << "more line activations than logged pulses";
        EXPECT_LE(*offAt - events[i].time, requestedOfActivated[onIndex] + margin + 1e-9)
            << "line " << letter(events[i].direction) << " held from " << events[i].time << " s";
        ++onIndex;
    }
    // The assertion above keeps onIndex within the size, so this difference cannot wrap. One
    // logged pulse may lack its on.
    EXPECT_LE(requestedOfActivated.size() - onIndex, 1u) << "logged pulses that never switched a line on";
}

}  // namespace tessarune::testing

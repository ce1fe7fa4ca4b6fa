/*
 * Tests the simulated camera stack end to end through a Camera harness that owns one io_context, a
 * manual clock, a scenario and a SimulatedCameraProvider built from them. Each test opens a
 * session through the provider, applies settings, starts the session's frame source and advances
 * the manual clock so that frame rounds fire on the io_context, one every half second in these
 * cases. Recorders collect frames and connection events, which are compared with the renderer's
 * own output for the same scene and seed. Rendering runs on the io_context by default, or on a
 * separate context or thread pool when a test passes one.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Simulation/SimulatedCameraProvider.hpp"
#include "Simulation/SyntheticDiskRenderer.hpp"
#include "core/GuidePulse.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "tests/Simulation/CameraTestSupport.hpp"
#include "tests/Simulation/SmallSky.hpp"
#include "tests/support/ManualTimeSource.hpp"

namespace tessarune {
namespace {

using testing::errorOf;
using testing::Received;
using testing::record;
using testing::sequences;
using testing::textOf;
using testing::valueOf;

// Wall-clock reading at monotonic zero; the provider's wall clock adds the manual clock's seconds,
// so a frame made at t = 0.5 carries wallAtLaunch + 0.5.
constexpr double wallAtLaunch = 1'750'000'000.0;

// A small frame keeps rendering cheap; the Moon drifts so that positions differ from frame to frame.
SimulationScenario smallScenario() {
    SimulationScenario s = testing::smallSky();
    // Drift of 2 px right and 1 px up per second of scenario time, e.g. (1, -0.5) after 0.5 s, so
    // consecutive frames show the Moon in different places.
    s.mount.drift = {2.0, -1.0};
    s.mount.rates = MountModel::defaultRates();
    return s;
}

// Harness for one provider. The member order matters: the provider's initialiser reads io, clock
// and scenario, which are declared before it and so are constructed first.
struct Camera {
    // Without a render executor, rendering shares io's executor and completes within the same
    // polling. The wall-time lambda copies the clock pointer, so it keeps the clock alive by
    // itself.
    explicit Camera(SimulationScenario s = smallScenario(), bool present = true,
                    std::optional<asio::any_io_executor> renderExecutor = std::nullopt)
        : scenario(std::move(s)),
          provider(scenario, clock, GuidingConfiguration{}, present, io.get_executor(),
                   renderExecutor ? *renderExecutor : asio::any_io_executor(io.get_executor()),
                   [clock = clock] { return Date{wallAtLaunch + clock->now().seconds}; }) {}
    // Consumers still waiting on open streams end here, so that none is left suspended.
    ~Camera() {
        // Stopping the token reaches every recorder made with it; the polling that follows lets
        // them return before the members, io among them, are destroyed.
        consumers.request_stop();
        pollUntilIdle(io);
    }

    std::shared_ptr<SimulatedCameraSession> open() {
        // openCamera takes the id as std::string. The cast below gives the simulated type so tests
        // can reach mount(), lineDriver() and simulateDisconnect(); it gives null for any other
        // session type, which callers catch with ASSERT_NE.
        auto session = valueOf(io, provider.openCamera(std::string(SimulatedCameraProvider::cameraID)));
        return std::dynamic_pointer_cast<SimulatedCameraSession>(session);
    }
    std::shared_ptr<Received<Frame>> startFrames(const std::shared_ptr<SimulatedCameraSession>& session) {
        auto frames = valueOf(io, session->makeFrameSource()->start());
        // The recorder listens under the shared stop token so the destructor can end it; polling
        // afterwards lets it reach its first wait before any clock advance.
        auto got = record<Frame>(io, frames, clock, consumers.get_token());
        pollUntilIdle(io);
        return got;
    }
    std::shared_ptr<Received<ConnectionEvent>> watchEvents(const std::shared_ptr<SimulatedCameraSession>& session) {
        auto got = record<ConnectionEvent>(io, session->connectionEvents(), clock, consumers.get_token());
        pollUntilIdle(io);
        return got;
    }
    // Advances the manual clock and runs io so that the timers due in that span fire, e.g.
    // run(1.5) after run(0.25) passes the rounds at 0.5, 1.0 and 1.5.
    void run(double seconds) { advanceAndRun(io, *clock, Duration::fromSeconds(seconds)); }

    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    SimulationScenario scenario;
    SimulatedCameraProvider provider;
    // Shared by every recorder this harness creates; stopping it is how the destructor ends their
    // waits.
    std::stop_source consumers;
};

// ---- Provider

TEST(SimulatedCameraProvider, ListsAndOpensOnlyThePresentCameraByItsId) {
    struct Case {
        bool present;
        std::string id;
        bool opens;
    };
    // Only the exact id of a present camera opens. A longer id, the same id under a prefix and any
    // id while the camera is absent all fail with notFound and leave no session behind.
    const std::vector<Case> cases{
        {true, "simulated-asi220mm-mini", true},
        {true, "simulated-asi220mm", false},
        {true, "replay:simulated-asi220mm-mini", false},
        {false, "simulated-asi220mm-mini", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + (c.present ? " present" : " absent"));
        // A fresh harness per case, so the lastSession of one case cannot carry into the next.
        Camera camera(smallScenario(), c.present);
        auto listed = valueOf(camera.io, camera.provider.availableCameras());
        if (c.present) {
            const CameraDescriptor expected{"simulated-asi220mm-mini", "Simulated ASI220MM Mini", 64, 48, 4.0, true,
                                            true};
            EXPECT_EQ(listed, std::vector<CameraDescriptor>{expected});
        } else {
            EXPECT_TRUE(listed.empty());
        }
        // Provider and id are coroutine parameters, not captures: parameters are stored in the
        // coroutine frame, so the awaitable does not depend on the lambda object's lifetime.
        std::exception_ptr error = errorOf(camera.io, [](SimulatedCameraProvider& p, std::string id) -> asio::awaitable<void> {
            co_await p.openCamera(id);
        }(camera.provider, c.id));
        if (c.opens) {
            EXPECT_FALSE(error) << textOf(error);
            EXPECT_NE(camera.provider.lastSession(), nullptr);
        } else {
            EXPECT_EQ(textOf(error), description(CameraError::notFound()));
            EXPECT_EQ(camera.provider.lastSession(), nullptr);
        }
    }
}

TEST(SimulatedCameraProvider, OpeningReleasesAllLinesAndReplacesTheLastSession) {
    Camera camera;
    auto first = camera.open();
    ASSERT_NE(first, nullptr);
    // Opening has already released all lines once, so the generation reads 1.
    EXPECT_EQ(valueOf(camera.io, first->output()->releaseGeneration()), 1u);
    EXPECT_EQ(camera.provider.lastSession(), first);
    // A second open yields a new session object, and lastSession follows it.
    auto second = camera.open();
    EXPECT_NE(second, first);
    EXPECT_EQ(camera.provider.lastSession(), second);
    EXPECT_EQ(second->descriptor(), SimulatedCameraSession::cameraDescriptor(camera.scenario));
    EXPECT_TRUE(second->supportsSettings());
    EXPECT_NE(second->guideOutput(), nullptr);
    // Repeated calls return the same frame source, so start and stop from any caller act on one
    // stream; later tests stop through a fresh makeFrameSource() call for this reason.
    EXPECT_EQ(second->makeFrameSource(), second->makeFrameSource());
}

// ---- Session settings

TEST(SimulatedCameraSession, AppliesSettingsWithinTheLimitsAndKeepsThemOtherwise) {
    Camera camera;
    auto session = camera.open();
    const CameraSettings initial = SimulatedCameraSession::initialSettings();
    EXPECT_EQ(valueOf(camera.io, session->currentSettings()), initial);
    // Both limits are inclusive: 32 µs and 10 s, and gains 0 and 600, are accepted below.
    EXPECT_EQ(session->limits(), (CameraLimits{{Duration::microseconds(32), Duration::seconds(10)}, {0, 600}}));

    struct Case {
        Duration exposure;
        std::int64_t gain;
        std::optional<std::string> rejection;  // the user text, or accepted
    };
    // The fourth case has both exposure and gain out of range, and its message names the exposure,
    // so exposure is checked first. All rejected cases come first, so expected is still the
    // initial settings while they run.
    const std::vector<Case> cases{
        {Duration::milliseconds(5), 601, "Setting rejected: Gain 601 is outside 0…600."},
        {Duration::milliseconds(5), -1, "Setting rejected: Gain -1 is outside 0…600."},
        {Duration::microseconds(31), 0, "Setting rejected: Exposure 31 µs is outside 32 µs…10000 ms."},
        {Duration::milliseconds(10001), 700, "Setting rejected: Exposure 10001 ms is outside 32 µs…10000 ms."},
        {Duration::seconds(10), 600, std::nullopt},
        {Duration::microseconds(32), 0, std::nullopt},
    };
    CameraSettings expected = initial;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gain);
        // Bit depth, binning and region also differ from the initial settings, which shows that an
        // accepted apply stores them too.
        CameraSettings wanted{c.exposure, c.gain, BitDepth::sixteen, 2, ImageRect{4, 4, 32, 24}};
        std::exception_ptr error = errorOf(camera.io, session->apply(wanted));
        if (c.rejection) {
            EXPECT_EQ(textOf(error), *c.rejection);
        } else {
            EXPECT_FALSE(error) << textOf(error);
            expected = wanted;  // every field is stored, not only exposure and gain
        }
        // After a rejection the settings stay as they were: for the first four cases these are the
        // initial settings.
        EXPECT_EQ(valueOf(camera.io, session->currentSettings()), expected);
    }
}

TEST(SimulatedFrameSource, BrightnessScaleFollowsExposureAndGain) {
    struct Case {
        Duration exposure;
        std::int64_t gain;
        double scale;
    };
    // The four cases fit exposure / 5 ms × 10^(gain / 200): 10 ms at gain 200 gives 2 × 10 = 20,
    // 500 µs at gain 400 gives 0.1 × 100 = 10, and gain 100 at 5 ms gives √10 ≈ 3.162.
    for (const auto& c : std::vector<Case>{{Duration::milliseconds(5), 0, 1.0},
                                           {Duration::milliseconds(10), 200, 20.0},
                                           {Duration::microseconds(500), 400, 10.0},
                                           {Duration::milliseconds(5), 100, 3.1622776601683795}}) {
        CameraSettings s{c.exposure, c.gain, BitDepth::eight, 1, std::nullopt};
        EXPECT_NEAR(SimulatedFrameSource::brightnessScale(s), c.scale, 1e-12) << c.gain;
    }
}

// ---- Frames

// Each frame is the renderer's image of the scene at the moment it was made, with the mount where
// it stood at the exposure start (frame delay and exposure earlier), seeded with its sequence.
TEST(SimulatedFrameSource, FramesShowTheMountAtTheExposureStartAndTheSceneAtGeneration) {
    SimulationScenario scenario = smallScenario();
    // Frame delay pushes the exposure start back from the round's time: for the round at t = 0.5
    // the exposure starts at 0.5 − 0.305 − 0.010 = 0.185 s.
    scenario.frameDelay = Duration::milliseconds(305);
    scenario.clouds = {{0.9, 1.1, 0.25}};  // only the second frame, generated at t = 1.0, is dimmed
    Camera camera(scenario);
    auto session = camera.open();
    const CameraSettings settings{Duration::milliseconds(10), 200, BitDepth::sixteen, 2, ImageRect{8, 8, 40, 30}};
    ASSERT_FALSE(errorOf(camera.io, session->apply(settings)));
    auto got = camera.startFrames(session);
    camera.run(0.25);  // the first frame comes one interval after start, not at once
    EXPECT_TRUE(got->values.empty());
    // 1.75 s of clock in total: the rounds at 0.5, 1.0 and 1.5 each give a frame.
    camera.run(1.5);
    ASSERT_EQ(got->values.size(), 3u);
    for (std::size_t i = 0; i < got->values.size(); ++i) {
        const Frame& frame = got->values[i];
        SCOPED_TRACE(i);
        const double t = 0.5 * static_cast<double>(i + 1);
        const double ts = t - 0.305 - 0.010;
        EXPECT_EQ(frame.sequence(), i + 1);
        EXPECT_DOUBLE_EQ(frame.exposureStart().monotonic.seconds, ts);
        EXPECT_DOUBLE_EQ(frame.exposureStart().wall.secondsSince1970, wallAtLaunch + t);  // not shifted
        EXPECT_EQ(frame.exposureDuration(), settings.exposure);
        EXPECT_EQ(frame.gain(), 200);
        EXPECT_EQ(frame.binning(), 2);
        EXPECT_EQ(frame.roi(), settings.roi);
        EXPECT_EQ(frame.width(), 64);  // binning and region are recorded, the image keeps its size
        EXPECT_EQ(frame.height(), 48);
        EXPECT_EQ(frame.origin(), FrameOrigin::simulated("Small sky"));
        // Brightness 20 is brightnessScale for 10 ms at gain 200. Scene time is the round's time
        // t, while the mount position is taken at the exposure start ts.
        const LunarScene scene = scenario.scene(t, session->mount()->position(ts), 20.0);
        EXPECT_EQ(frame.pixels(), SyntheticDiskRenderer::render(scene, 64, 48, BitDepth::sixteen, i + 1));
    }
    // Frames 1 and 3 both lie outside the cloud and still differ, through the drift and their
    // different seeds.
    EXPECT_NE(got->values[0].pixels(), got->values[2].pixels());
}

// The scenario's clock starts when the camera is opened: the drift, the clouds and the injected
// failures play the same whenever the user connects, and a new connection plays them afresh.
// Frame times stay on the session's clock.
TEST(SimulatedFrameSource, ScenarioTimeCountsFromTheCameraOpening) {
    SimulationScenario scenario = smallScenario();
    scenario.clouds = {{0.9, 1.1, 0.25}};  // dims the second frame of every connection
    scenario.stallAt = 1.2;                // the third round of every connection produces nothing
    Camera camera(scenario);
    // Two openings at different clock readings must give the same results relative to the opening,
    // with the cloud and the stall repeating on each.
    for (double openedAt : {500.0, 800.0}) {
        SCOPED_TRACE(openedAt);
        // Moves the clock to the absolute opening time; on the second pass the clock already
        // stands past 500, so only the difference is run.
        camera.run(openedAt - camera.clock->now().seconds);
        auto session = camera.open();
        // At the opening instant the mount stands at the scenario start, because drift counts from
        // the opening.
        EXPECT_EQ(session->mount()->position(openedAt), scenario.mount.start);
        auto got = camera.startFrames(session);
        camera.run(1.5);
        // The stall at 1.2 s after opening leaves only the rounds at 0.5 and 1.0.
        ASSERT_EQ(got->values.size(), 2u);
        for (std::size_t i = 0; i < got->values.size(); ++i) {
            SCOPED_TRACE(i);
            const Frame& frame = got->values[i];
            const double sinceOpening = 0.5 * static_cast<double>(i + 1);
            // No frame delay and a 5 ms exposure at the initial settings: opened at 800, frame 2
            // starts at 800 + 1.0 − 0.005 = 800.995.
            const double exposureStart = openedAt + sinceOpening - 0.005;
            EXPECT_DOUBLE_EQ(frame.exposureStart().monotonic.seconds, exposureStart);
            // Start (32, 24) plus drift (2, −1) per second since opening: at 0.995 s this gives
            // (33.99, 23.005).
            const ImagePoint moon{32.0 + 2.0 * (sinceOpening - 0.005), 24.0 - (sinceOpening - 0.005)};
            EXPECT_NEAR(session->mount()->position(exposureStart).x, moon.x, 1e-9);
            EXPECT_NEAR(session->mount()->position(exposureStart).y, moon.y, 1e-9);
            // Scene time counts since the opening, not from the clock reading. Brightness 1 and
            // 8-bit depth match the initial settings, which this test never changes.
            const LunarScene scene = scenario.scene(sinceOpening, session->mount()->position(exposureStart), 1.0);
            EXPECT_EQ(frame.pixels(), SyntheticDiskRenderer::render(scene, 64, 48, BitDepth::eight, frame.sequence()));
        }
        // Closing ends this session, so the next opening starts a fresh one.
        EXPECT_FALSE(errorOf(camera.io, session->close()));
    }
}

TEST(SimulatedFrameSource, SequenceNumbersShowDroppedFramesAndTransientTimeouts) {
    struct Case {
        std::string name;
        std::int64_t dropEvery;
        std::vector<std::int64_t> timeouts;
        std::vector<std::uint64_t> delivered;
        std::size_t transientErrors;
    };
    // Sequence numbers advance on every round, so dropped or timed-out frames leave gaps. A
    // negative count drops nothing and 1 drops all. In the last case frames 3 and 6 are dropped
    // and 2 times out; the timeout listed at 6 raises no event because that frame is dropped, and
    // −1 matches no round.
    const std::vector<Case> cases{
        {"every frame", 0, {}, {1, 2, 3, 4, 5, 6, 7}, 0},
        {"every third dropped", 3, {}, {1, 2, 4, 5, 7}, 0},
        {"every frame dropped", 1, {}, {}, 0},
        {"negative drop count", -2, {}, {1, 2, 3, 4, 5, 6, 7}, 0},
        {"timeout at 5", 0, {5}, {1, 2, 3, 4, 6, 7}, 1},
        {"timeouts at 2 and 6, every third dropped", 3, {2, 6, -1}, {1, 4, 5, 7}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulationScenario scenario = smallScenario();
        scenario.dropEveryNthFrame = c.dropEvery;
        scenario.transientTimeoutsAtFrames = c.timeouts;
        Camera camera(scenario);
        auto session = camera.open();
        auto events = camera.watchEvents(session);
        auto got = camera.startFrames(session);
        camera.run(3.5);  // seven rounds
        EXPECT_EQ(sequences(got->values), c.delivered);
        EXPECT_EQ(events->values.size(), c.transientErrors);
        for (const auto& e : events->values) EXPECT_EQ(e, ConnectionEvent::transientError("simulated frame timeout"));
        // Neither drops nor transient timeouts end the stream.
        EXPECT_EQ(got->ending, "");
    }
}

TEST(SimulatedFrameSource, AStallEndsFramesSilently) {
    SimulationScenario scenario = smallScenario();
    scenario.stallAt = 1.2;
    Camera camera(scenario);
    auto session = camera.open();
    auto events = camera.watchEvents(session);
    auto got = camera.startFrames(session);
    // Ten seconds would be twenty rounds; after the stall at 1.2 s none of them produces a frame.
    camera.run(10.0);
    EXPECT_EQ(sequences(got->values), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(got->ending, "");  // no error, no end: the frames just stop coming
    EXPECT_TRUE(events->values.empty());
    EXPECT_EQ(events->ending, "");
}

TEST(SimulatedFrameSource, TheDisconnectFailsFramesOnceAndForGood) {
    SimulationScenario scenario = smallScenario();
    scenario.disconnectAt = 1.25;  // the round at 1.5 s is the first at or after it
    Camera camera(scenario);
    auto session = camera.open();
    auto events = camera.watchEvents(session);
    auto got = camera.startFrames(session);
    // After 1.0 s the rounds at 0.5 and 1.0 have run. The disconnect time 1.25 lies between
    // rounds, so guiding still reports connected.
    camera.run(1.0);
    EXPECT_EQ(sequences(got->values), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(valueOf(camera.io, session->guideOutput()->isConnected()));
    camera.run(0.5);
    // The round at 1.5 ends the frame stream with an error, the event stream reports one
    // disconnect, and the guide output goes down with it.
    EXPECT_EQ(got->ending, "error: Camera disconnected (simulated USB disconnect).");
    ASSERT_EQ(events->values.size(), 1u);
    EXPECT_EQ(events->values[0], ConnectionEvent::disconnected("simulated USB disconnect"));
    EXPECT_FALSE(valueOf(camera.io, session->guideOutput()->isConnected()));
    EXPECT_EQ(camera.clock->sleeperCount(), 0u);  // the loop has ended

    // Starting again fails; a scripted disconnect after the real one changes nothing.
    std::exception_ptr restart = errorOf(camera.io, [](std::shared_ptr<FrameSource> source) -> asio::awaitable<void> {
        co_await source->start();
    }(session->makeFrameSource()));
    // The message differs from the stream's ending: a start after the disconnect is refused
    // outright.
    EXPECT_EQ(textOf(restart), "Camera disconnected (simulated camera is disconnected).");
    // Returns without an error but adds no second event.
    EXPECT_FALSE(errorOf(camera.io, session->simulateDisconnect()));
    EXPECT_EQ(events->values.size(), 1u);

    // A pulse now fails, while releasing still works.
    auto pulse = *GuidePulse::make(1, GuideDirection::north, Duration::milliseconds(100), PulseOrigin::guiding,
                                   Duration::seconds(1));
    // The failure comes back as a Failed outcome rather than an exception, and no line is left
    // active.
    auto outcome = valueOf(camera.io, session->guideOutput()->pulse(pulse, {}));
    EXPECT_TRUE(outcome.is<PulseOutcome::Failed>());
    EXPECT_TRUE(session->lineDriver()->activeLines().empty());
}

TEST(SimulatedFrameSource, AScriptedDisconnectEndsTheRunningStream) {
    Camera camera;
    auto session = camera.open();
    auto events = camera.watchEvents(session);
    auto got = camera.startFrames(session);
    camera.run(0.5);
    // The disconnect lands between rounds: only frame 1 has arrived, and no later round produces
    // one.
    EXPECT_FALSE(errorOf(camera.io, session->simulateDisconnect()));
    camera.run(5.0);
    EXPECT_EQ(sequences(got->values), std::vector<std::uint64_t>{1});
    EXPECT_EQ(got->ending, "error: Camera disconnected (simulated USB disconnect).");
    EXPECT_EQ(events->values, std::vector<ConnectionEvent>{ConnectionEvent::disconnected("simulated USB disconnect")});
}

TEST(SimulatedFrameSource, RestartsKeepCountingAndFinishTheReplacedStreamFirst) {
    Camera camera;
    auto session = camera.open();
    auto first = camera.startFrames(session);
    camera.run(1.0);
    EXPECT_EQ(sequences(first->values), (std::vector<std::uint64_t>{1, 2}));

    auto second = camera.startFrames(session);  // a start while running replaces the stream
    // The replaced stream ends before startFrames returns, and without an error.
    EXPECT_EQ(first->ending, "finished");
    camera.run(1.0);
    EXPECT_EQ(sequences(first->values), (std::vector<std::uint64_t>{1, 2}));
    // Numbering continues from the replaced stream, with 3 and 4.
    EXPECT_EQ(sequences(second->values), (std::vector<std::uint64_t>{3, 4}));

    // Stopping through a fresh makeFrameSource() acts on the running source, since the session
    // hands out one object.
    EXPECT_FALSE(errorOf(camera.io, session->makeFrameSource()->stop()));
    EXPECT_EQ(second->ending, "finished");
    camera.run(2.0);
    // With the source stopped, no round is left waiting on the clock.
    EXPECT_EQ(camera.clock->sleeperCount(), 0u);
    EXPECT_FALSE(errorOf(camera.io, session->makeFrameSource()->stop()));  // stopping twice is harmless

    auto third = camera.startFrames(session);
    camera.run(0.5);
    EXPECT_EQ(sequences(third->values), std::vector<std::uint64_t>{5});  // never reset
}

// A frame whose rendering was under way when the source stopped is delivered to no one, not even
// the stream of a new start.
TEST(SimulatedFrameSource, AFrameRenderedAcrossARestartIsDropped) {
    asio::io_context renderer;
    // Rendering goes to a context that camera.run never runs, so a round stays parked mid-render
    // until the test polls renderer.
    Camera camera(smallScenario(), true, asio::any_io_executor(renderer.get_executor()));
    auto session = camera.open();
    auto first = camera.startFrames(session);
    camera.run(0.5);  // round 1 is now waiting for the renderer
    auto second = camera.startFrames(session);
    EXPECT_EQ(first->ending, "finished");
    // At least one render handler runs here; frame 1 completes after the restart and reaches
    // neither stream.
    ASSERT_GT(pollUntilIdle(renderer), 0u);
    pollUntilIdle(camera.io);
    EXPECT_TRUE(first->values.empty());
    EXPECT_TRUE(second->values.empty());

    // The next round, 0.5 s later, needs the camera context to start it, the renderer to draw it
    // and the camera context again to deliver it. It carries sequence 2 because the dropped frame
    // used 1.
    camera.clock->advance(Duration::milliseconds(500), [&] {
        pollUntilIdle(camera.io);
        pollUntilIdle(renderer);
        pollUntilIdle(camera.io);
    });
    EXPECT_EQ(sequences(second->values), std::vector<std::uint64_t>{2});
}

// Frames rendered on a pool of threads reach the consumer on its own executor, in order. As in the
// runtime's teardown, the pool is joined before the io_context that its completions resume on is
// destroyed.
TEST(SimulatedFrameSource, RendersOnAThreadPool) {
    // Declared before camera, so camera and its io_context would be destroyed first; the explicit
    // join at the end lets the pool's threads finish before that.
    asio::thread_pool pool(2);
    Camera camera(smallScenario(), true, asio::any_io_executor(pool.get_executor()));
    auto session = camera.open();
    auto got = camera.startFrames(session);
    for (std::size_t n = 1; n <= 4; ++n) {
        camera.run(0.5);
        // Rendering finishes on another thread, so io runs until the frame appears rather than
        // relying on a single poll.
        ASSERT_TRUE(runUntil(camera.io, [&] { return got->values.size() == n; }));
    }
    EXPECT_EQ(sequences(got->values), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    // Closing the session ends the stream normally.
    EXPECT_FALSE(errorOf(camera.io, session->close()));
    EXPECT_EQ(got->ending, "finished");
    pool.join();
}

}  // namespace
}  // namespace tessarune

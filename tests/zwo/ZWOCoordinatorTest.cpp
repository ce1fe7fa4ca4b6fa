// A ZWO camera on the fake library driven through a live session: the coordinator over the ZWO
// provider connects, previews, detects and sends a manual test pulse, as the application does.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/GuidePulse.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "session/SessionCoordinator.hpp"
#include "tests/support/SessionFakes.hpp"
#include "tests/zwo/ZWOTestSupport.hpp"

using namespace tessarune;
using namespace tessarune::testing;

namespace {

using Args = std::vector<std::int64_t>;

class ZWOCoordinatorTest : public ZWOFixture {
protected:
    ZWOCoordinatorTest() {
        fake->addCamera(standardCamera(3));
        provider = makeProvider();
        SessionCoordinator::Dependencies deps;
        deps.cameraProvider = provider;
        deps.time = clock;
        deps.wallClock = manualWallClock(clock);
        deps.analyzer = analyzer;
        deps.fileExecutor = io.get_executor();
        deps.readSdkVersion = [zwo = provider] { return zwo->sdkVersion(); };
        deps.power = power;
        coordinator = SessionCoordinator::create(io.get_executor(), std::move(deps), configuration);
    }

    ~ZWOCoordinatorTest() override {
        if (coordinator) {
            auto out = begin(io, coordinator->shutdown());
            EXPECT_TRUE(runFor([&] { return out->done; })) << "the shutdown did not end";
        }
        coordinator.reset();
        pollUntilIdle(io);
        EXPECT_EQ(fake->violations(), std::vector<std::string>{});
    }

    // The session's tick task always sleeps on the manual clock, so an unbounded run would hang on
    // a fault: every run is bounded.
    bool runFor(const std::function<bool()>& done) { return tessarune::testing::runFor(io, done); }

    // Runs the coordinator's operation to its end.
    template <class T>
    T settle(asio::awaitable<T> operation) {
        auto out = begin(io, std::move(operation));
        if (!runFor([&] { return out->done; })) throw std::runtime_error("the operation did not end");
        return out->get();
    }

    AppState send(UserIntent intent) { return settle(coordinator->send(std::move(intent))); }
    SessionSnapshot snapshot() { return settle(coordinator->snapshot()); }

    // Lets the camera deliver one frame and waits until the session has analysed it.
    void deliverFrame(std::vector<std::uint8_t> bytes = {}) {
        const std::size_t before = analyzer->analysed.size();
        ASSERT_TRUE(runFor([&] { return fake->waitForBlockedRead(std::chrono::milliseconds(0)); }));
        fake->pushRead({0, std::move(bytes)});
        ASSERT_TRUE(runFor([&] { return analyzer->analysed.size() > before; }));
        pollUntilIdle(io);
    }

    std::shared_ptr<ScriptedFrameAnalyzer> analyzer = std::make_shared<ScriptedFrameAnalyzer>();
    std::shared_ptr<RecordingPowerActivity> power = std::make_shared<RecordingPowerActivity>();
    std::shared_ptr<SessionCoordinator> coordinator;
};

TEST_F(ZWOCoordinatorTest, ConnectsPreviewsDetectsAndPulses) {
    settle(coordinator->start());
    const auto cameras = settle(coordinator->availableCameras());
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].id, "3");

    // Connect: the camera is opened with its limits and initial settings, and its ST-4 port
    // serves as the guide output.
    EXPECT_EQ(send(UserIntent::connect("3")), AppState::connected());
    auto s = snapshot();
    ASSERT_TRUE(s.camera);
    EXPECT_EQ(s.camera->model, "ZWO ASI290MM Mini");
    EXPECT_TRUE(s.guideOutputConnected);
    EXPECT_TRUE(s.cameraSupportsSettings);
    ASSERT_TRUE(s.cameraLimits);
    EXPECT_EQ(s.cameraLimits->gain.upperBound, 570);
    ASSERT_TRUE(s.cameraSettings);
    EXPECT_EQ(s.cameraSettings->exposure, Duration::milliseconds(5));
    EXPECT_EQ(fake->calls("ASIOpenCamera").size(), 1u);

    // Preview: capture starts on the camera's queue and the frames of the acquisition thread
    // reach the session.
    EXPECT_EQ(send(UserIntent::startPreview()), AppState::previewing());
    ASSERT_TRUE(runFor([&] { return !fake->calls("ASIStartVideoCapture").empty(); }));
    EXPECT_EQ(fake->calls("ASIStartVideoCapture")[0].thread, "tessarune.zwo.3");
    deliverFrame();
    s = snapshot();
    ASSERT_TRUE(s.frameInfo);
    EXPECT_EQ(s.frameInfo->width, 1936);
    EXPECT_EQ(s.frameInfo->height, 1096);
    EXPECT_EQ(s.frameInfo->exposure, Duration::milliseconds(5));
    EXPECT_EQ(s.frameInfo->gain, 0);
    EXPECT_EQ(s.frameInfo->binning, 1);
    EXPECT_EQ(s.frameInfo->origin, FrameOrigin::hardware("ZWO ASI290MM Mini"));
    ASSERT_TRUE(s.preview);
    EXPECT_EQ(s.preview->frameSequence, 1u);
    EXPECT_FALSE(s.detection);

    // Detection: the next frame is detected (the scripted analyser rejects it).
    EXPECT_EQ(send(UserIntent::enableDetection()), AppState::detecting());
    deliverFrame();
    s = snapshot();
    ASSERT_TRUE(s.detection);
    EXPECT_EQ(s.detection->frameSequence, 2u);
    EXPECT_EQ(s.preview->frameSequence, 2u);

    // A manual test pulse east: the line goes on, stays on for the configured length on the
    // session's clock, and goes off; both switches run on the camera's queue.
    fake->clearCalls();
    const std::size_t sleepers = clock->sleeperCount();
    EXPECT_EQ(send(UserIntent::manualPulse(GuideDirection::east)), AppState::detecting());
    // The pulse's wait and its watchdog are asleep on the clock once the line is on.
    ASSERT_TRUE(runFor([&] { return clock->sleeperCount() >= sleepers + 2; }));
    EXPECT_TRUE(fake->calls("ASIPulseGuideOff").empty());
    EXPECT_TRUE(snapshot().pulseInFlight);

    clock->advance(configuration.manualTestPulse, [&] { pollUntilIdle(io); });
    ASSERT_TRUE(runFor([&] {
        auto latest = coordinator->snapshots().take();
        return latest && latest->lastPulse.has_value();
    }));
    auto pulses = fake->calls();
    std::erase_if(pulses, [](const FakeAsiSdk::Call& c) { return c.function == "ASIGetVideoData"; });
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_EQ(pulses[0].function, "ASIPulseGuideOn");
    EXPECT_EQ(pulses[0].args, (Args{3, 2}));
    EXPECT_EQ(pulses[1].function, "ASIPulseGuideOff");
    EXPECT_EQ(pulses[1].args, (Args{3, 2}));
    for (const auto& call : pulses) EXPECT_EQ(call.thread, "tessarune.zwo.3") << call.function;

    s = snapshot();
    EXPECT_FALSE(s.pulseInFlight);
    ASSERT_TRUE(s.lastPulse);
    EXPECT_EQ(s.lastPulse->direction, GuideDirection::east);
    EXPECT_EQ(s.lastPulse->origin, PulseOrigin::manualTest);
    EXPECT_EQ(s.lastPulse->outcome, "completed");
    EXPECT_EQ(s.lastPulse->duration, configuration.manualTestPulse);
    EXPECT_EQ(s.state, AppState::detecting());

    // Disconnect: the lines are released, capture stops and the camera is closed, in that order.
    fake->clearCalls();
    EXPECT_EQ(send(UserIntent::disconnect()), AppState::disconnected());
    auto names = fake->functionNames();
    std::erase(names, "ASIGetVideoData");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "ASICloseCamera");
    EXPECT_NE(std::find(names.begin(), names.end(), "ASIStopVideoCapture"), names.end());
    EXPECT_FALSE(snapshot().camera);
    EXPECT_TRUE(fake->violations().empty());
}

// A camera whose name from the library holds control characters and a line break is shown with
// spaces in their place: in the camera list, as the connected camera, in the connect message and
// as the origin of its frames.
TEST_F(ZWOCoordinatorTest, ACameraNameWithControlCharactersIsShownCleanEverywhere) {
    fake->addCamera({cameraInfo(4, "ZWO ASI\n290MM\x1b[2J\xC2\x85Mini", 1937, 1096),
                     {controlCaps(0, 0, 570), controlCaps(1, 32, 2'000'000'000)}});
    const std::string shown = "ZWO ASI 290MM [2J Mini";
    settle(coordinator->start());
    const auto cameras = settle(coordinator->availableCameras());
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[1].model, shown);

    EXPECT_EQ(send(UserIntent::connect("4")), AppState::connected());
    auto s = snapshot();
    ASSERT_TRUE(s.camera);
    EXPECT_EQ(s.camera->model, shown);
    std::vector<std::string> texts;
    for (const UserMessage& message : s.messages.items()) texts.push_back(message.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Connected to " + shown + "."), texts.end())
        << ::testing::PrintToString(texts);

    send(UserIntent::startPreview());
    deliverFrame();
    s = snapshot();
    ASSERT_TRUE(s.frameInfo);
    EXPECT_EQ(s.frameInfo->origin, FrameOrigin::hardware(shown));
}

// A camera unplugged while detecting: the acquisition thread ends the frames and reports the
// disconnection, and the session shows one lost camera; reconnecting opens it afresh.
TEST_F(ZWOCoordinatorTest, ARemovedCameraEndsInTheLostCameraError) {
    settle(coordinator->start());
    send(UserIntent::connect("3"));
    send(UserIntent::startPreview());
    send(UserIntent::enableDetection());
    deliverFrame();

    ASSERT_TRUE(runFor([&] { return fake->waitForBlockedRead(std::chrono::milliseconds(0)); }));
    fake->pushRead({5, {}});
    const AppState lost = AppState::error(AppError::cameraDisconnected("ASIGetVideoData failed: camera removed"));
    ASSERT_TRUE(runFor([&] {
        auto latest = coordinator->snapshots().take();
        return latest && latest->state == lost;
    }));
    pollUntilIdle(io);
    auto s = snapshot();
    EXPECT_EQ(s.state, lost);
    EXPECT_EQ(analyzer->analysed, (std::vector<std::uint64_t>{1}));

    // Reconnecting closes the lost session before the camera is opened again; frame numbers go on.
    fake->clearCalls();
    EXPECT_EQ(send(UserIntent::disconnect()), AppState::disconnected());
    EXPECT_EQ(send(UserIntent::connect("3")), AppState::connected());
    auto names = fake->functionNames();
    auto close = std::find(names.begin(), names.end(), "ASICloseCamera");
    auto open = std::find(names.begin(), names.end(), "ASIOpenCamera");
    ASSERT_NE(close, names.end());
    EXPECT_LT(close, open);
    send(UserIntent::startPreview());
    deliverFrame();
    EXPECT_EQ(analyzer->analysed.back(), 2u);
}

// A quit whose camera close outlasts its bound goes on without it; the camera stays alive until its
// close has ended on its own, and is released then.
TEST_F(ZWOCoordinatorTest, ACameraWhoseCloseOutlastsTheQuitLivesUntilItsCloseEnds) {
    auto noting = std::make_shared<NotingProvider>(provider);
    SessionCoordinator::Dependencies deps;
    deps.cameraProvider = noting;
    deps.time = clock;
    deps.wallClock = manualWallClock(clock);
    deps.analyzer = analyzer;
    deps.fileExecutor = io.get_executor();
    coordinator = SessionCoordinator::create(io.get_executor(), std::move(deps), configuration);
    settle(coordinator->start());
    send(UserIntent::connect("3"));
    send(UserIntent::startPreview());
    ASSERT_TRUE(runFor([&] { return !fake->calls("ASIStartVideoCapture").empty(); }));

    fake->stall("ASIStopVideoCapture");
    auto quit = begin(io, coordinator->shutdown(clock->now() + Duration::seconds(2)));
    ASSERT_TRUE(runFor([&] { return fake->stalledCalls() == 1; }));
    clock->advance(Duration::seconds(1), [&] { pollUntilIdle(io); });
    ASSERT_TRUE(runFor([&] { return quit->done; })) << "the quit waited for the camera";
    ASSERT_TRUE(noting->opened()) << "the camera was dropped while its close was still under way";

    fake->unstall("ASIStopVideoCapture");
    ASSERT_TRUE(runFor([&] { return !noting->opened(); }));
    EXPECT_EQ(fake->functionNames().back(), "ASICloseCamera");
}

// A connection whose camera does not answer during its opening is answered once the call has had
// its bound, with the user's text; the camera connects again once that opening has ended by itself.
TEST_F(ZWOCoordinatorTest, AConnectionIsAnsweredWhenTheOpeningDoesNotAnswer) {
    struct Lifted {
        std::shared_ptr<FakeAsiSdk> fake;
        ~Lifted() { fake->unstall("ASIPulseGuideOff"); }
    } lifted{fake};
    settle(coordinator->start());
    fake->stall("ASIPulseGuideOff");
    auto connected = begin(io, coordinator->send(UserIntent::connect("3")));
    ASSERT_TRUE(runFor([&] { return fake->stalledCalls() == 1; }));
    clock->advance(ZWOCameraProvider::callBound, [&] { pollUntilIdle(io); });
    ASSERT_TRUE(connected->done) << "the connection waited for the library beyond the call's bound";
    EXPECT_EQ(connected->get(), AppState::disconnected());
    EXPECT_EQ(snapshot().messages.back().text,
              description(CameraError::openFailed("the camera library does not answer")));

    fake->unstall("ASIPulseGuideOff");
    ASSERT_TRUE(runFor([&] { return !fake->calls("ASICloseCamera").empty(); }));
    // Its end reaches the session from the camera's thread, at a moment the test cannot see.
    AppState state = AppState::disconnected();
    for (int attempt = 0; attempt < 1000 && state == AppState::disconnected(); ++attempt) {
        state = send(UserIntent::connect("3"));
        if (state == AppState::disconnected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(state, AppState::connected());
}

}  // namespace

// The launch and the quit of a live ZWO session on the fake library, on the application's real
// threads and the system clock, as the application runs them: the production backend over the
// session machinery, with the session log written through its file thread. Waits on other threads
// are bounded.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Simulation/SimulatedCameraSession.hpp"
#include "core/QuitBudget.hpp"
#include "core/SystemTimeSource.hpp"
#include "session/ProductionBackend.hpp"
#include "session/SessionMachinery.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/zwo/FakeAsiSdk.hpp"
#include "tests/zwo/ZWOTestSupport.hpp"
#include "zwo/ZWOCameraProvider.hpp"

using namespace tessarune;
using namespace tessarune::testing;

namespace {

constexpr auto bound = std::chrono::seconds(20);

struct Completions {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AppState> states;

    SessionBackend::SendCompletion noting() {
        return [this](AppState state) {
            {
                std::lock_guard lock(mutex);
                states.push_back(std::move(state));
            }
            changed.notify_all();
        };
    }
    std::optional<AppState> await(std::size_t count) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, bound, [&] { return states.size() >= count; })) return std::nullopt;
        return states[count - 1];
    }
};

// The session machinery with its log, ready for the backend.
class ProductionRig : public ::testing::Test {
protected:
    ProductionRig() {
        fake->addCamera(FakeAsiSdk::Camera{cameraInfo(3, "ZWO ASI290MM Mini", 1937, 1096, 2.9, true),
                                           {controlCaps(0, 0, 570), controlCaps(1, 32, 2'000'000'000)}});
        SessionLogger::Options logOptions;
        logOptions.fileExecutor = machinery->fileExecutor();
        logger = SessionLogger::create(machinery->sessionExecutor(), StorageLocations(folder.path()), time,
                                       systemWallClock(), std::move(logOptions));
    }

    // The launch as the application's, with `makeHardware` making the hardware provider.
    std::unique_ptr<SessionBackend> makeBackend(CompositeCameraProvider::HardwareFactory makeHardware) {
        SessionLaunch launch;
        launch.locations = StorageLocations(folder.path());
        launch.configurationStore = ConfigurationStore{launch.locations};
        launch.time = time;
        launch.logger = logger;
        ProductionParts parts;
        parts.makeHardware = std::move(makeHardware);
        return makeProductionBackend(machinery, std::move(launch), std::move(parts));
    }

    std::vector<nlohmann::json> logLines() const {
        std::ifstream file(logger->logFile());
        std::vector<nlohmann::json> lines;
        for (std::string line; std::getline(file, line);) {
            auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_object()) lines.push_back(std::move(json));
        }
        return lines;
    }
    std::vector<std::string> logTypes() const {
        std::vector<std::string> types;
        for (const auto& line : logLines()) types.push_back(line.value("type", ""));
        return types;
    }

    // Asks for the quit; true once the backend said it is over (bounded).
    bool quit() {
        auto done = std::make_shared<std::promise<void>>();
        backend->shutdown(quitBudget, [done] { done->set_value(); });
        return done->get_future().wait_for(bound) == std::future_status::ready;
    }

    // Nothing of the runtime's teardown was late.
    void expectTeardownInTime() {
        std::lock_guard lock(*teardownMutex);
        EXPECT_EQ(*teardownLog, std::vector<std::string>{});
    }

    TempFolder folder;
    std::shared_ptr<TimeSource> time = std::make_shared<SystemTimeSource>();
    std::shared_ptr<FakeAsiSdk> fake = std::make_shared<FakeAsiSdk>();
    // What the runtime reports of its teardown (tasks or workers that did not end in time).
    std::shared_ptr<std::mutex> teardownMutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> teardownLog = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<SessionMachinery> machinery = std::make_shared<SessionMachinery>(time, [this] {
        SessionMachinery::Options options;
        options.log = [mutex = teardownMutex, lines = teardownLog](const std::string& line) {
            std::lock_guard lock(*mutex);
            lines->push_back(line);
        };
        return options;
    }());
    std::shared_ptr<SessionLogger> logger;
    std::unique_ptr<SessionBackend> backend;
};

class ZWOQuitTest : public ProductionRig {
protected:
    ZWOQuitTest() {
        auto fakeSdk = fake;
        auto keep = provider;
        auto executor = machinery->sessionExecutor();
        backend = makeBackend([fakeSdk, keep, executor](std::shared_ptr<TimeSource> t,
                                                        const GuidingConfiguration& configuration) {
            auto zwo = std::make_shared<ZWOCameraProvider>(fakeSdk, executor, std::move(t), configuration);
            *keep = std::make_shared<NotingProvider>(zwo);
            return std::shared_ptr<CameraProvider>(*keep);
        });
    }

    ~ZWOQuitTest() override {
        // Whatever a failed test left stalled ends now, so that every thread can end.
        fake->unstall("ASIGetNumOfConnectedCameras");
        fake->unstall("ASIPulseGuideOff");
        fake->unstall("ASIStopVideoCapture");
        fake->unstall("ASICloseCamera");
        fake->unstall("ASIOpenCamera");
        fake->unstall("ASIPulseGuideOn");
        fake->unstall("ASIGetVideoData");
        backend.reset();
    }

    // Runs `operation` on the session thread and gives its result (bounded).
    template <class T>
    std::optional<T> onSession(asio::awaitable<T> operation) {
        auto future = asio::co_spawn(machinery->sessionExecutor(), std::move(operation), asio::use_future);
        if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    std::uint64_t releaseGeneration() {
        auto output = (*provider)->opened()->safeGuideOutput();
        return onSession(output->releaseGeneration()).value_or(0);
    }

    // True once a snapshot in the error state has been published (bounded).
    bool reachesError() {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            auto latest = backend->snapshots().take();
            if (latest && latest->state.is<AppState::Error>()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::shared_ptr<std::shared_ptr<NotingProvider>> provider = std::make_shared<std::shared_ptr<NotingProvider>>();
    Completions completions;
};

// The watchdog ends a test pulse whose release hangs in the library: the session is in Error when
// the user quits. The quit still ends, with the release and the session's end in the log.
TEST_F(ZWOQuitTest, QuitFromTheErrorOfAWatchdogThatEndedAPulse) {
    backend->start();
    backend->send(UserIntent::connect("3"), IntentPriority::normal, completions.noting());
    ASSERT_EQ(completions.await(1), AppState::connected());

    fake->stall("ASIPulseGuideOff");
    const std::uint64_t generation = releaseGeneration();
    backend->send(UserIntent::manualPulse(GuideDirection::east), IntentPriority::normal, completions.noting());
    ASSERT_TRUE(completions.await(2));
    ASSERT_TRUE(fake->waitForStalled(1));
    // The watchdog releases every line once the pulse overstays its time.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (releaseGeneration() == generation && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(releaseGeneration(), generation) << "the watchdog did not fire";
    fake->unstall("ASIPulseGuideOff");
    ASSERT_TRUE(reachesError());

    ASSERT_TRUE(quit());
    backend.reset();
    const auto types = logTypes();
    ASSERT_GE(types.size(), 2u);
    EXPECT_NE(std::find(types.begin(), types.end(), "guideOutputReleased"), types.end());
    EXPECT_EQ(types.back(), "sessionEnded");
    EXPECT_EQ(fake->violations(), std::vector<std::string>{});
}

// A call of the camera that hangs in the library, and what makes the camera call it.
struct HungCall {
    const char* name;
    const char* call;
    UserIntent intent;
    bool endsInError;  // the guide output fails at the pulse's deadline
};

void PrintTo(const HungCall& hung, std::ostream* out) { *out << hung.name; }

class ZWODisconnectTest : public ZWOQuitTest, public ::testing::WithParamInterface<HungCall> {};

// A Disconnect while a call hangs in the library: the stop of the frames waits behind it (the
// camera's calls run one at a time, and a frame read holds the stop until it returns), and the
// release of the lines and the close come after that stop. The Disconnect is answered all the
// same, with the warning that the camera is left to close on its own; a new try with the camera
// fails at once while it closes. Once the call returns, the camera closes and connects again.
TEST_P(ZWODisconnectTest, ADisconnectBehindACallThatHangsIsAnsweredAndTheCameraIsLeftToClose) {
    const HungCall& c = GetParam();
    const std::string notClosed =
        "The camera did not finish closing within 2 s. It is left to close on its own; if it cannot be connected "
        "again, unplug and reconnect it.";
    const std::string stillClosing =
        "The camera could not be opened (the previous camera has not finished closing). Unplug and reconnect it, "
        "then try again.";
    auto lastMessage = [this]() -> std::string {
        const auto latest = backend->snapshots().take();
        return latest && !latest->messages.empty() ? latest->messages.back().text : std::string();
    };
    backend->start();
    backend->send(UserIntent::connect("3"), IntentPriority::normal, completions.noting());
    ASSERT_EQ(completions.await(1), AppState::connected());

    fake->stall(c.call);
    backend->send(c.intent, IntentPriority::normal, completions.noting());
    ASSERT_TRUE(completions.await(2));
    ASSERT_TRUE(fake->waitForStalled(1));
    if (c.endsInError) {
        ASSERT_TRUE(reachesError()) << "the pulse fails at its deadline";
    }

    backend->send(UserIntent::disconnect(), IntentPriority::normal, completions.noting());
    const auto disconnected = completions.await(3);
    ASSERT_TRUE(disconnected) << "the Disconnect was never answered";
    EXPECT_EQ(*disconnected, AppState::disconnected());
    EXPECT_EQ(lastMessage(), notClosed);
    EXPECT_TRUE(fake->calls("ASICloseCamera").empty()) << "the close waits behind the hung call";

    backend->send(UserIntent::connect("3"), IntentPriority::normal, completions.noting());
    EXPECT_EQ(completions.await(4), AppState::disconnected());
    EXPECT_EQ(lastMessage(), stillClosing);

    fake->unstall(c.call);
    ASSERT_TRUE(fake->waitForCalls("ASICloseCamera", 1)) << "the camera closes once the call returns";
    // The close's end reaches the session a moment after the library call.
    std::optional<AppState> reconnected;
    for (std::size_t next = 5; next < 50 && reconnected != AppState::connected(); ++next) {
        backend->send(UserIntent::connect("3"), IntentPriority::normal, completions.noting());
        reconnected = completions.await(next);
        if (reconnected != AppState::connected()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(reconnected, AppState::connected());

    ASSERT_TRUE(quit());
    backend.reset();
    const auto lines = logLines();
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const nlohmann::json& line) {
        return line.value("type", "") == "warning" && line.value("code", "") == "cameraNotClosed";
    });
    ASSERT_NE(warning, lines.end()) << "the camera left to close is logged";
    EXPECT_EQ((*warning)["message"], notClosed);
    EXPECT_EQ(lines.back()["type"], "sessionEnded");
    EXPECT_EQ(fake->violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    HungCalls, ZWODisconnectTest,
    ::testing::Values(
        HungCall{"LineOnCallOfATestPulse", "ASIPulseGuideOn", UserIntent::manualPulse(GuideDirection::east), true},
        HungCall{"LineOffCallOfATestPulse", "ASIPulseGuideOff", UserIntent::manualPulse(GuideDirection::north), true},
        HungCall{"FrameRead", "ASIGetVideoData", UserIntent::startPreview(), false}),
    [](const ::testing::TestParamInfo<HungCall>& info) { return std::string(info.param.name); });

// A line release that hangs in the library at quit: the quit ends all the same, within its budget,
// with the release recorded as unconfirmed, the session's end, and last the warning that a line may
// still be on.
TEST_F(ZWOQuitTest, AReleaseThatHangsInTheLibraryDoesNotHoldTheQuit) {
    backend->start();
    backend->send(UserIntent::connect("3"), IntentPriority::normal, completions.noting());
    ASSERT_EQ(completions.await(1), AppState::connected());

    fake->stall("ASIPulseGuideOff");
    ASSERT_TRUE(quit()) << "the quit waited for the library";
    EXPECT_EQ(fake->stalledCalls(), 1) << "the call still hangs";
    backend.reset();

    const auto lines = logLines();
    ASSERT_GE(lines.size(), 3u);
    const auto& released = lines[lines.size() - 3];
    EXPECT_EQ(released["type"], "guideOutputReleased");
    EXPECT_EQ(released["trigger"], "quit");
    EXPECT_EQ(released["per_line"], (nlohmann::json{{"N", false}, {"S", false}, {"E", false}, {"W", false}}));
    EXPECT_EQ(lines[lines.size() - 2]["type"], "error");
    EXPECT_EQ(lines[lines.size() - 2]["code"], "releasePending");
    EXPECT_EQ(lines.back()["type"], "sessionEnded") << "the session's end is the log's last line";
}

// A camera listing and a connect that wait for a library call that has not returned: the quit
// ends them at once rather than wait for the call's bound; nothing of the teardown is late.
TEST_F(ZWOQuitTest, WaitsForADiscoveryDoNotHoldTheQuit) {
    backend->start();
    fake->stall("ASIGetNumOfConnectedCameras");
    backend->availableCameras([](CameraListing) {});
    backend->send(UserIntent::connect("3"), IntentPriority::normal, completions.noting());
    ASSERT_TRUE(fake->waitForStalled(1));

    ASSERT_TRUE(quit()) << "the quit waited for the library";
    EXPECT_EQ(fake->stalledCalls(), 1) << "the call still hangs";
    backend.reset();
    expectTeardownInTime();
}

// A connect whose camera does not answer its opening: the quit ends it at once and is not held by
// it; the opening left behind is given up with the session's threads.
TEST_F(ZWOQuitTest, AnOpeningThatHangsInTheLibraryDoesNotHoldTheQuit) {
    backend->start();
    fake->stall("ASIOpenCamera");
    backend->send(UserIntent::connect("3"), IntentPriority::normal, completions.noting());
    ASSERT_TRUE(fake->waitForStalled(1));

    ASSERT_TRUE(quit()) << "the quit waited for the library";
    EXPECT_EQ(fake->stalledCalls(), 1) << "the call still hangs";
    backend.reset();
    EXPECT_EQ(logTypes().back(), "sessionEnded");
}

// The launch over a library whose version call does not return: the ZWO provider itself is the
// hardware provider, whose version the session start names.
class ZWOLaunchTest : public ProductionRig {
protected:
    ZWOLaunchTest() { fake->stall("ASIGetSDKVersion"); }

    ~ZWOLaunchTest() override {
        // The call hangs no longer, so that every thread can end.
        fake->unstall("ASIGetSDKVersion");
        if (creation.valid() && creation.wait_for(bound) == std::future_status::ready) backend = creation.get();
        backend.reset();
    }

    // Makes the backend as the launch does, on a thread of its own: true once it was made within
    // `within` (the call still hangs).
    bool create(std::chrono::seconds within) {
        auto makeHardware = [sdk = fake, executor = machinery->sessionExecutor()](
                                std::shared_ptr<TimeSource> t, const GuidingConfiguration& configuration) {
            return std::make_shared<ZWOCameraProvider>(sdk, executor, std::move(t), configuration);
        };
        creation = std::async(std::launch::async, [this, makeHardware] { return makeBackend(makeHardware); });
        if (creation.wait_for(within) != std::future_status::ready) return false;
        backend = creation.get();
        return true;
    }

    // Waits (bounded) until the log holds a line of `type`.
    bool awaitLine(const std::string& type) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto types = logTypes();
            if (std::find(types.begin(), types.end(), type) != types.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::future<std::unique_ptr<SessionBackend>> creation;
    Completions completions;
};

// The launch returns while the version call hangs; the user connects the simulated camera meanwhile.
// Once the call has had its bound, the log begins with the session's start naming the version
// unknown, and the connection follows it. The call ran on the provider's discovery thread.
TEST_F(ZWOLaunchTest, TheLaunchDoesNotWaitForTheVersionCall) {
    ASSERT_TRUE(create(std::chrono::seconds(4))) << "the launch waits for the camera library";
    backend->start();
    backend->send(UserIntent::connect(std::string(SimulatedCameraSession::cameraID)), IntentPriority::normal,
                  completions.noting());
    ASSERT_EQ(completions.await(1), AppState::connected());

    ASSERT_TRUE(awaitLine("cameraConnected"));
    const auto lines = logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0]["type"], "sessionStarted");
    EXPECT_EQ(lines[0]["sdk_version"], "unknown");
    EXPECT_EQ(lines[1]["type"], "cameraConnected");
    EXPECT_EQ(fake->stalledCalls(), 1) << "the call still hangs";
    for (const auto& call : fake->calls("ASIGetSDKVersion")) EXPECT_EQ(call.thread, "tessarune.zwo");
    ASSERT_TRUE(quit());
}

// A quit while the start waits for the version: the start line is written first, with the version
// unknown, then the quit's lines; nothing of the teardown is late, and the call still hangs.
TEST_F(ZWOLaunchTest, AQuitWhileTheVersionIsAwaitedIsNotHeldUp) {
    ASSERT_TRUE(create(std::chrono::seconds(4))) << "the launch waits for the camera library";
    backend->start();
    ASSERT_TRUE(fake->waitForStalled(1));

    ASSERT_TRUE(quit()) << "the quit waited for the library";
    EXPECT_EQ(fake->stalledCalls(), 1) << "the call still hangs";
    backend.reset();
    expectTeardownInTime();
    const auto lines = logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front()["type"], "sessionStarted");
    EXPECT_EQ(lines.front()["sdk_version"], "unknown");
    EXPECT_EQ(lines.back()["type"], "sessionEnded");
}

}  // namespace

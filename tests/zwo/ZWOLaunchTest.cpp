// The launch over a camera library whose version call does not return, on the application's real
// threads and the system clock, as the application runs it: the production backend over the session
// machinery with the ZWO provider as its hardware provider. Every wait of the test is bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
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
#include "zwo/ZWOCameraProvider.hpp"

using namespace tessarune;
using namespace tessarune::testing;

namespace {

constexpr auto bound = std::chrono::seconds(20);

class ZWOLaunchTest : public ::testing::Test {
protected:
    ZWOLaunchTest() {
        fake->stall("ASIGetSDKVersion");
        SessionLogger::Options logOptions;
        logOptions.fileExecutor = machinery->fileExecutor();
        logger = SessionLogger::create(machinery->sessionExecutor(), StorageLocations(folder.path()), time,
                                       systemWallClock(), std::move(logOptions));
    }

    ~ZWOLaunchTest() override {
        // The call hangs no longer, so that every thread can end.
        fake->unstall("ASIGetSDKVersion");
        if (creation.valid() && creation.wait_for(bound) == std::future_status::ready) backend = creation.get();
        backend.reset();
    }

    // Makes the backend as the launch does, on a thread of its own: true once it was made within
    // `within` (the call still hangs).
    bool create(std::chrono::seconds within) {
        SessionLaunch launch;
        launch.locations = StorageLocations(folder.path());
        launch.configurationStore = ConfigurationStore{launch.locations};
        launch.time = time;
        launch.logger = logger;
        ProductionParts parts;
        parts.makeHardware = [sdk = fake, executor = machinery->sessionExecutor()](
                                 std::shared_ptr<TimeSource> t, const GuidingConfiguration& configuration) {
            return std::make_shared<ZWOCameraProvider>(sdk, executor, std::move(t), configuration);
        };
        creation = std::async(std::launch::async, [this, launch = std::move(launch), parts = std::move(parts)]() mutable {
            return makeProductionBackend(machinery, std::move(launch), std::move(parts));
        });
        if (creation.wait_for(within) != std::future_status::ready) return false;
        backend = creation.get();
        return true;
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

    // Asks for the quit; true once the backend said it is over (bounded).
    bool quit() {
        auto done = std::make_shared<std::promise<void>>();
        backend->shutdown(quitBudget, [done] { done->set_value(); });
        return done->get_future().wait_for(bound) == std::future_status::ready;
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
    std::future<std::unique_ptr<SessionBackend>> creation;
    std::unique_ptr<SessionBackend> backend;
};

// The launch returns while the version call hangs; the user connects the simulated camera meanwhile.
// Once the call has had its bound, the log begins with the session's start naming the version
// unknown, and the connection follows it. The call ran on the provider's discovery thread.
TEST_F(ZWOLaunchTest, TheLaunchDoesNotWaitForTheVersionCall) {
    ASSERT_TRUE(create(std::chrono::seconds(4))) << "the launch waits for the camera library";
    backend->start();
    auto connected = std::make_shared<std::promise<AppState>>();
    backend->send(UserIntent::connect(std::string(SimulatedCameraSession::cameraID)), IntentPriority::normal,
                  [connected](AppState state) { connected->set_value(std::move(state)); });
    auto state = connected->get_future();
    ASSERT_EQ(state.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(state.get(), AppState::connected());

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
    {
        std::lock_guard lock(*teardownMutex);
        EXPECT_EQ(*teardownLog, std::vector<std::string>{});
    }
    const auto lines = logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front()["type"], "sessionStarted");
    EXPECT_EQ(lines.front()["sdk_version"], "unknown");
    EXPECT_EQ(lines.back()["type"], "sessionEnded");
}

}  // namespace

/*
 * Assembles the production session backend from the machinery, the launch and the application's
 * parts. A composite camera provider is built on the machinery's executors and handed to the
 * session coordinator, together with the launch's dependencies and a frame analyzer on the
 * detection worker. The backend then keeps the machinery, the coordinator and the provider
 * together. zwoHardware makes the factory the composite provider calls to create the ZWO hardware
 * provider.
 */
#include "session/ProductionBackend.hpp"

#include <stdexcept>

#include "session/CoordinatorBackend.hpp"
#include "session/FrameAnalyzer.hpp"
#include "session/SessionCoordinator.hpp"
#include "session/SystemVersion.hpp"
#include "zwo/AsiLibrary.hpp"
#include "zwo/ZWOCameraProvider.hpp"

namespace tessarune {

namespace {

// Holds the provider for as long as its version is awaited.
asio::awaitable<std::string> readVersion(std::shared_ptr<ZWOCameraProvider> provider) {
    co_return co_await provider->sdkVersion();
}

}  // namespace

CompositeCameraProvider::HardwareFactory zwoHardware(asio::any_io_executor executor, WallClock wallClock) {
    // The executor and wall clock are captured by value, so every provider this factory makes uses
    // the ones given here.
    return [executor, wallClock](std::shared_ptr<TimeSource> time, const GuidingConfiguration& configuration) {
        return std::make_shared<ZWOCameraProvider>(AsiLibrary::shared(), executor, std::move(time), configuration,
                                                   wallClock);
    };
}

std::unique_ptr<SessionBackend> makeProductionBackend(std::shared_ptr<SessionMachinery> machinery,
                                                      SessionLaunch launch, ProductionParts parts) {
    // Both are checked before anything is built, so a missing part throws invalid_argument and
    // nothing is created.
    if (!machinery) throw std::invalid_argument("the production backend needs its machinery");
    if (!launch.time) throw std::invalid_argument("the production backend needs a time source");

    auto cameras = std::make_shared<CompositeCameraProvider>(launch.time, launch.configuration,
                                                             std::move(parts.makeHardware),
                                                             machinery->sessionExecutor(),
                                                             machinery->workExecutor(), launch.wallClock);
    // The scenario is chosen before the coordinator exists, so its first listing and opening
    // already follow it.
    cameras->chooseScenario(launch.scenario);

    SessionCoordinator::Dependencies dependencies;
    dependencies.cameraProvider = cameras;
    dependencies.time = launch.time;
    dependencies.wallClock = launch.wallClock;
    dependencies.logger = launch.logger;
    dependencies.configurationStore = launch.configurationStore;
    dependencies.detector = launch.detector;
    // Detection runs on the machinery's detection worker rather than on the session thread.
    dependencies.analyzer = std::make_shared<WorkerFrameAnalyzer>(machinery->detectionWorker());
    dependencies.fileExecutor = machinery->fileExecutor();
    dependencies.tickInterval = launch.tickInterval;
    dependencies.appVersion = launch.applicationVersion;
    // Asked by the start, on the provider's own thread: the launch never waits for the library.
    if (auto zwo = std::dynamic_pointer_cast<ZWOCameraProvider>(cameras->hardware())) {
        // Set only for a ZWO hardware provider; otherwise readSdkVersion stays empty and the
        // coordinator takes deps_.sdkVersion as the version text.
        dependencies.readSdkVersion = [zwo] { return readVersion(zwo); };
    }
    dependencies.osVersionText = operatingSystemVersionText();
    dependencies.power = std::move(parts.power);

    auto coordinator = SessionCoordinator::create(machinery->sessionExecutor(), std::move(dependencies),
                                                  std::move(launch.configuration));
    // The backend takes ownership of the machinery, the coordinator and the camera provider
    // together.
    return std::make_unique<CoordinatorBackend>(std::move(machinery), std::move(coordinator), std::move(cameras));
}

}  // namespace tessarune

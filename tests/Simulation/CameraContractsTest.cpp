// The hardware interfaces' contracts, run against the simulated camera, the replay camera and the
// simulated ST-4 lines.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Simulation/ReplayCameraProvider.hpp"
#include "Simulation/SimulatedCameraProvider.hpp"
#include "Simulation/SimulatedLineDriver.hpp"
#include "Simulation/SimulatedMount.hpp"
#include "session_log/FITS.hpp"
#include "tests/Simulation/SmallSky.hpp"
#include "tests/hardware_interfaces/CameraContracts.hpp"
#include "tests/hardware_interfaces/GuideLineDriverContract.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/support/ManualTimeSource.hpp"

namespace tessarune::contracts {
namespace {

const Duration frameInterval = Duration::milliseconds(500);

// Everything of these cameras runs on the io_context: polling it until idle runs them.
struct PolledRig {
    bool runUntil(const std::function<bool()>& done) {
        pollUntilIdle(io);
        return done();
    }
    void passTime(Duration span) { advanceAndRun(io, *clock, span); }

    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
};

// A small sky (cheap to render) whose mount answers the lines.
SimulationScenario smallSky() {
    SimulationScenario s = testing::smallSky();
    s.mount.rates = MountModel::defaultRates();
    return s;
}

struct SimulatedRig : PolledRig {
    SimulatedRig()
        : provider(std::make_shared<SimulatedCameraProvider>(smallSky(), clock, GuidingConfiguration{}, true,
                                                             io.get_executor(), io.get_executor())) {}

    std::vector<std::string> absentIDs() const {
        return {"no such camera", "simulated-asi220mm", "replay:" + std::string(SimulatedCameraProvider::cameraID)};
    }
    void produceFrames(CameraSession&, int count) { passTime(frameInterval * std::int64_t{count}); }
    // A release that fails once; the guide output reports it and goes on.
    void breakParts(CameraSession& session) {
        dynamic_cast<SimulatedCameraSession&>(session).lineDriver()->injectReleaseFailure();
    }

    std::shared_ptr<SimulatedCameraProvider> provider;
    std::string cameraID{SimulatedCameraProvider::cameraID};
};

// A recorded session of sixty small frames, half a second apart, numbered from 1.
struct ReplayRig : PolledRig {
    ReplayRig() {
        const std::filesystem::path frames = folder.path() / sessionName / "frames";
        std::filesystem::create_directories(frames);
        for (std::uint64_t n = 1; n <= 60; ++n) {
            const double recorded = 1000.0 + frameInterval.secondsValue() * static_cast<double>(n - 1);
            PixelBuffer::Eight samples(48, static_cast<std::uint8_t>(n));
            auto frame = Frame::make(n, Timestamp{MonotonicTime{recorded}, Date{1'700'000'000.0 + recorded}},
                                     Duration::milliseconds(20), 150, 8, 6, PixelBuffer::eight(std::move(samples)),
                                     FrameOrigin::hardware("ASI120MM"), 1, std::nullopt);
            std::string name = std::to_string(n);
            name = std::string(6 - name.size(), '0') + name + ".fits";
            FITS::write(*frame, "ASI120MM", frames / name);
        }
        provider = std::make_shared<ReplayCameraProvider>(folder.path() / sessionName, clock, GuidingConfiguration{},
                                                          io.get_executor(), io.get_executor());
        cameraID = provider->cameraID();
    }

    std::vector<std::string> absentIDs() const {
        return {"no such camera", "replay:another session", std::string(SimulatedCameraProvider::cameraID)};
    }
    // The first frame comes at the start; each later one after its recorded spacing.
    void produceFrames(CameraSession&, int count) { passTime(frameInterval * std::int64_t{count}); }
    // Nothing of a replay fails on demand: its lines are simulated, its frames read from files.
    void breakParts(CameraSession&) {}

    static constexpr const char* sessionName = "2025-01-02T21-03-04Z_3fa9c1";
    TempFolder folder;
    std::shared_ptr<ReplayCameraProvider> provider;
    std::string cameraID;
};

struct SimulatedLineRig : PolledRig {
    std::set<GuideDirection> linesOn() const { return lines->activeLines(); }
    void losePort() { lines->setConnected(false); }

    std::shared_ptr<SimulatedLineDriver> lines = std::make_shared<SimulatedLineDriver>(
        std::make_shared<SimulatedMount>(smallSky().mount), clock, std::nullopt);
    std::shared_ptr<GuideLineDriver> driver = lines;
};

}  // namespace

using CameraRigs = ::testing::Types<SimulatedRig, ReplayRig>;
INSTANTIATE_TYPED_TEST_SUITE_P(Simulation, CameraProviderContract, CameraRigs);
INSTANTIATE_TYPED_TEST_SUITE_P(Simulation, CameraSessionContract, CameraRigs);
INSTANTIATE_TYPED_TEST_SUITE_P(Simulation, FrameSourceContract, CameraRigs);
INSTANTIATE_TYPED_TEST_SUITE_P(Simulation, GuideLineDriverContract, ::testing::Types<SimulatedLineRig>);

}  // namespace tessarune::contracts

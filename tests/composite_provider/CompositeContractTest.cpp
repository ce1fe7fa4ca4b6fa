// The camera provider's contract, run against the application's composite provider: hardware
// cameras (scripted here), the simulated camera and the replay camera of a chosen recording.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/CompositeCameraProvider.hpp"
#include "session_log/FITS.hpp"
#include "tests/Simulation/SmallSky.hpp"
#include "tests/hardware_interfaces/CameraContracts.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/ScriptedCamera.hpp"

namespace tessarune::contracts {
namespace {

struct CompositeRig {
    CompositeRig() {
        testing::ScriptedCameraSession::Options options;
        options.descriptor = CameraDescriptor{"3", "ZWO ASI120MM Mini", 1280, 960, 3.75, true, false};
        hardware->add(std::make_shared<testing::ScriptedCameraSession>(io.get_executor(), clock, options));
        auto made = hardware;
        provider = std::make_shared<CompositeCameraProvider>(
            clock, GuidingConfiguration{}, [made](std::shared_ptr<TimeSource>, const GuidingConfiguration&) { return made; },
            io.get_executor(), io.get_executor());

        provider->chooseScenario(testing::smallSky());

        // A recorded session of one small frame.
        const std::filesystem::path session = folder.path() / "2025-01-02T21-03-04Z_3fa9c1";
        auto frame = Frame::make(1, Timestamp{MonotonicTime{5.0}, Date{1'700'000'005.0}}, Duration::milliseconds(20), 0,
                                 8, 6, PixelBuffer::eight(PixelBuffer::Eight(48, 90)), FrameOrigin::hardware("ASI120MM"),
                                 1, std::nullopt);
        std::filesystem::create_directories(session / "frames");
        FITS::write(*frame, "ASI120MM", session / "frames" / "000001.fits");
        provider->chooseReplaySession(session);
    }

    bool runUntil(const std::function<bool()>& done) {
        pollUntilIdle(io);
        return done();
    }
    std::vector<std::string> absentIDs() const { return {"no such camera", "4", "replay:another session"}; }

    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    TempFolder folder;
    std::shared_ptr<testing::ScriptedCameraProvider> hardware = std::make_shared<testing::ScriptedCameraProvider>();
    std::shared_ptr<CompositeCameraProvider> provider;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Composite, CameraProviderContract, ::testing::Types<CompositeRig>);
// Its sessions and frame sources are those of the providers it routes to, whose own folders run
// those contracts.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CameraSessionContract);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FrameSourceContract);

}  // namespace tessarune::contracts

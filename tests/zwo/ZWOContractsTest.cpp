// The hardware interfaces' contracts, run against the ZWO driver over the fake library.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/hardware_interfaces/CameraContracts.hpp"
#include "tests/hardware_interfaces/GuideLineDriverContract.hpp"
#include "tests/zwo/FakeAsiSdk.hpp"
#include "tests/zwo/ZWOTestSupport.hpp"
#include "zwo/ZWOCameraProvider.hpp"
#include "zwo/ZWOGuideLineDriver.hpp"

namespace tessarune::contracts {
namespace {

// The driver's work runs on its own threads: every run waits for them, bounded in real time, on
// an io_context held by a work guard as the application's is.
struct ZWORig {
    ZWORig() {
        fake->addCamera(testing::FakeAsiSdk::Camera{testing::cameraInfo(3, "ZWO ASI290MM Mini", 1937, 1096, 2.9, true),
                                                    {testing::controlCaps(0, 0, 570),
                                                     testing::controlCaps(1, 32, 2'000'000'000)}});
    }
    ~ZWORig() { EXPECT_EQ(fake->violations(), std::vector<std::string>{}); }

    bool runUntil(const std::function<bool()>& done) { return testing::runFor(io, done); }
    void passTime(Duration span) {
        clock->advance(span, [&] { pollUntilIdle(io); });
    }
    std::vector<std::string> absentIDs() const { return {"no such camera", "99", "3 ", ""}; }

    // Each scripted read becomes a frame; the frame of the last one has been handed on once the
    // read after it has begun.
    void produceFrames(CameraSession&, int count) {
        ASSERT_TRUE(fake->waitForBlockedRead());
        const std::size_t before = fake->calls("ASIGetVideoData").size();
        for (int i = 0; i < count; ++i) fake->pushRead({0, {}});
        ASSERT_TRUE(fake->waitForCalls("ASIGetVideoData", before + static_cast<std::size_t>(count)));
    }
    // The library refuses to switch the lines off, to stop capture and to close the camera.
    void breakParts(CameraSession&) {
        for (const char* function : {"ASIPulseGuideOff", "ASIStopVideoCapture", "ASICloseCamera"}) {
            fake->setResult(function, 16);
        }
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(io);
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>(MonotonicTime{100.0});
    std::shared_ptr<testing::FakeAsiSdk> fake = std::make_shared<testing::FakeAsiSdk>();
    std::shared_ptr<ZWOCameraProvider> provider = std::make_shared<ZWOCameraProvider>(
        fake, io.get_executor(), clock, GuidingConfiguration{}, [] { return Date{1'800'000'000.0}; });
    std::string cameraID = "3";
};

// The lines of an opened camera, as the library saw them switched.
struct ZWOLineRig : ZWORig {
    ZWOLineRig() {
        auto opened = complete(*this, provider->openCamera(cameraID));
        session = std::dynamic_pointer_cast<ZWOCameraSession>(opened->get());
        driver = std::make_shared<ZWOGuideLineDriver>(session->device());
    }
    ~ZWOLineRig() { complete(*this, session->close()); }

    std::set<GuideDirection> linesOn() const {
        std::set<GuideDirection> on;
        for (const auto& call : fake->calls()) {
            if (call.function != "ASIPulseGuideOn" && call.function != "ASIPulseGuideOff") continue;
            const auto line = static_cast<GuideDirection>(call.args[1]);
            if (call.function == "ASIPulseGuideOn") {
                on.insert(line);
            } else {
                on.erase(line);
            }
        }
        return on;
    }
    // The camera is gone: the device refuses every call from now on.
    void losePort() { complete(*this, session->device()->close()); }

    std::shared_ptr<ZWOCameraSession> session;
    std::shared_ptr<GuideLineDriver> driver;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(ZWO, CameraProviderContract, ::testing::Types<ZWORig>);
INSTANTIATE_TYPED_TEST_SUITE_P(ZWO, CameraSessionContract, ::testing::Types<ZWORig>);
INSTANTIATE_TYPED_TEST_SUITE_P(ZWO, FrameSourceContract, ::testing::Types<ZWORig>);
INSTANTIATE_TYPED_TEST_SUITE_P(ZWO, GuideLineDriverContract, ::testing::Types<ZWOLineRig>);

}  // namespace tessarune::contracts

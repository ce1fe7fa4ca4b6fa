// The hardware interfaces' contracts, run against the scripted test camera and line driver that
// the session's tests stand in for real ones: a stand-in that breaks a contract would let those
// tests pass where a real camera fails.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/hardware_interfaces/CameraContracts.hpp"
#include "tests/hardware_interfaces/GuideLineDriverContract.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/ScriptedCamera.hpp"
#include "tests/support/ScriptedLineDriver.hpp"
#include "tests/support/SyntheticDisk.hpp"

namespace tessarune::contracts {
namespace {

using testing::ScriptedCameraProvider;
using testing::ScriptedCameraSession;
using testing::ScriptedLineDriver;

struct ScriptedRig {
    ScriptedRig() {
        ScriptedCameraSession::Options options;
        options.descriptor = testing::testCamera("sim");
        camera = std::make_shared<ScriptedCameraSession>(io.get_executor(), clock, options);
        provider->add(camera);
    }

    bool runUntil(const std::function<bool()>& done) {
        pollUntilIdle(io);
        return done();
    }
    void passTime(Duration span) { advanceAndRun(io, *clock, span); }
    std::vector<std::string> absentIDs() const { return {"no such camera", "Sim"}; }
    void produceFrames(CameraSession&, int count) {
        for (int i = 0; i < count; ++i) camera->source->push(testing::makeFrame(4, 2, std::vector<std::uint8_t>(8), ++sequence));
        pollUntilIdle(io);
    }
    // Its frame source fails to stop and its lines fail to switch off.
    void breakParts(CameraSession&) {
        camera->source->stopError = std::make_exception_ptr(std::runtime_error("source jammed"));
        camera->driver->script = [](const ScriptedLineDriver::Call& call) {
            ScriptedLineDriver::Reply reply;
            if (call.kind == ScriptedLineDriver::Kind::release) reply.error = testing::hardwareError("line stuck");
            return reply;
        };
    }

    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    std::shared_ptr<ScriptedCameraSession> camera;
    std::shared_ptr<ScriptedCameraProvider> provider = std::make_shared<ScriptedCameraProvider>();
    std::string cameraID = "sim";
    std::uint64_t sequence = 0;
};

struct ScriptedLineRig {
    bool runUntil(const std::function<bool()>& done) {
        pollUntilIdle(io);
        return done();
    }
    std::set<GuideDirection> linesOn() const { return lines->linesOn(); }
    // A lost port answers that it is not connected and refuses to switch a line on.
    void losePort() {
        lines->connected = false;
        lines->script = [](const ScriptedLineDriver::Call& call) {
            ScriptedLineDriver::Reply reply;
            if (call.kind == ScriptedLineDriver::Kind::activate) reply.error = testing::hardwareError("port lost");
            return reply;
        };
    }

    asio::io_context io;
    std::shared_ptr<ScriptedLineDriver> lines = std::make_shared<ScriptedLineDriver>();
    std::shared_ptr<GuideLineDriver> driver = lines;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, CameraProviderContract, ::testing::Types<ScriptedRig>);
INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, CameraSessionContract, ::testing::Types<ScriptedRig>);
INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, FrameSourceContract, ::testing::Types<ScriptedRig>);
INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, GuideLineDriverContract, ::testing::Types<ScriptedLineRig>);

}  // namespace tessarune::contracts

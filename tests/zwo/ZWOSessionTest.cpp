/*
 * Drives a ZWOCameraSession against the fake ASI SDK and checks which library calls it makes, with
 * which arguments, in what order and on which thread. Applying settings validates them first, then
 * sends exposure and gain, and sends the format only when binning, bit depth or region changes,
 * stopping and restarting capture around it while frames are read. Limits come from the camera's
 * control list. The line driver and the guide output both switch guide lines through the camera's
 * single queue, and close switches every line off before stopping capture and closing the camera.
 * The fixture supplies the fake, the I/O loop, the controllable clock and the configuration.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/GuideOutputError.hpp"
#include "core/GuidePulse.hpp"
#include "hardware_interfaces/ErrorText.hpp"
#include "hardware_interfaces/ReleaseReport.hpp"
#include "tests/zwo/ZWOTestSupport.hpp"
#include "zwo/ZWOError.hpp"
#include "zwo/ZWOGuideLineDriver.hpp"

using namespace tessarune;
using namespace tessarune::testing;

namespace {

using Args = std::vector<std::int64_t>;

// Adds helpers that open the standard camera under ID 3 and build settings defaulting to zero
// gain, eight bits, binning 1 and no region.
class ZWOSessionTest : public ZWOFixture {
protected:
    // The calls made so far other than frame reads, which the acquisition thread interleaves.
    std::vector<std::string> callsBesideReads() const {
        std::vector<std::string> names;
        for (const auto& name : fake->functionNames()) {
            // Only the read call is filtered out; every other call keeps its recorded order.
            if (name != "ASIGetVideoData") names.push_back(name);
        }
        return names;
    }

    std::shared_ptr<ZWOCameraSession> openStandard() {
        fake->addCamera(standardCamera(3));
        auto session = open("3");
        // Clearing after open leaves only the calls the test itself causes.
        fake->clearCalls();
        return session;
    }

    CameraSettings settings(Duration exposure, std::int64_t gain = 0, BitDepth depth = BitDepth::eight,
                            std::int64_t binning = 1, std::optional<ImageRect> roi = std::nullopt) {
        return CameraSettings{exposure, gain, depth, binning, roi};
    }
};

TEST_F(ZWOSessionTest, FormatFollowsTheBinning) {
    auto session = openStandard();
    const std::vector<std::pair<std::int64_t, Args>> cases{
        {2, {3, 968, 548, 2, 0}}, {3, {3, 640, 364, 3, 0}}, {1, {3, 1936, 1096, 1, 0}}};
    for (const auto& [binning, format] : cases) {
        fake->clearCalls();
        finish(io, session->apply(settings(Duration::milliseconds(5), 0, BitDepth::eight, binning)))->get();
        auto roi = fake->calls("ASISetROIFormat");
        ASSERT_EQ(roi.size(), 1u) << binning;
        EXPECT_EQ(roi[0].args, format);
        // The session reports the binning it has just applied.
        EXPECT_EQ(finish(io, session->currentSettings())->get().binning, binning);
    }
}

TEST_F(ZWOSessionTest, ExposureIsSentInWholeMicrosecondsAndAnUnchangedFormatIsNotResent) {
    auto session = openStandard();
    const std::vector<std::pair<Duration, std::int64_t>> cases{
        {Duration::microseconds(1500), 1500},
        {Duration::nanoseconds(32'500), 32},
        {Duration::seconds(2), 2'000'000},
    };
    for (const auto& [exposure, micros] : cases) {
        fake->clearCalls();
        finish(io, session->apply(settings(exposure, 120)))->get();
        // With binning, depth and region unchanged, only the two control calls are made, exposure
        // before gain.
        EXPECT_EQ(fake->functionNames(),
                  (std::vector<std::string>{"ASISetControlValue(exposure)", "ASISetControlValue(gain)"}));
        // Exposure goes as control 1 and gain as control 0, each for camera 3.
        EXPECT_EQ(fake->calls("ASISetControlValue(exposure)")[0].args, (Args{3, 1, micros, 0}));
        EXPECT_EQ(fake->calls("ASISetControlValue(gain)")[0].args, (Args{3, 0, 120, 0}));
    }
    // A region of interest is a format change, though it is never sent to the camera.
    fake->clearCalls();
    finish(io, session->apply(settings(Duration::seconds(2), 120, BitDepth::eight, 1, ImageRect{10, 10, 100, 100})))
        ->get();
    ASSERT_EQ(fake->calls("ASISetROIFormat").size(), 1u);
    // The format call still carries the full 1936×1096 frame.
    EXPECT_EQ(fake->calls("ASISetROIFormat")[0].args, (Args{3, 1936, 1096, 1, 0}));
}

TEST_F(ZWOSessionTest, SettingsOutsideTheLimitsAreRejectedWithoutAnyCall) {
    auto session = openStandard();
    const auto before = finish(io, session->currentSettings())->get();
    auto gain = finish(io, session->apply(settings(Duration::milliseconds(5), 571)));
    // Gain 571 is one past the standard camera's maximum of 570.
    EXPECT_EQ(errorText(gain->error), "Setting rejected: Gain 571 is outside 0…570.");
    auto binning = finish(io, session->apply(settings(Duration::milliseconds(5), 0, BitDepth::eight, 0)));
    EXPECT_EQ(errorText(binning->error), "Setting rejected: Binning 0 is not supported.");
    auto empty = finish(io, session->apply(settings(Duration::milliseconds(5), 0, BitDepth::eight, 300)));
    EXPECT_EQ(errorText(empty->error), "Setting rejected: Binning 300 is not supported.");
    // Validation happens before the queue is used, so a rejected setting leaves the fake with no
    // recorded call and the current settings untouched.
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_EQ(finish(io, session->currentSettings())->get(), before);
}

TEST_F(ZWOSessionTest, ARefusedControlKeepsTheSettings) {
    auto session = openStandard();
    const auto before = finish(io, session->currentSettings())->get();

    // The exposure call returns code 10, so apply stops there and gain is never sent.
    fake->script("ASISetControlValue(exposure)", {10});
    auto exposure = finish(io, session->apply(settings(Duration::milliseconds(10), 5, BitDepth::sixteen)));
    EXPECT_EQ(errorText(exposure->error), "ASISetControlValue(exposure) failed: value out of range");
    EXPECT_EQ(fake->functionNames(), (std::vector<std::string>{"ASISetControlValue(exposure)"}));

    // This time exposure succeeds and gain returns code 3; the error is a ZWOError, and no format
    // call follows even though the bit depth would change.
    fake->script("ASISetControlValue(gain)", {3});
    auto gain = finish(io, session->apply(settings(Duration::milliseconds(10), 5, BitDepth::sixteen)));
    ASSERT_TRUE(gain->error);
    EXPECT_THROW(std::rethrow_exception(gain->error), ZWOError);
    EXPECT_EQ(errorText(gain->error), "ASISetControlValue(gain) failed: invalid control");
    EXPECT_TRUE(fake->calls("ASISetROIFormat").empty());
    EXPECT_EQ(finish(io, session->currentSettings())->get(), before);
}

TEST_F(ZWOSessionTest, SwitchingTo16BitWhileAcquiringRestartsCapture) {
    configuration.cameraErrorTolerance = 10;  // reads fail while capture restarts
    auto session = openStandard();
    // Starting the frame source and waiting for a read blocked in the fake puts the session in the
    // acquiring state, so a format change must restart capture.
    auto frames = finish(io, session->makeFrameSource()->start())->get();
    ASSERT_TRUE(fake->waitForBlockedRead());
    fake->clearCalls();

    finish(io, session->apply(settings(Duration::milliseconds(5), 0, BitDepth::sixteen)))->get();
    // Controls are set while capture runs; capture is stopped only around the format call and
    // started again after it.
    EXPECT_EQ(callsBesideReads(), (std::vector<std::string>{"ASISetControlValue(exposure)", "ASISetControlValue(gain)",
                                               "ASIStopVideoCapture", "ASISetROIFormat", "ASIStartVideoCapture"}));
    // Image type 2 marks sixteen-bit samples.
    EXPECT_EQ(fake->calls("ASISetROIFormat")[0].args, (Args{3, 1936, 1096, 1, 2}));
    EXPECT_EQ(finish(io, session->currentSettings())->get().bitDepth, BitDepth::sixteen);

    // The reads that follow use a 16-bit buffer.
    EXPECT_TRUE(waitForReadOfSize(1936 * 1096 * 2));
}

// A refused format used to count as applied: frames then came in the old layout under the new
// bit depth. Now the refusal is reported after capture has been restarted, and nothing changes.
TEST_F(ZWOSessionTest, ARefusedFormatIsReportedAndChangesNothing) {
    auto session = openStandard();
    auto frames = finish(io, session->makeFrameSource()->start())->get();
    ASSERT_TRUE(fake->waitForBlockedRead());
    fake->clearCalls();
    const auto before = finish(io, session->currentSettings())->get();

    // Only the format call is refused, with code 10.
    fake->script("ASISetROIFormat", {10});
    auto refused = finish(io, session->apply(settings(Duration::milliseconds(5), 0, BitDepth::sixteen)));
    EXPECT_EQ(errorText(refused->error), "ASISetROIFormat failed: value out of range");
    // Capture is started again even after the refusal, so acquisition goes on in the old format.
    EXPECT_EQ(callsBesideReads(), (std::vector<std::string>{"ASISetControlValue(exposure)", "ASISetControlValue(gain)",
                                                          "ASIStopVideoCapture", "ASISetROIFormat",
                                                          "ASIStartVideoCapture"}));
    // The bit depth stays eight, matching the format the camera still uses.
    EXPECT_EQ(finish(io, session->currentSettings())->get(), before);

    // The format still counts as the old one: asking for 16 bits again sends it again.
    fake->clearCalls();
    finish(io, session->apply(settings(Duration::milliseconds(5), 0, BitDepth::sixteen)))->get();
    // Because the remembered format was not updated, the same request is not taken as unchanged.
    EXPECT_EQ(fake->calls("ASISetROIFormat").size(), 1u);
}

TEST_F(ZWOSessionTest, LimitsFromTheControlList) {
    // Each case gives a camera's control list, optional scripted results for reading each
    // control's caps, and the limits expected after opening.
    struct Case {
        std::vector<AsiControlCaps> controls;
        std::vector<std::int32_t> capsResults;
        CameraLimits limits;
    };
    const auto us = [](std::int64_t n) { return Duration::microseconds(n); };
    // controlCaps takes a type, minimum and maximum; type 1 sets the exposure range in
    // microseconds and type 0 the gain range, and without them exposure stays at 32 µs … 10 s and
    // gain at 0 … 600. In the third case the second caps read returns code 3, so only the first
    // gain control, 0 … 100, counts.
    const std::vector<Case> cases{
        // No gain control: gain keeps 0 … 600.
        {{controlCaps(1, 64, 1'000'000)}, {}, {{us(64), us(1'000'000)}, {0, 600}}},
        // A later control of the same type wins; unknown types are ignored.
        {{controlCaps(0, 0, 100), controlCaps(7, 1, 2), controlCaps(0, 5, 300)}, {}, {{us(32), us(10'000'000)}, {5, 300}}},
        // An unreadable control is skipped.
        {{controlCaps(0, 0, 100), controlCaps(0, 1, 200)}, {0, 3}, {{us(32), us(10'000'000)}, {0, 100}}},
        // A control whose maximum lies below its minimum is ignored.
        {{controlCaps(0, 50, 10)}, {}, {{us(32), us(10'000'000)}, {0, 600}}},
    };
    // Each case opens a separate camera under its own ID, starting at 0, so no camera is reused
    // between cases.
    std::int32_t id = 0;
    for (const auto& c : cases) {
        fake->addCamera({cameraInfo(id, "cam", 1937, 1096), c.controls});
        if (!c.capsResults.empty()) fake->script("ASIGetControlCaps", c.capsResults);
        auto session = open(std::to_string(id));
        ASSERT_NE(session, nullptr) << id;
        EXPECT_EQ(session->limits(), c.limits) << id;
        ++id;
    }
}

TEST_F(ZWOSessionTest, LineDriverSwitchesOneLineOnTheQueue) {
    auto session = openStandard();
    // The driver is built on the session's device, so its calls share the camera's queue.
    auto driver = std::make_shared<ZWOGuideLineDriver>(session->device());
    EXPECT_TRUE(finish(io, driver->isConnected())->get());
    for (auto direction : {GuideDirection::north, GuideDirection::south, GuideDirection::east, GuideDirection::west}) {
        finish(io, driver->activate(direction))->get();
        finish(io, driver->release(direction))->get();
    }
    auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(calls[i].function, i % 2 == 0 ? "ASIPulseGuideOn" : "ASIPulseGuideOff");
        EXPECT_EQ(calls[i].args, (Args{3, static_cast<std::int64_t>(i / 2)}));
        // Every call runs on the camera's own thread, named after its ID.
        EXPECT_EQ(calls[i].thread, "tessarune.zwo.3");
    }

    // Failures come back as ZWOError messages with the code's text; an unnamed code such as -1
    // reads "error -1".
    fake->script("ASIPulseGuideOn", {13});
    auto on = finish(io, driver->activate(GuideDirection::east));
    EXPECT_EQ(driverErrorText(on->error), "ASIPulseGuideOn failed: buffer too small");
    fake->script("ASIPulseGuideOff", {-1});
    auto off = finish(io, driver->release(GuideDirection::east));
    EXPECT_EQ(driverErrorText(off->error), "ASIPulseGuideOff failed: error -1");
}

TEST_F(ZWOSessionTest, APulseThroughTheGuideOutputSwitchesItsLineOnAndOff) {
    auto session = openStandard();
    auto output = session->guideOutput();
    ASSERT_NE(output, nullptr);
    auto pulse = *GuidePulse::make(1, GuideDirection::east, Duration::milliseconds(300), PulseOrigin::manualTest,
                                   Duration::seconds(5));
    auto outcome = begin(io, output->pulse(pulse, std::stop_token{}));
    // Line on, then the pulse's wait and the watchdog's sleep on the clock.
    ASSERT_TRUE(runFor(io, [&] { return clock->sleeperCount() == 2; }));
    // Advancing the fake clock by exactly the pulse length wakes the pulse's wait, and the loop is
    // polled during the advance so the line-off call can run.
    clock->advance(Duration::milliseconds(300), [&] { pollUntilIdle(io); });
    ASSERT_TRUE(runFor(io, [&] { return outcome->done; }));
    auto got = outcome->get();
    ASSERT_TRUE(got.is<PulseOutcome::Completed>()) << kind(got);
    // The actual length is measured on the fake clock, so it is exactly 300 ms.
    EXPECT_EQ(got.as<PulseOutcome::Completed>()->actual.milliseconds(), 300);
    EXPECT_EQ(fake->functionNames(), (std::vector<std::string>{"ASIPulseGuideOn", "ASIPulseGuideOff"}));
    EXPECT_EQ(fake->calls()[0].args, (Args{3, 2}));
}

// Every call of the camera runs on its one queue: a line-on call that hangs holds back every line-off
// call behind it. The pulse still ends at its deadline, and the lines go off once the call returns.
TEST_F(ZWOSessionTest, AHungLineOnCallFailsThePulseAtItsDeadlineAndTheLinesGoOffOnceItReturns) {
    auto session = openStandard();
    auto output = session->guideOutput();
    ASSERT_NE(output, nullptr);
    std::vector<ReleaseReport> late;  // the observer runs on the output's strand, on this thread
    output->observeLateReleases([&late](ReleaseReport report) { late.push_back(std::move(report)); });
    // The stalled line-on call blocks the camera's queue until it is unstalled.
    fake->stall("ASIPulseGuideOn");
    // The guard unstalls the call on every exit, so an ASSERT that fails and returns early does
    // not leave the queue blocked while the fixture tears down.
    struct LiftStall {
        std::shared_ptr<FakeAsiSdk> fake;
        ~LiftStall() { fake->unstall("ASIPulseGuideOn"); }
    } liftAtExit{fake};

    const Duration length = Duration::milliseconds(300);
    auto pulse = *GuidePulse::make(1, GuideDirection::east, length, PulseOrigin::manualTest, Duration::seconds(5));
    auto outcome = begin(io, output->pulse(pulse, std::stop_token{}));
    // The pulse waits for its line-on call until its deadline: its length plus the watchdog's margin.
    ASSERT_TRUE(runFor(io, [&] { return fake->stalledCalls() == 1 && clock->sleeperCount() == 1; }));
    // One millisecond short of this deadline the pulse is still waiting; reaching it fails the
    // pulse.
    const Duration deadline = length + configuration.watchdogMargin;
    clock->advance(deadline - Duration::milliseconds(1), [&] { pollUntilIdle(io); });
    EXPECT_FALSE(outcome->done);
    clock->advance(Duration::milliseconds(1), [&] { pollUntilIdle(io); });
    ASSERT_TRUE(runFor(io, [&] { return outcome->done; })) << "the pulse waits behind its hung call";
    EXPECT_EQ(outcome->get(), PulseOutcome::failed(GuideOutputError::hardware(
                                  "the guide port did not answer when switching ST-4 line E on; ST-4 line E may "
                                  "still be active")));
    EXPECT_TRUE(fake->calls("ASIPulseGuideOff").empty()) << "the line-off calls wait behind the hung call";
    // East is listed as unreleased because its line-off call has not run yet.
    EXPECT_EQ(output->unreleasedLines(), std::set{GuideDirection::east});

    // The call returns: the release begun at the deadline runs, then the late one, east first.
    fake->unstall("ASIPulseGuideOn");
    // Waiting for the late report lets every queued line-off call run first.
    ASSERT_TRUE(runFor(io, [&] { return !late.empty(); }));
    std::vector<std::int64_t> offLines;
    for (const auto& call : fake->calls("ASIPulseGuideOff")) offLines.push_back(call.args[1]);
    EXPECT_EQ(offLines, (std::vector<std::int64_t>{2, 0, 1, 3, 2}));
    ASSERT_EQ(late.size(), 1u);
    // The single late report confirms every line went off, and the output no longer lists any
    // unreleased line.
    EXPECT_TRUE(late[0].allReleased());
    EXPECT_TRUE(output->unreleasedLines().empty());
}

// What close asks of the library, in order, on the camera's queue; after it nothing reaches the
// camera. (What every camera's close does is in the camera contract.)
TEST_F(ZWOSessionTest, CloseSwitchesTheLinesOffStopsCaptureThenClosesTheCamera) {
    auto session = openStandard();
    auto frames = finish(io, session->makeFrameSource()->start())->get();
    ASSERT_TRUE(fake->waitForBlockedRead());
    fake->clearCalls();

    finish(io, session->close())->get();
    // One line-off call per line, then capture is stopped before the camera is closed, all on the
    // camera's thread.
    EXPECT_EQ(callsBesideReads(), (std::vector<std::string>{"ASIPulseGuideOff", "ASIPulseGuideOff", "ASIPulseGuideOff",
                                               "ASIPulseGuideOff", "ASIStopVideoCapture", "ASICloseCamera"}));
    EXPECT_EQ(fake->calls("ASICloseCamera")[0].thread, "tessarune.zwo.3");

    // Nothing reaches the camera afterwards.
    fake->clearCalls();
    // After close, apply fails, a pulse reports failure and restarting frames fails, none of them
    // reaching the library.
    auto late = finish(io, session->apply(CameraSettings{Duration::milliseconds(7), 1, BitDepth::eight, 1, {}}));
    EXPECT_TRUE(late->error);
    auto pulse = *GuidePulse::make(2, GuideDirection::north, Duration::milliseconds(100), PulseOrigin::guiding,
                                   Duration::seconds(5));
    auto outcome = finish(io, session->guideOutput()->pulse(pulse, std::stop_token{}));
    EXPECT_TRUE(outcome->get().is<PulseOutcome::Failed>());
    auto restart = finish(io, session->makeFrameSource()->start());
    EXPECT_TRUE(restart->error);
    // A second close is accepted and makes no call either; the fake records no violations.
    finish(io, session->close())->get();
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_TRUE(fake->violations().empty());
}

}  // namespace

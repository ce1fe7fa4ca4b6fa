#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "hardware_interfaces/ErrorText.hpp"
#include "tests/zwo/ZWOTestSupport.hpp"

using namespace tessarune;
using namespace tessarune::testing;

namespace {

class ZWOAcquisitionTest : public ZWOFixture {
protected:
    std::shared_ptr<ZWOCameraSession> openCamera(bool color = false) {
        auto camera = standardCamera(3);
        camera.info.setIsColor(color);
        fake->addCamera(camera);
        auto session = open("3");
        fake->clearCalls();
        return session;
    }

    NewestOnlyStream<Frame> start(const std::shared_ptr<ZWOCameraSession>& session) {
        return finish(io, session->makeFrameSource()->start())->get();
    }

    // Every event pushed so far (the stream is not finished while the session is open).
    std::vector<ConnectionEvent> drainEvents(const std::shared_ptr<ZWOCameraSession>& session) {
        std::vector<ConnectionEvent> events;
        std::stop_source stop;
        for (;;) {
            auto out = begin(io, session->connectionEvents().next(stop.get_token()));
            pollUntilIdle(io);
            if (!out->done) {
                stop.request_stop();
                runFor(io, [&] { return out->done; });
                return events;
            }
            auto event = out->get();
            if (!event) return events;
            events.push_back(*event);
        }
    }
};

TEST_F(ZWOAcquisitionTest, FramesCarryTheReadTheSettingsAndTheTime) {
    auto session = openCamera();
    finish(io, session->apply(CameraSettings{Duration::milliseconds(100), 42, BitDepth::sixteen, 1,
                                             ImageRect{1, 2, 3, 4}}))
        ->get();
    clock->advance(Duration::seconds(5));  // the clock reads 105 s
    auto frames = start(session);

    fake->pushRead({0, {0x34, 0x12, 0x01, 0x00}});
    auto frame = nextFrame(frames)->get();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 1936);
    EXPECT_EQ(frame->height(), 1096);
    EXPECT_EQ(frame->sequence(), 1u);
    ASSERT_TRUE(frame->pixels().isSixteen());
    EXPECT_EQ(frame->pixels().rawSample(0), 0x1234u);
    EXPECT_EQ(frame->pixels().rawSample(1), 1u);
    EXPECT_EQ(frame->exposureDuration(), Duration::milliseconds(100));
    EXPECT_EQ(frame->exposureStart().monotonic, MonotonicTime{105.0 - 0.1});
    EXPECT_EQ(frame->exposureStart().wall, Date{wallNow.secondsSince1970 - 0.1});
    EXPECT_EQ(frame->gain(), 42);
    EXPECT_EQ(frame->binning(), 1);
    EXPECT_EQ(frame->roi(), (ImageRect{1, 2, 3, 4}));
    EXPECT_EQ(frame->origin(), FrameOrigin::hardware("ZWO ASI290MM Mini"));

    auto reads = fake->calls("ASIGetVideoData");
    ASSERT_GE(reads.size(), 1u);
    EXPECT_EQ(reads[0].args, (std::vector<std::int64_t>{3, 4'243'712, 700}));
    EXPECT_EQ(reads[0].thread, "Tessarune ZWO a");
    for (const auto& call : fake->calls()) {
        if (call.function != "ASIGetVideoData") {
            EXPECT_EQ(call.thread, "tessarune.zwo.3") << call.function;
        }
    }
}

TEST_F(ZWOAcquisitionTest, ReadsUseTheSettingsInForceWhenTheyStart) {
    configuration.cameraErrorTolerance = 10;  // reads fail while capture restarts
    auto session = openCamera();
    auto frames = start(session);
    ASSERT_TRUE(fake->waitForBlockedRead());
    finish(io, session->apply(CameraSettings{Duration::seconds(2), 0, BitDepth::eight, 2, std::nullopt}))->get();
    ASSERT_TRUE(waitForReadOfSize(968 * 548));
    EXPECT_EQ(fake->calls("ASIGetVideoData").back().args, (std::vector<std::int64_t>{3, 968 * 548, 4500}));
    fake->pushRead({0, {}});
    auto frame = nextFrame(frames)->get();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 968);
    EXPECT_EQ(frame->height(), 548);
    EXPECT_EQ(frame->binning(), 2);
}

// While the capture format changes, reads fail through no fault of the camera (capture is
// stopped, the old buffer no longer fits). However long the change takes, none of them counts
// towards the tolerance or is reported, and frames of the new format follow.
TEST_F(ZWOAcquisitionTest, ReadsFailingWhileTheFormatChangesAreNotTheCamerasFault) {
    auto session = openCamera();  // tolerance 3
    auto frames = start(session);
    ASSERT_TRUE(fake->waitForBlockedRead());
    const std::size_t readsBefore = fake->calls("ASIGetVideoData").size();

    // The change is held after the new format was sent, before capture starts again.
    fake->stall("ASIStartVideoCapture");
    auto applying = begin(io, session->apply(CameraSettings{Duration::milliseconds(5), 0, BitDepth::sixteen, 1, {}}));
    ASSERT_TRUE(runFor(io, [&] { return fake->stalledCalls() == 1; }));
    // Time for reads to fail in a row, were any started: each waits 20 ms for the stopped capture.
    fake->waitForCalls("ASIGetVideoData", readsBefore + 4, std::chrono::milliseconds(300));
    fake->unstall("ASIStartVideoCapture");
    ASSERT_TRUE(runFor(io, [&] { return applying->done; }));
    applying->get();

    ASSERT_TRUE(waitForReadOfSize(1936 * 1096 * 2));
    fake->pushRead({0, {0x34, 0x12}});
    auto next = nextFrame(frames);
    ASSERT_FALSE(next->error) << errorText(next->error);
    auto frame = next->get();
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->pixels().isSixteen());
    EXPECT_EQ(frame->pixels().rawSample(0), 0x1234u);
    EXPECT_EQ(drainEvents(session), std::vector<ConnectionEvent>{});
}

TEST_F(ZWOAcquisitionTest, ColourCamerasDeliverLuminance) {
    auto session = openCamera(true);
    auto frames = start(session);
    fake->pushRead({0, {10, 20, 0, 0, 0, 0, 0, 0}});
    auto frame = nextFrame(frames)->get();
    ASSERT_TRUE(frame);
    // Row 0 holds 10, 20, 0, …; row 1 is zero: the first block averages to (30 + 2) / 4 = 8.
    EXPECT_EQ(frame->pixels().rawSample(0), 8u);
    EXPECT_EQ(frame->pixels().rawSample(1), 5u);
}

// Failed reads in a row up to the tolerance are transient; the one reaching it disconnects. A
// good read resets the count.
TEST_F(ZWOAcquisitionTest, ConsecutiveFailuresUpToTheToleranceThenDisconnect) {
    auto session = openCamera();
    auto frames = start(session);
    for (std::int32_t rc : {11, 11, 0, 11, 11, 11}) fake->pushRead({rc, {}});

    auto first = nextFrame(frames)->get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence(), 1u);
    auto end = nextFrame(frames);
    ASSERT_TRUE(end->error);
    EXPECT_EQ(errorText(end->error), "Camera disconnected (ASIGetVideoData failed: timeout).");
    EXPECT_EQ(std::get<CameraError::Disconnected>(
                  [&] {
                      try {
                          std::rethrow_exception(end->error);
                      } catch (const CameraError& e) {
                          return e.value;
                      }
                  }())
                  .detail,
              "ASIGetVideoData failed: timeout");

    const std::string text = "ASIGetVideoData failed: timeout";
    EXPECT_EQ(drainEvents(session),
              (std::vector<ConnectionEvent>{ConnectionEvent::transientError(text), ConnectionEvent::transientError(text),
                                            ConnectionEvent::transientError(text), ConnectionEvent::transientError(text),
                                            ConnectionEvent::disconnected(text)}));
    EXPECT_EQ(fake->calls("ASIGetVideoData").size(), 6u);  // no read after the disconnect
}

struct FatalCase {
    std::int64_t tolerance;
    std::int32_t code;
    std::string text;
};

class ZWOFatalReadTest : public ZWOAcquisitionTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(ZWOFatalReadTest, EndsAcquisitionAtTheFirstFailure) {
    configuration.cameraErrorTolerance = GetParam().tolerance;
    auto session = openCamera();
    auto frames = start(session);
    fake->pushRead({GetParam().code, {}});
    auto end = nextFrame(frames);
    EXPECT_EQ(errorText(end->error), "Camera disconnected (" + GetParam().text + ").");
    EXPECT_EQ(drainEvents(session), (std::vector<ConnectionEvent>{ConnectionEvent::disconnected(GetParam().text)}));
}

INSTANTIATE_TEST_SUITE_P(Codes, ZWOFatalReadTest,
                         ::testing::Values(FatalCase{10, 2, "ASIGetVideoData failed: invalid camera ID"},
                                           FatalCase{10, 4, "ASIGetVideoData failed: camera closed"},
                                           FatalCase{10, 5, "ASIGetVideoData failed: camera removed"},
                                           FatalCase{1, 11, "ASIGetVideoData failed: timeout"},
                                           FatalCase{1, 16, "ASIGetVideoData failed: general error"}));

// Whatever a read throws (the allocation failure of a huge frame, a fault in the library) ends
// acquisition as a lost camera, reported on both streams, instead of ending the process.
TEST_F(ZWOAcquisitionTest, AReadThatThrowsEndsAcquisitionAsALostCamera) {
    const std::vector<std::pair<std::exception_ptr, std::string>> cases{
        {std::make_exception_ptr(std::bad_alloc()), "image acquisition stopped: out of memory"},
        {std::make_exception_ptr(std::runtime_error("library fault")), "image acquisition stopped: library fault"},
    };
    for (const auto& [thrown, text] : cases) {
        SCOPED_TRACE(text);
        auto session = openCamera();
        auto frames = start(session);
        fake->pushThrowingRead(thrown);
        auto end = nextFrame(frames);
        EXPECT_EQ(errorText(end->error), "Camera disconnected (" + text + ").");
        EXPECT_EQ(drainEvents(session), (std::vector<ConnectionEvent>{ConnectionEvent::disconnected(text)}));
        finish(io, session->close())->get();
        fake = std::make_shared<FakeAsiSdk>();
        provider.reset();
    }
}

// Frames share the buffer the library read them into. A read gets the buffer of a frame that is
// gone, as it was left, never one that a frame still shows and never a fresh one that must first
// be allocated and zero-filled.
TEST_F(ZWOAcquisitionTest, ReadsReuseTheBufferOfAFrameThatIsGone) {
    auto session = openCamera();
    auto frames = start(session);
    fake->pushRead({0, {1}});
    std::optional<Frame> first = nextFrame(frames)->get();
    ASSERT_TRUE(first);
    ASSERT_TRUE(fake->waitForCalls("ASIGetVideoData", 2));  // began while the first frame is held
    fake->pushRead({0, {2}});
    std::optional<Frame> second = nextFrame(frames)->get();
    ASSERT_TRUE(second);
    ASSERT_TRUE(fake->waitForCalls("ASIGetVideoData", 3));  // began while both are held
    first.reset();
    fake->pushRead({0, {3}});
    std::optional<Frame> third = nextFrame(frames)->get();
    ASSERT_TRUE(third);
    ASSERT_TRUE(fake->waitForCalls("ASIGetVideoData", 4));  // began once the first frame was gone

    const auto buffers = fake->readBuffers();
    ASSERT_EQ(buffers.size(), 4u);
    EXPECT_EQ(second->pixels().eightBitSamples().data(), buffers[1].address) << "no copy";
    EXPECT_EQ(third->pixels().eightBitSamples().data(), buffers[2].address) << "no copy";
    EXPECT_NE(buffers[1].address, buffers[0].address);
    EXPECT_NE(buffers[2].address, buffers[0].address);
    EXPECT_NE(buffers[2].address, buffers[1].address);
    EXPECT_EQ(buffers[3].address, buffers[0].address);
    EXPECT_EQ(buffers[3].firstByte, 1) << "the first frame's buffer, as it was left";
    EXPECT_EQ(second->pixels().rawSample(0), 2u);
    EXPECT_EQ(third->pixels().rawSample(0), 3u);
}

TEST_F(ZWOAcquisitionTest, ACaptureThatCannotStartFailsTheStart) {
    auto session = openCamera();
    fake->script("ASIStartVideoCapture", {14});
    auto started = finish(io, session->makeFrameSource()->start());
    EXPECT_EQ(errorText(started->error), "ASIStartVideoCapture failed: video mode active");
    EXPECT_TRUE(fake->calls("ASIGetVideoData").empty());
}

// Frame numbers go on across starts and across sessions of one provider, so that recorded frames
// are never overwritten after a restart or a reconnect.
TEST_F(ZWOAcquisitionTest, FrameNumbersContinueAcrossStartsAndSessions) {
    auto session = openCamera();
    auto source = session->makeFrameSource();
    auto frames = start(session);
    for (std::uint64_t expected : {1u, 2u}) {
        fake->pushRead({0, {}});
        EXPECT_EQ(nextFrame(frames)->get()->sequence(), expected);
    }
    finish(io, source->stop())->get();
    EXPECT_EQ(nextFrame(frames)->get(), std::nullopt);

    auto again = start(session);
    fake->pushRead({0, {}});
    EXPECT_EQ(nextFrame(again)->get()->sequence(), 3u);
    finish(io, session->close())->get();

    auto reopened = open("3");
    auto third = start(reopened);
    fake->pushRead({0, {}});
    EXPECT_EQ(nextFrame(third)->get()->sequence(), 4u);
}

// Close used to let a frame read run on while the camera was closed; start could let two reads
// overlap. Both now wait for the acquisition thread to end.
TEST_F(ZWOAcquisitionTest, CloseWaitsForTheReadInProgress) {
    auto session = openCamera();
    auto frames = start(session);
    fake->setStopEndsReads(false);  // the read stays blocked after capture stops
    ASSERT_TRUE(fake->waitForBlockedRead());
    fake->clearCalls();

    // The io_context runs on a thread of its own while this one watches the camera.
    auto closing = begin(io, session->close());
    std::thread runner([&] { runFor(io, [&] { return closing->done; }); });
    const bool stopped = fake->waitForCalls("ASIStopVideoCapture", 1);
    const bool closedEarly = fake->waitForCalls("ASICloseCamera", 1, std::chrono::milliseconds(200));
    fake->pushRead({0, {}});  // the read ends; its frame is dropped
    runner.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(closedEarly);
    ASSERT_TRUE(closing->done);
    EXPECT_EQ(fake->functionNames().back(), "ASICloseCamera");
    EXPECT_EQ(nextFrame(frames)->get(), std::nullopt);
    EXPECT_TRUE(fake->violations().empty());
}

TEST_F(ZWOAcquisitionTest, StartWaitsForThePreviousThread) {
    auto session = openCamera();
    auto source = session->makeFrameSource();
    auto frames = start(session);
    fake->setStopEndsReads(false);
    ASSERT_TRUE(fake->waitForBlockedRead());
    fake->clearCalls();

    auto restarting = begin(io, source->start());
    std::thread runner([&] { runFor(io, [&] { return restarting->done; }); });
    const bool stopped = fake->waitForCalls("ASIStopVideoCapture", 1);
    const bool startedEarly = fake->waitForCalls("ASIStartVideoCapture", 1, std::chrono::milliseconds(200));
    fake->pushRead({0, {}});
    runner.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(startedEarly);
    ASSERT_TRUE(restarting->done);
    auto next = restarting->get();
    fake->setStopEndsReads(true);
    fake->pushRead({0, {}});
    ASSERT_TRUE(nextFrame(next)->get());
    EXPECT_TRUE(fake->violations().empty());
}

TEST_F(ZWOAcquisitionTest, ReadsThatTimeOutInRealTimeAreTransient) {
    configuration.cameraErrorTolerance = 10;
    auto session = openCamera();
    fake->setReadsTimeOut(true);
    auto frames = start(session);
    ASSERT_TRUE(fake->waitForCalls("ASIGetVideoData", 2));  // the first read waited its 510 ms
    finish(io, session->close())->get();
    auto events = drainEvents(session);
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0], ConnectionEvent::transientError("ASIGetVideoData failed: timeout"));
}

}  // namespace

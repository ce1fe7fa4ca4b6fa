// A camera library that does not answer, or answers absurdly: camera discovery stays bounded in
// time and count and says so in the camera list, and no object of the driver waits for a library
// call when it is dropped.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "core/Wakeup.hpp"
#include "hardware_interfaces/ErrorText.hpp"
#include "session/CompositeCameraProvider.hpp"
#include "tests/zwo/ZWOTestSupport.hpp"

using namespace tessarune;
using namespace tessarune::testing;

namespace {

// Lifts every stall when the test ends, however it ends, so that the library's threads end too.
struct StallsLifted {
    std::shared_ptr<FakeAsiSdk> fake;
    ~StallsLifted() {
        for (const char* function :
             {"ASIGetSDKVersion", "ASIGetNumOfConnectedCameras", "ASIPulseGuideOff", "ASIStopVideoCapture"}) {
            fake->unstall(function);
        }
    }
};

// Runs `drop` on a thread of its own; true when it returned within `bound` of real time (a guard
// against a hang, not a measurement). When it did not, `unblock` lets it end before the thread is
// joined.
bool returnsWhileStalled(const std::function<void()>& drop, const std::function<void()>& unblock) {
    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;
    std::thread thread([&] {
        drop();
        std::lock_guard lock(mutex);
        over = true;
        changed.notify_all();
    });
    bool returned;
    {
        std::unique_lock lock(mutex);
        returned = changed.wait_for(lock, std::chrono::seconds(10), [&] { return over; });
    }
    if (!returned) unblock();
    thread.join();
    return returned;
}

// The output's release, in a coroutine that owns the output (and with it the camera's queue).
asio::awaitable<ReleaseReport> releaseThrough(std::shared_ptr<GuideOutputProvider> output) {
    co_return co_await output->releaseAll();
}

asio::awaitable<void> closeThrough(std::shared_ptr<CameraSession> camera) { co_await camera->close(); }

const std::vector<CameraDescriptor> notAnswering{CameraDescriptor::notice(ZWOCameraProvider::notAnsweringText)};

class ZWOHungLibraryTest : public ZWOFixture {
protected:
    // The provider's version, asked of a library whose version call hangs until the test lifts it.
    std::shared_ptr<Outcome<std::string>> askVersionWhileTheCallHangs() {
        fake->stall("ASIGetSDKVersion");
        provider = makeProvider();
        auto version = begin(io, provider->sdkVersion());
        pollUntilIdle(io);
        EXPECT_TRUE(fake->waitForStalled(1));
        return version;
    }

    StallsLifted lifted{fake};
};

TEST_F(ZWOHungLibraryTest, AnEnumerationThatDoesNotAnswerIsBoundedSharedAndSaidInTheList) {
    fake->addCamera(standardCamera(3));
    fake->stall("ASIGetNumOfConnectedCameras");
    provider = makeProvider();

    auto listing = begin(io, provider->availableCameras());
    pollUntilIdle(io);
    ASSERT_TRUE(fake->waitForStalled(1));
    EXPECT_FALSE(listing->done);
    clock->advance(ZWOCameraProvider::callBound, [&] { pollUntilIdle(io); });
    ASSERT_TRUE(listing->done) << "the listing waited for the library beyond its bound";
    EXPECT_EQ(listing->get(), notAnswering);

    // Later callers share the discovery that still hangs: they are answered at once, and nothing
    // is queued behind the hung call.
    auto again = begin(io, provider->availableCameras());
    auto opened = begin(io, provider->openCamera("3"));
    pollUntilIdle(io);
    ASSERT_TRUE(again->done);
    EXPECT_EQ(again->get(), notAnswering);
    ASSERT_TRUE(opened->done);
    EXPECT_EQ(errorText(opened->error), description(CameraError::openFailed("the camera library does not answer")));
    EXPECT_EQ(fake->calls("ASIGetNumOfConnectedCameras").size(), 1u);

    // Once it has answered, a listing asks it again and shows the camera.
    fake->unstall("ASIGetNumOfConnectedCameras");
    ASSERT_TRUE(fake->waitForCalls("ASIGetCameraProperty", 1));
    std::vector<CameraDescriptor> later = notAnswering;
    for (int attempt = 0; attempt < 1000 && later == notAnswering; ++attempt) {
        later = finish(io, provider->availableCameras())->get();
        if (later == notAnswering) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].id, "3");
}

// A version call that does not return: "unknown" at its bound; a listing that comes meanwhile finds
// the library not answering; nothing else is queued behind the hung call; once it answers, its
// text is the version.
TEST_F(ZWOHungLibraryTest, AVersionCallThatDoesNotAnswerIsBounded) {
    fake->addCamera(standardCamera(3));
    auto version = askVersionWhileTheCallHangs();
    clock->advance(ZWOCameraProvider::callBound - Duration::milliseconds(1), [&] { pollUntilIdle(io); });
    EXPECT_FALSE(version->done);
    auto listing = begin(io, provider->availableCameras());
    clock->advance(Duration::milliseconds(1), [&] { pollUntilIdle(io); });
    ASSERT_TRUE(version->done) << "the version was waited for beyond its bound";
    EXPECT_EQ(version->get(), "unknown");
    EXPECT_FALSE(listing->done);
    clock->advance(ZWOCameraProvider::callBound, [&] { pollUntilIdle(io); });
    ASSERT_TRUE(listing->done) << "the listing waited for the version call beyond its bound";
    EXPECT_EQ(listing->get(), notAnswering);

    // A later caller shares the hung call: answered at once, with no second call.
    auto again = begin(io, provider->sdkVersion());
    pollUntilIdle(io);
    ASSERT_TRUE(again->done);
    EXPECT_EQ(again->get(), "unknown");
    EXPECT_EQ(fake->calls("ASIGetSDKVersion").size(), 1u);

    fake->unstall("ASIGetSDKVersion");
    ASSERT_TRUE(fake->waitForCalls("ASIGetNumOfConnectedCameras", 1)) << "the listing's call runs after it";
    std::string later = "unknown";
    for (int attempt = 0; attempt < 1000 && later == "unknown"; ++attempt) {
        later = finish(io, provider->sdkVersion())->get();
        if (later == "unknown") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(later, "1.31");
    EXPECT_EQ(fake->calls("ASIGetSDKVersion").size(), 1u);
}

// A version call that takes its time within the bound is waited for.
TEST_F(ZWOHungLibraryTest, ASlowVersionCallIsWaitedForWithinItsBound) {
    auto version = askVersionWhileTheCallHangs();
    clock->advance(ZWOCameraProvider::callBound - Duration::milliseconds(1), [&] { pollUntilIdle(io); });
    EXPECT_FALSE(version->done);
    fake->unstall("ASIGetSDKVersion");
    ASSERT_TRUE(runFor(io, [&] { return version->done; }));
    EXPECT_EQ(version->get(), "1.31");
}

// At quit the wait for a version call that hangs ends at once, and a later one does not wait;
// dropping the provider does not wait for the call either.
TEST_F(ZWOHungLibraryTest, TheQuitEndsTheWaitForAVersionCallThatHangs) {
    auto version = askVersionWhileTheCallHangs();
    provider->stopWaiting();
    pollUntilIdle(io);
    ASSERT_TRUE(version->done) << "the wait outlasted the quit";
    EXPECT_EQ(version->get(), "unknown");
    auto later = begin(io, provider->sdkVersion());
    pollUntilIdle(io);
    ASSERT_TRUE(later->done);
    EXPECT_EQ(later->get(), "unknown");

    EXPECT_TRUE(returnsWhileStalled([&] { provider.reset(); }, [&] { fake->unstall("ASIGetSDKVersion"); }))
        << "dropping the provider waited for its version call";
    EXPECT_EQ(fake->stalledCalls(), 1) << "the call still hangs";
}

TEST_F(ZWOHungLibraryTest, AnAbsurdCameraCountIsCutToTheLimit) {
    fake->addCamera(standardCamera(3));
    for (const auto& [count, reads] : std::vector<std::pair<std::int32_t, std::size_t>>{
             {std::numeric_limits<std::int32_t>::max(), ZWOCameraProvider::maxCameras}, {-5, 0}, {1, 1}}) {
        fake->clearCalls();
        fake->setReportedCount(count);
        provider = makeProvider();
        auto listing = begin(io, provider->availableCameras());
        ASSERT_TRUE(runFor(io, [&] { return listing->done; })) << count;
        EXPECT_EQ(listing->get().size(), std::min<std::size_t>(reads, 1)) << count;
        EXPECT_EQ(fake->calls("ASIGetCameraProperty").size(), reads) << count;
        EXPECT_EQ(fake->unrecordedPropertyCalls(), 0) << count;
    }
}

// The list of the application's camera provider: the simulated and replay cameras stay in it
// beside a library that does not answer, which is said there.
TEST_F(ZWOHungLibraryTest, TheSimulatedAndReplayCamerasAreListedBesideALibraryThatDoesNotAnswer) {
    fake->stall("ASIGetNumOfConnectedCameras");
    auto fakeSdk = fake;
    CompositeCameraProvider cameras(
        clock, configuration,
        [this, fakeSdk](std::shared_ptr<TimeSource> time, const GuidingConfiguration& configuration) {
            return std::make_shared<ZWOCameraProvider>(fakeSdk, io.get_executor(), std::move(time), configuration);
        },
        io.get_executor(), io.get_executor());
    cameras.chooseReplaySession(std::filesystem::path("/nowhere/2026-01-01_000000"));

    auto listing = begin(io, cameras.availableCameras());
    pollUntilIdle(io);
    ASSERT_TRUE(fake->waitForStalled(1));
    clock->advance(ZWOCameraProvider::callBound, [&] { pollUntilIdle(io); });
    ASSERT_TRUE(listing->done);
    std::vector<std::string> lines;
    for (const auto& camera : listing->get()) lines.push_back(camera.id + "|" + camera.model);
    EXPECT_EQ(lines, (std::vector<std::string>{"|ZWO cameras: the camera library does not answer",
                                               "simulated-asi220mm-mini|Simulated ASI220MM Mini",
                                               "replay:2026-01-01_000000|Replay 2026-01-01_000000"}));
}

// Dropping a provider whose discovery hangs, or a camera whose queue or frame source waits for a
// call that hangs, returns at once: the thread that runs the call ends by itself later.
TEST_F(ZWOHungLibraryTest, DroppingTheDriverNeverWaitsForACallThatHangs) {
    fake->addCamera(standardCamera(3));

    // The provider, with its discovery hung.
    provider = makeProvider();
    fake->stall("ASIGetNumOfConnectedCameras");
    auto listing = begin(io, provider->availableCameras());
    pollUntilIdle(io);
    ASSERT_TRUE(fake->waitForStalled(1));
    clock->advance(ZWOCameraProvider::callBound, [&] { pollUntilIdle(io); });
    ASSERT_TRUE(listing->done);
    EXPECT_TRUE(returnsWhileStalled([&] { provider.reset(); },
                                    [&] { fake->unstall("ASIGetNumOfConnectedCameras"); }))
        << "dropping the provider waited for its discovery";
    fake->unstall("ASIGetNumOfConnectedCameras");
    ASSERT_TRUE(fake->waitForStalled(0));

    // A camera whose line release hangs on its queue, dropped by the coroutine that waited for it
    // when the coroutine is given up (as the runtime does at quit).
    provider = makeProvider();
    auto session = finish(io, provider->openCamera("3"))->get();
    ASSERT_TRUE(session);
    fake->stall("ASIPulseGuideOff");
    auto released = begin(io, releaseThrough(session->guideOutput()));
    session.reset();
    pollUntilIdle(io);
    ASSERT_TRUE(fake->waitForStalled(1));
    EXPECT_TRUE(returnsWhileStalled(
        [&] {
            Wakeup::abandonWaitersOf(io);
            pollUntilIdle(io);
        },
        [&] { fake->unstall("ASIPulseGuideOff"); }))
        << "dropping the camera waited for its queue";
    EXPECT_FALSE(released->done);
    fake->unstall("ASIPulseGuideOff");
    ASSERT_TRUE(fake->waitForStalled(0));

    // A camera whose frame source waits for a capture stop that hangs.
    auto camera = finish(io, provider->openCamera("3"))->get();
    ASSERT_TRUE(camera);
    auto frames = finish(io, camera->makeFrameSource()->start());
    ASSERT_FALSE(frames->error);
    fake->stall("ASIStopVideoCapture");
    auto closed = begin(io, closeThrough(camera));
    camera.reset();
    ASSERT_TRUE(runFor(io, [&] { return fake->stalledCalls() == 1; }));
    EXPECT_TRUE(returnsWhileStalled(
        [&] {
            Wakeup::abandonWaitersOf(io);
            pollUntilIdle(io);
        },
        [&] { fake->unstall("ASIStopVideoCapture"); }))
        << "dropping the camera waited for its frame source";
    EXPECT_FALSE(closed->done);
}

}  // namespace

// Opening a ZWO camera over a library whose calls are slow or do not return: each call of the
// camera has its bound from the return of the one before it, so a slow library still opens and a
// call that does not return fails the opening in time. The opening left behind runs on alone,
// closes its camera once the call returns, and keeps that camera from being opened twice meanwhile.
// A held call "takes" the time the test says: the clock moves on while it is held.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hardware_interfaces/CameraError.hpp"
#include "tests/zwo/ZWOTestSupport.hpp"

using namespace tessarune;
using namespace tessarune::testing;

namespace {

using Args = std::vector<std::int64_t>;

const std::string notAnsweringText = description(CameraError::openFailed("the camera library does not answer"));
const std::string previousOpeningText =
    description(CameraError::openFailed("the camera's previous opening has not finished"));

// Every library call of an opening, in the order the opening makes them.
const std::vector<std::string> openingCalls{"ASIOpenCamera",     "ASIInitCamera",
                                            "ASIGetNumOfControls", "ASIGetControlCaps",
                                            "ASISetControlValue(exposure)", "ASISetControlValue(gain)",
                                            "ASISetROIFormat",     "ASIPulseGuideOff"};

// The names of the calls made to one camera (discovery's are made to none), the line calls with
// their direction.
std::vector<std::string> namesOfCallsTo(const std::vector<FakeAsiSdk::Call>& calls, std::int32_t cameraID) {
    std::vector<std::string> names;
    for (const auto& call : calls) {
        if (call.function == "ASIGetNumOfConnectedCameras" || call.function == "ASIGetCameraProperty") continue;
        if (call.args.empty() || call.args[0] != cameraID) continue;
        names.push_back(call.function.starts_with("ASIPulseGuide")
                            ? call.function + " " + std::to_string(call.args.at(1))
                            : call.function);
    }
    return names;
}

class ZWOOpeningTest : public ZWOFixture {
protected:
    ZWOOpeningTest() {
        fake->addCamera(standardCamera(3));
        fake->addCamera(standardCamera(4));
        provider = makeProvider();
        // Listed first, so that an opening makes no discovery of its own.
        EXPECT_EQ(finish(io, provider->availableCameras())->get().size(), 2u);
    }

    ~ZWOOpeningTest() override {
        // Whatever a failed test left held ends now, so that every thread can end.
        for (const auto& function : openingCalls) fake->unstall(function);
    }

    std::vector<std::string> callsTo(std::int32_t cameraID) const { return namesOfCallsTo(fake->calls(), cameraID); }

    // Opens the camera once the opening left behind has ended and let go of it (its end reaches
    // the io_context from the camera's thread, at a moment the test cannot see): until then each
    // try is refused as the previous opening's. Null when it did not open.
    std::shared_ptr<ZWOCameraSession> openOnceFree(const std::string& id) {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            auto opened = finish(io, provider->openCamera(id));
            if (!opened->error) {
                sessions.push_back(std::dynamic_pointer_cast<ZWOCameraSession>(opened->get()));
                return sessions.back();
            }
            if (opened->errorText() != previousOpeningText) {
                ADD_FAILURE() << opened->errorText();
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the opening left behind did not end";
        return nullptr;
    }

    // Waits until exactly one call is held.
    bool held() { return runFor(io, [&] { return fake->stalledCalls() == 1; }); }
};

// The close of a session: the four lines released, capture stopped, the camera closed.
const std::vector<std::string> sessionClose{"ASIPulseGuideOff 0", "ASIPulseGuideOff 1", "ASIPulseGuideOff 2",
                                            "ASIPulseGuideOff 3", "ASIStopVideoCapture", "ASICloseCamera"};

// A call of the opening that does not return: the opening fails once the call has had its bound,
// with the text of a library that does not answer. Meanwhile the camera is not opened again, while
// another camera opens; once the call returns, the opening left behind closes its camera, and the
// camera opens again.
TEST_F(ZWOOpeningTest, ACallThatDoesNotReturnFailsTheOpeningWithinItsBound) {
    for (const std::string function : {"ASIOpenCamera", "ASIPulseGuideOff"}) {
        SCOPED_TRACE(function);
        fake->clearCalls();
        fake->stall(function, 3);
        auto opened = begin(io, provider->openCamera("3"));
        ASSERT_TRUE(held());
        clock->advance(ZWOCameraProvider::callBound - Duration::milliseconds(1), [&] { pollUntilIdle(io); });
        EXPECT_FALSE(opened->done) << "given up before the call's bound";
        clock->advance(Duration::milliseconds(2), [&] { pollUntilIdle(io); });
        ASSERT_TRUE(opened->done) << "the opening waited for the library beyond the call's bound";
        EXPECT_EQ(opened->errorText(), notAnsweringText);

        // The camera whose opening still runs is refused at once, without a call to it.
        const auto callsBefore = callsTo(3);
        auto again = begin(io, provider->openCamera("3"));
        pollUntilIdle(io);
        ASSERT_TRUE(again->done);
        EXPECT_EQ(again->errorText(), previousOpeningText);
        EXPECT_EQ(callsTo(3), callsBefore);

        // Another camera opens meanwhile.
        auto other = open("4");
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->descriptor().id, "4");

        // The call returns: the opening left behind goes on to its end and closes its camera.
        fake->unstall(function);
        ASSERT_TRUE(runFor(io, [&] {
            const auto calls = callsTo(3);
            return !calls.empty() && calls.back() == "ASICloseCamera";
        }));
        const auto calls = callsTo(3);
        ASSERT_GE(calls.size(), sessionClose.size());
        EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(sessionClose.size()), calls.end()),
                  sessionClose);

        // Then the camera opens again.
        auto reopened = openOnceFree("3");
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(reopened->descriptor().id, "3");
        for (auto& session : sessions) finish(io, session->close());
        sessions.clear();
    }
    EXPECT_EQ(fake->violations(), std::vector<std::string>{});
}

// At quit the wait for an opening ends at once, and no new opening starts; the opening left
// behind still closes its camera once its call returns.
TEST_F(ZWOOpeningTest, StoppingTheWaitsEndsAnOpeningAtOnce) {
    fake->stall("ASIOpenCamera", 3);
    auto opened = begin(io, provider->openCamera("3"));
    ASSERT_TRUE(held());
    const MonotonicTime stoppedAt = clock->now();

    provider->stopWaiting();
    pollUntilIdle(io);
    ASSERT_TRUE(opened->done);
    EXPECT_EQ(opened->errorText(), notAnsweringText);
    EXPECT_EQ(clock->now(), stoppedAt);

    auto later = begin(io, provider->openCamera("4"));
    pollUntilIdle(io);
    ASSERT_TRUE(later->done);
    EXPECT_EQ(later->errorText(), notAnsweringText);
    EXPECT_TRUE(callsTo(4).empty());

    fake->unstall("ASIOpenCamera");
    ASSERT_TRUE(runFor(io, [&] { return !fake->calls("ASICloseCamera").empty(); }));
    EXPECT_EQ(fake->calls("ASICloseCamera")[0].args, Args{3});
}

struct SlowOpening {
    std::string name;
    Duration eachCallTakes;
};

class ZWOSlowOpeningTest : public ZWOOpeningTest, public ::testing::WithParamInterface<SlowOpening> {};

// Every call returns within its bound, however long they take together: the camera opens.
TEST_P(ZWOSlowOpeningTest, EveryCallWithinItsBoundOpensTheCamera) {
    for (const auto& function : openingCalls) fake->stall(function);
    const MonotonicTime began = clock->now();
    std::size_t recorded = fake->calls().size();
    auto opened = begin(io, provider->openCamera("3"));
    int calls = 0;
    for (;;) {
        // The next call is held (the queue makes it only once the one before has returned).
        ASSERT_TRUE(runFor(io, [&] { return opened->done || fake->calls().size() > recorded; }));
        if (opened->done) break;
        ASSERT_TRUE(fake->waitForStalled(1));
        const auto made = fake->calls();
        recorded = made.size();
        const std::string function = made.back().function;
        pollUntilIdle(io);
        clock->advance(GetParam().eachCallTakes, [&] { pollUntilIdle(io); });
        fake->releaseStalled(function);
        ++calls;
    }
    ASSERT_FALSE(opened->error) << opened->errorText();
    sessions.push_back(std::dynamic_pointer_cast<ZWOCameraSession>(opened->get()));
    EXPECT_EQ(calls, 12);
    // Longer than a bound on the whole opening could allow.
    EXPECT_GT(clock->now() - began, Duration::seconds(2));
    EXPECT_NEAR((clock->now() - began).secondsValue(), (GetParam().eachCallTakes * std::int64_t{calls}).secondsValue(),
                1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ZWOSlowOpeningTest,
    ::testing::Values(SlowOpening{"At200Milliseconds", Duration::milliseconds(200)},
                      SlowOpening{"JustInsideTheBound", ZWOCameraProvider::callBound - Duration::milliseconds(1)}),
    [](const ::testing::TestParamInfo<SlowOpening>& info) { return info.param.name; });

}  // namespace

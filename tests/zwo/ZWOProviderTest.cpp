/*
 * Checks the ZWO provider against the fake library on the fixture's io_context. Each test adds
 * cameras to the fake, makes the provider through the fixture's `makeProvider`, and drives each
 * operation to its end with `finish(io, ...)`. It then checks the result and the fake's record of
 * calls: function, arguments and the thread each call ran on. Listing and the version query run on
 * the "tessarune.zwo" thread, and a camera's own calls run on "tessarune.zwo.<id>". The tests
 * cover id checks, the opening sequence, refused sensor sizes, and failed openings that close the
 * camera they opened.
 */
#include <gtest/gtest.h>

#include "hardware_interfaces/ErrorText.hpp"
#include "tests/zwo/ZWOTestSupport.hpp"
#include "zwo/ZWOError.hpp"

using namespace tessarune;
using namespace tessarune::testing;

namespace {

using Args = std::vector<std::int64_t>;

class ZWOProviderTest : public ZWOFixture {};

TEST_F(ZWOProviderTest, ListsEveryReadableCameraInIndexOrderOnTheDiscoveryThread) {
    fake->addCamera({cameraInfo(0, "ZWO ASI120MM Mini", 1280, 960, 3.75, true, false), {}});
    fake->addCamera({cameraInfo(1, "ZWO ASI224MC", 1304, 976, 3.75, false, true), {}});
    fake->addCamera({cameraInfo(2, "unreadable", 10, 10), {}});
    // The third property read returns code 6, so camera 2 is left out of the listing while indexes
    // 0 and 1, scripted 0, are kept.
    fake->script("ASIGetCameraProperty", {0, 0, 6});
    provider = makeProvider();

    auto cameras = finish(io, provider->availableCameras())->get();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0], (CameraDescriptor{"0", "ZWO ASI120MM Mini", 1280, 960, 3.75, true, false}));
    EXPECT_EQ(cameras[1], (CameraDescriptor{"1", "ZWO ASI224MC", 1304, 976, 3.75, false, false}));
    for (const auto& call : fake->calls()) EXPECT_EQ(call.thread, "tessarune.zwo") << call.function;
}

TEST_F(ZWOProviderTest, WithoutTheLibrary) {
    // A provider over a null library still answers everything: the version is "unknown", the
    // listing is empty and any open is not found.
    auto none = std::make_shared<ZWOCameraProvider>(nullptr, io.get_executor(), clock, configuration);
    EXPECT_EQ(finish(io, none->sdkVersion())->get(), "unknown");
    EXPECT_TRUE(finish(io, none->availableCameras())->get().empty());
    auto opened = finish(io, none->openCamera("0"));
    EXPECT_EQ(errorText(opened->error), description(CameraError::notFound()));
}

// The library's text, or "unknown" without one; asked on the discovery thread, once: a later
// caller gets the text the call gave.
TEST_F(ZWOProviderTest, SdkVersionText) {
    // Each pair is the text the library gives and the text expected; std::nullopt stands for a
    // library that gives none.
    for (const auto& [given, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"1.31", "1.31"}, {std::nullopt, "unknown"}}) {
        fake->clearCalls();
        fake->setVersion(given);
        provider = makeProvider();
        EXPECT_EQ(finish(io, provider->sdkVersion())->get(), expected);
        // The library's answer changes after the first ask, so the second ask shows the first text
        // was kept rather than asked again.
        fake->setVersion("2.0");
        EXPECT_EQ(finish(io, provider->sdkVersion())->get(), expected);
        ASSERT_EQ(fake->calls().size(), 1u);
        EXPECT_EQ(fake->calls()[0].function, "ASIGetSDKVersion");
        EXPECT_EQ(fake->calls()[0].thread, "tessarune.zwo");
    }
}

TEST_F(ZWOProviderTest, MalformedIdsAreNotFoundWithoutAnyLibraryCall) {
    fake->addCamera(standardCamera(3));
    provider = makeProvider();
    // Surrounding spaces, an empty id, letters, one past the largest 32-bit int and a decimal are
    // all refused.
    for (const std::string id : {" 3", "3 ", "", "abc", "2147483648", "3.0"}) {
        auto opened = finish(io, provider->openCamera(id));
        ASSERT_TRUE(opened->error) << id;
        EXPECT_THROW(std::rethrow_exception(opened->error), CameraError);
        EXPECT_EQ(errorText(opened->error),
                  "Camera not found. Check the USB cable and that no other app (e.g. ASIStudio) is using the camera.");
    }
    // Not even a listing is made, so a malformed id is refused before any discovery.
    EXPECT_TRUE(fake->calls().empty());
}

TEST_F(ZWOProviderTest, AnIdNoConnectedCameraHasIsNotFound) {
    fake->addCamera(standardCamera(3));
    provider = makeProvider();
    auto opened = finish(io, provider->openCamera("4"));
    EXPECT_EQ(errorText(opened->error), description(CameraError::notFound()));
    EXPECT_TRUE(fake->calls("ASIOpenCamera").empty());
}

TEST_F(ZWOProviderTest, OpenSendsTheInitialSettingsAndReleasesEveryLineOnTheCameraQueue) {
    fake->addCamera(standardCamera(3));
    // A leading plus sign is accepted as camera 3, unlike the spaces refused in the malformed-id
    // test.
    auto session = open("+3");
    ASSERT_NE(session, nullptr);

    // The listing's two calls come first on the discovery thread, and each call after them is made
    // on camera 3's queue. Exposure goes out as 5000 with control 1, matching the 5 ms initial
    // setting, and the 1937-wide sensor goes out as 1936 wide.
    const std::vector<std::pair<std::string, Args>> expected{
        {"ASIGetNumOfConnectedCameras", {}},
        {"ASIGetCameraProperty", {0}},
        {"ASIOpenCamera", {3}},
        {"ASIInitCamera", {3}},
        {"ASIGetNumOfControls", {3}},
        {"ASIGetControlCaps", {3, 0}},
        {"ASIGetControlCaps", {3, 1}},
        {"ASISetControlValue(exposure)", {3, 1, 5000, 0}},
        {"ASISetControlValue(gain)", {3, 0, 0, 0}},
        {"ASISetROIFormat", {3, 1936, 1096, 1, 0}},
        {"ASIPulseGuideOff", {3, 0}},
        {"ASIPulseGuideOff", {3, 1}},
        {"ASIPulseGuideOff", {3, 2}},
        {"ASIPulseGuideOff", {3, 3}},
    };
    auto calls = fake->calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].function, expected[i].first) << i;
        EXPECT_EQ(calls[i].args, expected[i].second) << i;
        EXPECT_EQ(calls[i].thread, i < 2 ? "tessarune.zwo" : "tessarune.zwo.3") << calls[i].function;
    }

    // The descriptor keeps the sensor's reported width of 1937, not the 1936 sent in
    // ASISetROIFormat.
    EXPECT_EQ(session->descriptor(), (CameraDescriptor{"3", "ZWO ASI290MM Mini", 1937, 1096, 2.9, true, false}));
    EXPECT_EQ(session->limits().gain, (ClosedRange<std::int64_t>{0, 570}));
    EXPECT_EQ(session->limits().exposure,
              (ClosedRange<Duration>{Duration::microseconds(32), Duration::seconds(2000)}));
    EXPECT_EQ(finish(io, session->currentSettings())->get(),
              (CameraSettings{Duration::milliseconds(5), 0, BitDepth::eight, 1, std::nullopt}));
    EXPECT_TRUE(session->supportsSettings());
    // Repeated calls give the same frame source object.
    EXPECT_EQ(session->makeFrameSource(), session->makeFrameSource());
}

// Two records carry id 5 and the second one's model is the one used. Every index is read, three in
// all, even after a match is found.
TEST_F(ZWOProviderTest, ALaterMatchingRecordWinsAndEveryIndexIsRead) {
    fake->addCamera(standardCamera(5));
    fake->addCamera({cameraInfo(5, "second", 640, 480, 5.6, false), {}});
    fake->addCamera({cameraInfo(6, "other", 640, 480), {}});
    auto session = open("5");
    EXPECT_EQ(session->descriptor().model, "second");
    EXPECT_EQ(fake->calls("ASIGetCameraProperty").size(), 3u);
}

// The `false` gives camera 3 no guide port, so neither the opening nor the close touches a line.
TEST_F(ZWOProviderTest, ACameraWithoutAGuidePortHasNoOutputAndNoLineCalls) {
    fake->addCamera(standardCamera(3, false));
    auto session = open("3");
    EXPECT_EQ(session->guideOutput(), nullptr);
    finish(io, session->close());
    EXPECT_TRUE(fake->calls("ASIPulseGuideOff").empty());
    EXPECT_TRUE(fake->calls("ASIPulseGuideOn").empty());
}

// A library that reports a sensor no frame could be read from (nothing left after the capture
// format's rounding, or more samples than any camera has) is refused before the camera is opened:
// reading such a frame would allocate gigabytes per read.
TEST_F(ZWOProviderTest, ASensorOfUnusableSizeIsRefusedBeforeOpening) {
    struct Case {
        std::int64_t width, height;
    };
    // Too many samples, a zero side, a width of 7 (which rounds to nothing), a height of 1, a
    // negative width, and just over 2^28 samples at 16392 × 16384 are each refused.
    const std::vector<Case> refused{{100'000, 100'000}, {0, 1096}, {1937, 0}, {7, 1096}, {1937, 1},
                                    {-1937, 1096},      {16'392, 16'384}, {std::int64_t{1} << 40, 2}};
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        fake = std::make_shared<FakeAsiSdk>();
        fake->addCamera({cameraInfo(3, "ZWO ASI290MM Mini", c.width, c.height), {}});
        provider = makeProvider();
        auto opened = finish(io, provider->openCamera("3"));
        ASSERT_TRUE(opened->error);
        EXPECT_EQ(errorText(opened->error),
                  "The camera could not be opened (the camera reported an unusable sensor size of " +
                      std::to_string(c.width) + " × " + std::to_string(c.height) +
                      " pixels). Unplug and reconnect it, then try again.");
        // Only the listing's calls were made: ASIOpenCamera never ran.
        EXPECT_EQ(fake->functionNames(),
                  (std::vector<std::string>{"ASIGetNumOfConnectedCameras", "ASIGetCameraProperty"}));
    }

    // The largest frame allowed, 2^28 samples, opens.
    fake = std::make_shared<FakeAsiSdk>();
    // The height of 16385 goes out as 16384, giving 16384 × 16384 = 2^28 samples, the largest
    // allowed.
    fake->addCamera({cameraInfo(3, "large", 16'384, 16'385), {}});
    provider = makeProvider();
    auto session = open("3");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(fake->calls("ASISetROIFormat")[0].args, (Args{3, 16'384, 16'384, 1, 0}));
}

TEST_F(ZWOProviderTest, InitialGainIsTheLowestGainFromOneUp) {
    // A lowest gain of -5 starts at 0, and lowest gains of 0, 1 and 7 start at themselves.
    for (auto [lowest, initial] : std::vector<std::pair<std::int64_t, std::int64_t>>{{-5, 0}, {0, 0}, {1, 1}, {7, 7}}) {
        EXPECT_EQ(ZWOCameraSession::initialSettings({{Duration::microseconds(32), Duration::seconds(10)}, {lowest, 600}}).gain,
                  initial);
    }
}

// Failures of an open, and what the camera sees afterwards: once ASIOpenCamera succeeded, every
// later failure closes the camera on its queue before the error is reported.
struct OpenFailure {
    // The library function scripted to fail.
    std::string function;
    // The code that function returns.
    std::int32_t code;
    // The error text the opening must report.
    std::string text;
    // Whether ASICloseCamera must follow, which is true for every step after a successful
    // ASIOpenCamera.
    bool closes;
};

class ZWOOpenFailureTest : public ZWOFixture, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(ZWOOpenFailureTest, ReportsTheErrorAndClosesAnOpenedCamera) {
    const auto& failure = GetParam();
    fake->addCamera(standardCamera(3));
    fake->script(failure.function, {failure.code});
    provider = makeProvider();
    auto opened = finish(io, provider->openCamera("3"));
    ASSERT_TRUE(opened->error);
    EXPECT_EQ(errorText(opened->error), failure.text);

    auto closes = fake->calls("ASICloseCamera");
    EXPECT_EQ(closes.size(), failure.closes ? 1u : 0u);
    // The close must be the last call and must run on camera 3's queue thread, not the discovery
    // thread.
    if (failure.closes) {
        EXPECT_EQ(fake->functionNames().back(), "ASICloseCamera");
        EXPECT_EQ(closes[0].thread, "tessarune.zwo.3");
    }
    EXPECT_TRUE(fake->violations().empty());
}

// ASIOpenCamera failing with code 5 closes nothing because no camera was opened. The two earliest
// steps are wrapped in the "could not be opened" text, while the later ones report the library
// failure as it stands.
INSTANTIATE_TEST_SUITE_P(
    Steps, ZWOOpenFailureTest,
    ::testing::Values(
        OpenFailure{"ASIOpenCamera", 5,
                    "The camera could not be opened (ASIOpenCamera failed: camera removed). Unplug and reconnect it, "
                    "then try again.",
                    false},
        OpenFailure{"ASIInitCamera", 6,
                    "The camera could not be opened (ASIInitCamera failed: error 6). Unplug and reconnect it, then "
                    "try again.",
                    true},
        OpenFailure{"ASIGetNumOfControls", 2, "ASIGetNumOfControls failed: invalid camera ID", true},
        OpenFailure{"ASISetControlValue(gain)", 10, "ASISetControlValue(gain) failed: value out of range", true},
        OpenFailure{"ASISetROIFormat", 16, "ASISetROIFormat failed: general error", true}));

TEST_F(ZWOProviderTest, InitialSettingsOutsideTheCameraLimitsEndTheOpenAndCloseTheCamera) {
    auto camera = standardCamera(3);
    // Exposure runs from 10,000 to 1,000,000 µs, that is 10 to 1000 ms, so the initial 5 ms is
    // refused after the camera was opened.
    camera.controls = {controlCaps(1, 10'000, 1'000'000)};  // exposure from 10 ms: 5 ms is outside
    fake->addCamera(camera);
    provider = makeProvider();
    auto opened = finish(io, provider->openCamera("3"));
    EXPECT_EQ(errorText(opened->error), "Setting rejected: Exposure 5 ms is outside 10…1000 ms.");
    // The camera opened before the rejected setting is closed as the last call.
    EXPECT_EQ(fake->functionNames().back(), "ASICloseCamera");
}

}  // namespace

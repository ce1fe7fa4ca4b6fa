/*
 * Checks AsiLibrary::load, which takes a list of library paths and returns the first that opens
 * and exports the full function set, or null when none does. The forwarding test loads the stub
 * library, then reaches the same loaded copy through its registration symbol so that every call
 * lands in a FakeAsiSdk. It then checks return codes, output parameters and the recorded
 * arguments.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>

#include "tests/zwo/FakeAsiSdk.hpp"
#include "zwo/AsiLibrary.hpp"

// The loader against stand-in libraries of our own: one exporting all 15 functions, one lacking
// ASICloseCamera, and a path where nothing exists.

using namespace tessarune;
using namespace tessarune::testing;

namespace {

// Loads the stub and points it at `fake`.
void registerFake(const char* path, FakeAsiSdk* fake) {
    // Opening an already-loaded path again yields the same loaded object, so the registration
    // reaches the instance the loader uses.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // A failing ASSERT_ here returns from this helper only, and the calling test goes on.
    ASSERT_NE(handle, nullptr) << dlerror();
    auto reg = reinterpret_cast<void (*)(AsiSdk*)>(dlsym(handle, "tessaruneAsiStubRegister"));
    ASSERT_NE(reg, nullptr);
    reg(fake);
    // The handle stays open, like the loader's.
}

TEST(AsiLibraryTest, LoadsTheFirstCompleteLibraryAndForwardsEveryFunction) {
    FakeAsiSdk fake;
    fake.addCamera({cameraInfo(4, "ZWO ASI462MC", 1944, 1096, 2.9, true, true), {controlCaps(0, 0, 400)}});
    // The first path does not exist, so load has to move on to the stub.
    auto library = AsiLibrary::load({"/nonexistent/libASICamera2.so", TESSARUNE_ASI_STUB});
    ASSERT_NE(library, nullptr);
    registerFake(TESSARUNE_ASI_STUB, &fake);

    EXPECT_EQ(library->sdkVersion(), std::optional<std::string>("1.31"));
    fake.setVersion(std::nullopt);
    EXPECT_EQ(library->sdkVersion(), std::nullopt);

    EXPECT_EQ(library->numberOfConnectedCameras(), 1);
    AsiCameraInfo info;
    EXPECT_EQ(library->cameraProperty(info, 0), 0);
    EXPECT_EQ(info.name(), "ZWO ASI462MC");
    EXPECT_EQ(info.cameraID(), 4);
    EXPECT_TRUE(info.isColor());
    EXPECT_EQ(library->openCamera(4), 0);
    EXPECT_EQ(library->initCamera(4), 0);
    std::int32_t count = 0;
    EXPECT_EQ(library->numberOfControls(4, count), 0);
    EXPECT_EQ(count, 1);
    AsiControlCaps caps;
    EXPECT_EQ(library->controlCaps(4, 0, caps), 0);
    EXPECT_EQ(caps.maxValue(), 400);
    fake.setResult("ASISetControlValue(exposure)", 10);
    // Five billion does not fit in 32 bits, so this checks that the value passes as 64-bit; the
    // code 10 set above comes back unchanged.
    EXPECT_EQ(library->setControlValue(4, 1, 5'000'000'000LL, 0), 10);
    EXPECT_EQ(library->startVideoCapture(4), 0);
    fake.pushRead({0, {0x34, 0x12}});
    std::uint8_t buffer[2] = {};
    // No ROI format has been set yet, so the fake has no size to compare and accepts the 2-byte
    // buffer.
    EXPECT_EQ(library->videoData(4, buffer, 2, 510), 0);
    EXPECT_EQ(buffer[0], 0x34);
    EXPECT_EQ(library->setROIFormat(4, 1944, 1096, 1, 2), 0);
    EXPECT_EQ(library->stopVideoCapture(4), 0);
    EXPECT_EQ(library->pulseGuideOn(4, 3), 0);
    EXPECT_EQ(library->pulseGuideOff(4, 3), 0);
    EXPECT_EQ(library->closeCamera(4), 0);

    // Arguments arrive unchanged, 64-bit values included.
    auto exposure = fake.calls("ASISetControlValue(exposure)");
    ASSERT_EQ(exposure.size(), 1u);
    EXPECT_EQ(exposure[0].args, (std::vector<std::int64_t>{4, 1, 5'000'000'000LL, 0}));
    EXPECT_EQ(fake.calls("ASIGetVideoData")[0].args, (std::vector<std::int64_t>{4, 2, 510}));
    EXPECT_EQ(fake.calls("ASIPulseGuideOn")[0].args, (std::vector<std::int64_t>{4, 3}));
    const auto names = fake.functionNames();
    // There are 15 distinct names: the two version calls share one, and control type 1 is recorded
    // under the exposure variant.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 15u);
}

TEST(AsiLibraryTest, ALibraryMissingAFunctionCountsAsNone) {
    EXPECT_EQ(AsiLibrary::load({TESSARUNE_ASI_STUB_INCOMPLETE}), nullptr);
    // The complete one behind it is taken.
    EXPECT_NE(AsiLibrary::load({TESSARUNE_ASI_STUB_INCOMPLETE, TESSARUNE_ASI_STUB}), nullptr);
}

TEST(AsiLibraryTest, NoLibraryAtAll) {
    EXPECT_EQ(AsiLibrary::load({}), nullptr);
    EXPECT_EQ(AsiLibrary::load({"/nonexistent/libASICamera2.so", "libASICamera2-not-installed.so"}), nullptr);
    EXPECT_EQ(AsiLibrary::defaultNames().front(), "libASICamera2.so");
}

}  // namespace

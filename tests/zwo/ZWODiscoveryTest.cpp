// Discovery with a slow camera library: each library call of a discovery has its own bound, so a
// library whose calls all return lists every camera however long the whole discovery takes; a
// connect to a listed camera needs no new discovery; refreshes share the discovery in progress.
// Each call "takes" the time the test says: the call is held in the fake while the test moves the
// manual clock on, then let go.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "hardware_interfaces/CameraError.hpp"
#include "tests/zwo/ZWOTestSupport.hpp"
#include "zwo/AsiLibrary.hpp"

using namespace tessarune;
using namespace tessarune::testing;

namespace {

constexpr const char* countCall = "ASIGetNumOfConnectedCameras";
constexpr const char* propertyCall = "ASIGetCameraProperty";

// Lifts the stalls of discovery when the test ends, however it ends, so that the discovery
// thread ends too.
struct DiscoveryStallsLifted {
    std::shared_ptr<FakeAsiSdk> fake;
    ~DiscoveryStallsLifted() {
        fake->unstall(countCall);
        fake->unstall(propertyCall);
    }
};

// The fake reached through the library loaded with dlopen (the stand-in of the real library),
// until this is dropped: every camera of the library is closed before.
struct LoadedStub {
    std::shared_ptr<AsiSdk> library;
    void (*registration)(AsiSdk*) = nullptr;

    explicit LoadedStub(FakeAsiSdk* fake) {
        library = AsiLibrary::load({TESSARUNE_ASI_STUB});
        void* handle = dlopen(TESSARUNE_ASI_STUB, RTLD_NOW | RTLD_LOCAL);  // kept open, like the loader's
        if (handle) registration = reinterpret_cast<void (*)(AsiSdk*)>(dlsym(handle, "tessaruneAsiStubRegister"));
        if (registration) registration(fake);
    }
    ~LoadedStub() {
        if (registration) registration(nullptr);
    }
};

std::vector<std::string> idsOf(const std::vector<CameraDescriptor>& cameras) {
    std::vector<std::string> ids;
    for (const auto& camera : cameras) ids.push_back(camera.isNotice() ? "notice: " + camera.model : camera.id);
    return ids;
}

class ZWODiscoveryTest : public ZWOFixture {
protected:
    // Cameras with the ids 0 … count − 1.
    void addCameras(int count) {
        for (int id = 0; id < count; ++id) fake->addCamera(standardCamera(id));
    }

    // Waits until the `number`-th call of `function` (from 1) is held, with no other call held.
    bool heldAt(const char* function, std::size_t number) {
        return runFor(io, [&] { return fake->calls(function).size() == number && fake->stalledCalls() == 1; });
    }

    // The held call of `function` takes `span`: the clock moves on while it is held, then it
    // returns.
    void takes(const char* function, Duration span) {
        pollUntilIdle(io);
        clock->advance(span, [&] { pollUntilIdle(io); });
        fake->releaseStalled(function);
    }

    DiscoveryStallsLifted lifted{fake};
};

struct SlowLibrary {
    std::string name;
    Duration countTakes;
    Duration eachCameraTakes;
    int cameras;
    bool throughLoadedLibrary;
};

class ZWOSlowLibraryTest : public ZWODiscoveryTest, public ::testing::WithParamInterface<SlowLibrary> {};

// Every call returns, each within its bound, however long they take together: the listing waits
// for the last one and lists every camera, and a connect to one of them opens it at once.
TEST_P(ZWOSlowLibraryTest, EveryCameraIsListedAndConnectable) {
    const SlowLibrary& slow = GetParam();
    addCameras(slow.cameras);
    std::optional<LoadedStub> stub;
    if (slow.throughLoadedLibrary) {
        stub.emplace(fake.get());
        ASSERT_NE(stub->library, nullptr);
        ASSERT_NE(stub->registration, nullptr);
        provider = std::make_shared<ZWOCameraProvider>(stub->library, io.get_executor(), clock, configuration,
                                                       [this] { return wallNow; });
    } else {
        provider = makeProvider();
    }
    fake->stall(countCall);
    fake->stall(propertyCall);
    const MonotonicTime began = clock->now();

    auto listing = begin(io, provider->availableCameras());
    ASSERT_TRUE(heldAt(countCall, 1));
    takes(countCall, slow.countTakes);
    for (int index = 0; index < slow.cameras; ++index) {
        ASSERT_TRUE(heldAt(propertyCall, static_cast<std::size_t>(index) + 1)) << index;
        EXPECT_FALSE(listing->done) << "listed before the call of index " << index << " returned, at "
                                    << (clock->now() - began).secondsValue() << " s";
        takes(propertyCall, slow.eachCameraTakes);
    }
    ASSERT_TRUE(runFor(io, [&] { return listing->done; }));

    std::vector<std::string> expected;
    for (int id = 0; id < slow.cameras; ++id) expected.push_back(std::to_string(id));
    EXPECT_EQ(idsOf(listing->get()), expected);
    // Listed when the last call returned.
    EXPECT_NEAR((clock->now() - began).secondsValue(),
                (slow.countTakes + slow.eachCameraTakes * std::int64_t{slow.cameras}).secondsValue(), 1e-9);

    // The listed camera opens from the listing: no new discovery stands in its way.
    fake->unstall(countCall);
    fake->unstall(propertyCall);
    const std::string last = std::to_string(slow.cameras - 1);
    auto session = open(last);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->descriptor().id, last);
    EXPECT_EQ(fake->calls(countCall).size(), 1u);
    EXPECT_EQ(fake->calls(propertyCall).size(), static_cast<std::size_t>(slow.cameras));

    // Closed while the loaded library still reaches the fake.
    for (auto& opened : sessions) finish(io, opened->close());
    sessions.clear();
    session.reset();
    provider.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ZWOSlowLibraryTest,
    ::testing::Values(
        SlowLibrary{"EightCamerasAt200Milliseconds", Duration::zero(), Duration::milliseconds(200), 8, false},
        SlowLibrary{"ACountCallOf1500Milliseconds", Duration::milliseconds(1500), Duration::zero(), 1, false},
        SlowLibrary{"Both", Duration::milliseconds(1500), Duration::milliseconds(200), 8, false},
        SlowLibrary{"BothThroughTheLoadedLibrary", Duration::milliseconds(1500), Duration::milliseconds(200), 8, true},
        SlowLibrary{"EveryCallJustInsideItsBound", ZWOCameraProvider::callBound - Duration::milliseconds(1),
                    ZWOCameraProvider::callBound - Duration::milliseconds(1), 3, false}),
    [](const ::testing::TestParamInfo<SlowLibrary>& info) { return info.param.name; });

// Refreshes and a connect that come while a slow discovery runs join it: the library is asked
// once, all of them are answered when it ends, and the connect opens the camera.
TEST_F(ZWODiscoveryTest, RefreshesAndAConnectDuringADiscoveryJoinIt) {
    addCameras(4);
    provider = makeProvider();
    ASSERT_EQ(finish(io, provider->availableCameras())->get().size(), 4u);
    fake->clearCalls();

    fake->stall(countCall);
    auto first = begin(io, provider->availableCameras());
    ASSERT_TRUE(heldAt(countCall, 1));
    auto second = begin(io, provider->availableCameras());
    auto opened = begin(io, provider->openCamera("2"));
    auto third = begin(io, provider->availableCameras());
    takes(countCall, Duration::milliseconds(1500));
    fake->unstall(countCall);

    ASSERT_TRUE(runFor(io, [&] { return first->done && second->done && third->done && opened->done; }));
    for (const auto& listing : {first, second, third}) {
        EXPECT_EQ(idsOf(listing->get()), (std::vector<std::string>{"0", "1", "2", "3"}));
    }
    ASSERT_FALSE(opened->error) << opened->errorText();
    sessions.push_back(std::dynamic_pointer_cast<ZWOCameraSession>(opened->get()));
    EXPECT_EQ(sessions.back()->descriptor().id, "2");
    EXPECT_EQ(fake->calls(countCall).size(), 1u);
    EXPECT_EQ(fake->calls(propertyCall).size(), 4u);
    // The discovery ran before the camera was opened, never beside it.
    const auto names = fake->functionNames();
    const auto opening = std::find(names.begin(), names.end(), "ASIOpenCamera");
    ASSERT_NE(opening, names.end());
    EXPECT_EQ(std::count(opening, names.end(), std::string(propertyCall)), 0);

    // The next refresh asks the library again.
    EXPECT_EQ(finish(io, provider->availableCameras())->get().size(), 4u);
    EXPECT_EQ(fake->calls(countCall).size(), 2u);
}

// What a listing reported, one line per report: the ids, then "searching" or "done".
CameraProvider::ListingObserver noting(std::vector<std::string>& lines) {
    return [&lines](const CameraListing& listing) {
        std::string line;
        for (const auto& camera : listing.cameras) line += (camera.isNotice() ? "notice" : camera.id) + " ";
        lines.push_back(line + (listing.searching ? "searching" : "done"));
    };
}

// A listing reports each camera as soon as its record is read, not only at the end of the
// discovery; a refresh that joins the discovery shows at once what it has read so far.
TEST_F(ZWODiscoveryTest, CamerasAreReportedAsTheirRecordsAreRead) {
    addCameras(3);
    provider = makeProvider();
    fake->stall(countCall);
    fake->stall(propertyCall);
    std::vector<std::string> first;
    std::vector<std::string> joined;

    auto listing = begin(io, provider->listCameras(noting(first)));
    ASSERT_TRUE(heldAt(countCall, 1));
    takes(countCall, Duration::milliseconds(300));
    ASSERT_TRUE(heldAt(propertyCall, 1));
    EXPECT_TRUE(first.empty()) << first.front();
    takes(propertyCall, Duration::seconds(2));
    ASSERT_TRUE(runFor(io, [&] { return !first.empty(); })) << "the first camera read was not reported";
    EXPECT_EQ(first, std::vector<std::string>{"0 searching"});

    auto again = begin(io, provider->listCameras(noting(joined)));
    pollUntilIdle(io);
    EXPECT_EQ(joined, std::vector<std::string>{"0 searching"}) << "a refresh does not show what was read";
    EXPECT_FALSE(again->done);

    ASSERT_TRUE(heldAt(propertyCall, 2));
    takes(propertyCall, Duration::seconds(2));
    ASSERT_TRUE(runFor(io, [&] { return first.size() == 2 && joined.size() == 2; }));
    ASSERT_TRUE(heldAt(propertyCall, 3));
    takes(propertyCall, Duration::seconds(2));
    ASSERT_TRUE(runFor(io, [&] { return listing->done && again->done; }));

    // The last record's report may come before the end of the discovery or be taken up by it.
    for (auto* lines : {&first, &joined}) {
        std::erase(*lines, "0 1 2 searching");
        EXPECT_EQ(*lines, (std::vector<std::string>{"0 searching", "0 1 searching", "0 1 2 done"}));
    }
    EXPECT_EQ(idsOf(listing->get()), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(fake->calls(countCall).size(), 1u);

    // A call that hangs: the cameras read before it stay, and the last report ends the search.
    fake->clearCalls();
    std::vector<std::string> hung;
    auto stuck = begin(io, provider->listCameras(noting(hung)));
    ASSERT_TRUE(heldAt(countCall, 1));
    takes(countCall, Duration::zero());
    ASSERT_TRUE(heldAt(propertyCall, 1));
    takes(propertyCall, Duration::zero());
    ASSERT_TRUE(heldAt(propertyCall, 2));
    ASSERT_TRUE(runFor(io, [&] { return !hung.empty(); }));
    clock->advance(ZWOCameraProvider::callBound, [&] { pollUntilIdle(io); });
    ASSERT_TRUE(stuck->done);
    EXPECT_EQ(hung, (std::vector<std::string>{"0 searching", "0 notice done"}));
}

// A connect to an id the last listing did not hold (a camera plugged in since) asks the library.
TEST_F(ZWODiscoveryTest, AConnectToACameraNotListedAsksTheLibrary) {
    addCameras(1);
    provider = makeProvider();
    ASSERT_EQ(finish(io, provider->availableCameras())->get().size(), 1u);
    fake->addCamera(standardCamera(7));
    auto session = open("7");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(fake->calls(countCall).size(), 2u);
    // And one that is not there at all is still not found.
    auto missing = finish(io, provider->openCamera("9"));
    EXPECT_EQ(errorText(missing->error), description(CameraError::notFound()));
}

// A camera of the listing whose opening the library refuses: the listing may be out of date (the
// camera was unplugged, or plugged in again), so the library is searched afresh and, when the
// camera is still there, asked once more to open it.
TEST_F(ZWODiscoveryTest, AnOpeningRefusedForAListedCameraSearchesAfresh) {
    struct Case {
        std::string name;
        std::vector<std::int32_t> openResults;
        bool stillConnected;
        std::string error;
        std::size_t opens;
    };
    const std::vector<Case> cases{
        {"opened after the search", {2}, true, "no error", 2},
        {"gone since the listing", {5}, false, description(CameraError::notFound()), 1},
        {"refused again",
         {5, 5},
         true,
         "The camera could not be opened (ASIOpenCamera failed: camera removed). Unplug and reconnect it, then "
         "try again.",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = std::make_shared<FakeAsiSdk>();
        fake->addCamera(standardCamera(3));
        provider = makeProvider();
        ASSERT_EQ(finish(io, provider->availableCameras())->get().size(), 1u);
        fake->script("ASIOpenCamera", c.openResults);
        if (!c.stillConnected) fake->setReportedCount(0);

        auto opened = finish(io, provider->openCamera("3"));
        EXPECT_EQ(opened->errorText(), c.error);
        if (!opened->error) sessions.push_back(std::dynamic_pointer_cast<ZWOCameraSession>(opened->get()));
        EXPECT_EQ(fake->calls("ASIOpenCamera").size(), c.opens);
        EXPECT_EQ(fake->calls(countCall).size(), 2u);
        EXPECT_TRUE(fake->calls("ASICloseCamera").empty());
    }
}

// A call that does not return within its bound: the cameras read before it stay listed, with the
// notice in place of the rest; the discovery is not asked to start again while it hangs.
TEST_F(ZWODiscoveryTest, ACallThatHangsListsTheCamerasReadBeforeIt) {
    addCameras(3);
    provider = makeProvider();
    fake->stall(propertyCall);
    auto listing = begin(io, provider->availableCameras());
    ASSERT_TRUE(heldAt(propertyCall, 1));
    takes(propertyCall, Duration::milliseconds(300));
    ASSERT_TRUE(heldAt(propertyCall, 2));
    takes(propertyCall, Duration::milliseconds(300));
    ASSERT_TRUE(heldAt(propertyCall, 3));
    clock->advance(ZWOCameraProvider::callBound - Duration::milliseconds(1), [&] { pollUntilIdle(io); });
    EXPECT_FALSE(listing->done) << "given up before the call's bound";
    clock->advance(Duration::milliseconds(2), [&] { pollUntilIdle(io); });
    ASSERT_TRUE(listing->done);
    const auto listed = listing->get();
    EXPECT_EQ(idsOf(listed),
              (std::vector<std::string>{"0", "1", std::string("notice: ") + ZWOCameraProvider::notAnsweringText}));

    auto again = begin(io, provider->availableCameras());
    pollUntilIdle(io);
    ASSERT_TRUE(again->done);
    EXPECT_EQ(again->get(), listed);
    EXPECT_EQ(fake->calls(countCall).size(), 1u);
}

// At quit, waits for a discovery end at once with what was read so far, and no new one starts.
TEST_F(ZWODiscoveryTest, StoppingTheWaitsEndsThemAtOnce) {
    addCameras(2);
    provider = makeProvider();
    fake->stall(propertyCall);
    auto listing = begin(io, provider->availableCameras());
    auto opened = begin(io, provider->openCamera("1"));
    ASSERT_TRUE(heldAt(propertyCall, 1));
    takes(propertyCall, Duration::milliseconds(100));
    ASSERT_TRUE(heldAt(propertyCall, 2));

    provider->stopWaiting();
    pollUntilIdle(io);
    ASSERT_TRUE(listing->done);
    EXPECT_EQ(idsOf(listing->get()),
              (std::vector<std::string>{"0", std::string("notice: ") + ZWOCameraProvider::notAnsweringText}));
    ASSERT_TRUE(opened->done);
    EXPECT_EQ(opened->errorText(), description(CameraError::openFailed("the camera library does not answer")));

    fake->unstall(propertyCall);
    ASSERT_TRUE(fake->waitForStalled(0));
    auto later = begin(io, provider->availableCameras());
    pollUntilIdle(io);
    ASSERT_TRUE(later->done);
    EXPECT_EQ(idsOf(later->get()),
              (std::vector<std::string>{std::string("notice: ") + ZWOCameraProvider::notAnsweringText}));
    EXPECT_EQ(fake->calls(countCall).size(), 1u);
}

}  // namespace

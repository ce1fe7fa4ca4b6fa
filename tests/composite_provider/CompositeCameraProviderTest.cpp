/*
 * Tests CompositeCameraProvider, which offers three kinds of camera: any hardware cameras from a
 * provider it builds once through a factory, one simulated camera of the chosen scenario, and an
 * optional replay camera for a chosen recorded-session folder. The Composite fixture wires a
 * FakeHardware through that factory and drives every awaitable to completion on one io_context. It
 * can also write a one-frame FITS recording into a temporary folder. The tests cover listing
 * order, listings reported step by step through an observer while SlowHardware answers, routing of
 * openings by id, sessions that keep their scenario or folder after the choice changes, and
 * choices written from another thread.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Simulation/ReplayCameraSession.hpp"
#include "core/AsyncEvent.hpp"
#include "Simulation/SimulatedCameraProvider.hpp"
#include "Simulation/SimulatedCameraSession.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "session/CompositeCameraProvider.hpp"
#include "session_log/FITS.hpp"
#include "tests/Simulation/CameraTestSupport.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/support/ManualTimeSource.hpp"

namespace tessarune {
namespace {

using testing::errorOf;
using testing::Received;
using testing::record;
using testing::valueOf;

// The folder name of the recorded session most replay cases use; its camera is listed as "replay:"
// followed by this name.
const std::string recordedName = "2025-01-02T21-03-04Z_3fa9c1";
// The simulated camera's id as a string, so it compares directly with listed ids.
const std::string simulatedID(SimulatedCameraProvider::cameraID);

// Lets a case table hold "no error" for a successful opening next to the text of a failure.
std::string textOf(std::exception_ptr error) { return error ? errorText(error) : "no error"; }

// Reduces a listing to its ids, so the tests check which cameras appear and in what order without
// comparing whole descriptors.
std::vector<std::string> idsOf(const std::vector<CameraDescriptor>& cameras) {
    std::vector<std::string> out;
    for (const auto& c : cameras) out.push_back(c.id);
    return out;
}

// A small sky whose frame size tells the scenario apart.
SimulationScenario smallScenario(std::string name, std::int64_t width, std::int64_t height) {
    SimulationScenario s;
    s.name = std::move(name);
    s.width = width;
    s.height = height;
    s.radius = 8.0;
    s.mount.start = {static_cast<double>(width) / 2.0, static_cast<double>(height) / 2.0};
    s.mount.rates = MountModel::defaultRates();
    return s;
}

// An opened hardware camera: only its descriptor matters here.
class StubSession final : public CameraSession {
public:
    explicit StubSession(CameraDescriptor d) : descriptor_(std::move(d)) {}
    CameraDescriptor descriptor() const override { return descriptor_; }
    CameraLimits limits() const override { return {}; }
    asio::awaitable<void> apply(CameraSettings) override { co_return; }
    asio::awaitable<CameraSettings> currentSettings() override { co_return CameraSettings{}; }
    std::shared_ptr<FrameSource> makeFrameSource() override { return nullptr; }
    std::shared_ptr<GuideOutputProvider> guideOutput() override { return nullptr; }
    // Hands out the stream that close() finishes, so any reader of connection events sees them end
    // when the session closes.
    UnboundedStream<ConnectionEvent> connectionEvents() const override { return events_; }
    asio::awaitable<void> close() override {
        events_.finish();
        co_return;
    }
    bool supportsSettings() const override { return true; }

private:
    CameraDescriptor descriptor_;
    UnboundedStream<ConnectionEvent> events_;
};

// The hardware side: lists its cameras (or fails), opens them by id and refuses any other id.
struct FakeHardware final : CameraProvider {
    std::vector<CameraDescriptor> cameras;
    bool listingFails = false;
    int listings = 0;
    int stops = 0;                    // how often it was told to stop waiting
    std::vector<std::string> opened;  // every id it was asked to open

    // Counted rather than acted on, so a test can check that the composite passes the call on.
    void stopWaiting() override { ++stops; }

    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override {
        ++listings;
        // Throws before any camera is returned; the listing table shows the composite still offers
        // the simulated camera after this failure.
        if (listingFails) throw CameraError::openFailed("the camera library could not be loaded");
        co_return cameras;
    }
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string id) override {
        // Records the id before searching, so ids it then refuses also appear in the list of ids
        // it was asked to open.
        opened.push_back(id);
        for (const auto& c : cameras) {
            if (c.id == id) co_return std::make_shared<StubSession>(c);
        }
        throw CameraError::notFound();
    }
};

// Every field but the id is fixed, so two hardware cameras differ only by id.
CameraDescriptor hardwareCamera(std::string id) { return {std::move(id), "ZWO ASI120MM Mini", 1280, 960, 3.75, true, false}; }

// none gives the composite no factory and so no hardware provider; empty lists no camera; failing
// throws on listing; twoCameras lists "0" then "3".
enum class Hardware { none, empty, failing, twoCameras };

struct Composite {
    explicit Composite(Hardware kind = Hardware::empty) {
        if (kind != Hardware::none) {
            fake = std::make_shared<FakeHardware>();
            fake->listingFails = kind == Hardware::failing;
            if (kind == Hardware::twoCameras) fake->cameras = {hardwareCamera("0"), hardwareCamera("3")};
        }
        CompositeCameraProvider::HardwareFactory factory;
        if (fake) {
            // Captures this, counts its calls and notes whether it received the fixture's own
            // clock and configuration objects.
            factory = [this](std::shared_ptr<TimeSource> time, const GuidingConfiguration& configuration) {
                ++hardwareMade;
                madeWithClock = time == clock;
                madeWithConfiguration = configuration == this->configuration;
                return fake;
            };
        }
        // Both executors are the test's io_context, so every coroutine the provider starts runs
        // only while the test polls io.
        provider = std::make_unique<CompositeCameraProvider>(clock, configuration, std::move(factory),
                                                             io.get_executor(), io.get_executor());
    }
    // Stops the frame consumers first, then drains io, so no recording coroutine is still pending
    // when the provider and io are destroyed after this body.
    ~Composite() {
        consumers.request_stop();
        pollUntilIdle(io);
    }

    std::vector<CameraDescriptor> list() { return valueOf(io, provider->availableCameras()); }
    std::shared_ptr<CameraSession> open(std::string id) { return valueOf(io, provider->openCamera(std::move(id))); }
    std::exception_ptr openError(std::string id) {
        // On success the session is closed at once, so the returned error is null exactly when
        // opening and closing both worked.
        return errorOf(io, [](CompositeCameraProvider& p, std::string camera) -> asio::awaitable<void> {
            auto session = co_await p.openCamera(std::move(camera));
            co_await session->close();
        }(*provider, std::move(id)));
    }
    void close(const std::shared_ptr<CameraSession>& session) { EXPECT_FALSE(errorOf(io, session->close())); }

    // A recorded session holding one 8×6 frame.
    std::filesystem::path recordSession(const std::string& folderName = recordedName) {
        // 8×6 makes 48 samples, each set to 90.
        PixelBuffer::Eight samples(48, 90);
        auto frame = *Frame::make(1, Timestamp{MonotonicTime{5.0}, Date{1'700'000'005.0}}, Duration::milliseconds(20),
                                  0, 8, 6, PixelBuffer::eight(std::move(samples)), FrameOrigin::hardware("ASI120MM"),
                                  1, std::nullopt);
        auto bytes = FITS::encode(frame, "ASI120MM");
        // The frame is written as frames/000001.fits inside a folder of the temporary recordings
        // directory, which is the folder a replay choice points at.
        const auto session = recordings / folderName;
        writeText(session / "frames" / "000001.fits",
                  std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return session;
    }

    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    GuidingConfiguration configuration = [] {
        GuidingConfiguration c;
        c.gain = 0.55;  // differs from the default, so the factory's copy can be told apart
        return c;
    }();
    // Stays null for Hardware::none, which is how the tests tell that no hardware provider exists.
    std::shared_ptr<FakeHardware> fake;
    int hardwareMade = 0;
    bool madeWithClock = false;
    bool madeWithConfiguration = false;
    std::unique_ptr<CompositeCameraProvider> provider;
    TempFolder recordings;
    // Its token goes to every record() call; the destructor requests stop through it.
    std::stop_source consumers;
};

// ---- Listing

TEST(CompositeCameraProvider, ListsHardwareThenSimulatedThenTheChosenReplay) {
    const std::string replayID = "replay:" + recordedName;
    struct Case {
        std::string name;
        Hardware hardware;
        bool replayChosen;
        std::vector<std::string> ids;
    };
    // Hardware ids come first in their provider's order, then the simulated camera, then the
    // replay last; a failing hardware listing just contributes no ids and fails nothing.
    const std::vector<Case> cases{
        {"no hardware library", Hardware::none, false, {simulatedID}},
        {"no hardware camera", Hardware::empty, false, {simulatedID}},
        {"hardware listing fails", Hardware::failing, false, {simulatedID}},
        {"two hardware cameras", Hardware::twoCameras, false, {"0", "3", simulatedID}},
        {"no hardware, replay chosen", Hardware::none, true, {simulatedID, replayID}},
        {"hardware listing fails, replay chosen", Hardware::failing, true, {simulatedID, replayID}},
        {"two hardware cameras, replay chosen", Hardware::twoCameras, true, {"0", "3", simulatedID, replayID}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Composite composite(c.hardware);
        // The folder is chosen without being recorded, since listing does not read it.
        if (c.replayChosen) composite.provider->chooseReplaySession(composite.recordings / recordedName);
        auto listed = composite.list();
        EXPECT_EQ(idsOf(listed), c.ids);
        if (composite.fake) {
            // Each listing asks the hardware provider exactly once.
            EXPECT_EQ(composite.fake->listings, 1);
        }
    }
}

TEST(CompositeCameraProvider, WithoutHardwareListsExactlyTheSimulatedCameraOfConstantDrift) {
    Composite composite(Hardware::none);
    // A new composite uses the constant-drift scenario and has no replay chosen.
    EXPECT_EQ(composite.provider->scenario(), SimulationScenario::constantDrift());
    EXPECT_EQ(composite.provider->replaySession(), std::nullopt);
    EXPECT_EQ(composite.list(), std::vector<CameraDescriptor>{
                                    SimulatedCameraSession::cameraDescriptor(SimulationScenario::constantDrift())});
    // Two listings in a row each make their own simulated provider and list the same camera.
    EXPECT_EQ(composite.list(), composite.list());
}

TEST(CompositeCameraProvider, TheReplayCameraFollowsTheLatestChoice) {
    Composite composite;
    composite.provider->chooseReplaySession(std::filesystem::path("/data/Sessions/night one"));
    // The replay descriptor comes from the folder's last path component: "night one" yields id
    // "replay:night one" and model "Replay night one", with the other fields fixed.
    EXPECT_EQ(composite.list().back(),
              (CameraDescriptor{"replay:night one", "Replay night one", 0, 0, 4.0, true, true}));
    // Choosing a folder does not read it: one that does not exist is still offered.
    composite.provider->chooseReplaySession(composite.recordings / "missing");
    EXPECT_EQ(idsOf(composite.list()), (std::vector<std::string>{simulatedID, "replay:missing"}));
    EXPECT_EQ(composite.provider->replaySession(), composite.recordings / "missing");
    // Choosing nullopt removes the replay camera from the next listing.
    composite.provider->chooseReplaySession(std::nullopt);
    EXPECT_EQ(idsOf(composite.list()), std::vector<std::string>{simulatedID});
    EXPECT_EQ(composite.provider->replaySession(), std::nullopt);
}

// A recorded session folder whose name holds control characters, a line break or bytes that are
// not UTF-8: the replay camera is listed and opened under the name made fit to show, and its
// frames carry that name too.
TEST(CompositeCameraProvider, AReplayFolderNameIsShownClean) {
    Composite composite;
    const std::string raw = "night\none\x1b\xC2\x85\xE2\x80\xA8\xFF";
    // The expected display form of the raw name; that same form ends the id, the model and the
    // frame origin below.
    const std::string shown = "night one   \xEF\xBF\xBD";
    composite.provider->chooseReplaySession(composite.recordSession(raw));
    EXPECT_EQ(composite.list().back(),
              (CameraDescriptor{"replay:" + shown, "Replay " + shown, 0, 0, 4.0, true, true}));

    // The camera is opened by its shown id, not by the raw folder name.
    auto replay = composite.open("replay:" + shown);
    EXPECT_EQ(replay->descriptor().model, "Replay " + shown);
    auto frames = valueOf(composite.io, replay->makeFrameSource()->start());
    auto got = record<Frame>(composite.io, frames, composite.clock, composite.consumers.get_token());
    // Advancing the manual clock by one second lets the source deliver at least one frame.
    advanceAndRun(composite.io, *composite.clock, Duration::fromSeconds(1.0));
    // If nothing arrived, got->ending is printed to say why.
    ASSERT_FALSE(got->values.empty()) << got->ending;
    EXPECT_EQ(got->values.front().origin(), FrameOrigin::replay(shown));
    composite.close(replay);
}

TEST(CompositeCameraProvider, TheHardwareProviderIsMadeOnceFromTheLaunchValues) {
    Composite composite(Hardware::twoCameras);
    composite.list();
    composite.list();
    // Two listings still mean a single factory call, so the hardware provider is reused.
    EXPECT_EQ(composite.hardwareMade, 1);
    EXPECT_TRUE(composite.madeWithClock);
    EXPECT_TRUE(composite.madeWithConfiguration);
    // hardware() exposes the provider the factory made.
    EXPECT_EQ(composite.provider->hardware(), composite.fake);
    EXPECT_EQ(composite.fake->listings, 2);
    // At quit the hardware provider is told to stop waiting for its hardware.
    composite.provider->stopWaiting();
    EXPECT_EQ(composite.fake->stops, 1);
}

// ---- Listing as it goes

// A hardware provider whose cameras answer one by one, when the test lets them: it reports each
// answer while it searches, like the ZWO provider over a slow library. A listing that is never let
// go hangs.
struct SlowHardware final : CameraProvider {
    std::vector<CameraDescriptor> cameras;  // answered in this order
    bool failsAtTheEnd = false;
    std::vector<AsyncEvent> answers;  // one per camera, then one for the end of the listing

    // One event per camera plus one for the end, matching the order in which answer() releases
    // them.
    explicit SlowHardware(std::vector<CameraDescriptor> c) : cameras(std::move(c)), answers(cameras.size() + 1) {}

    // Lets the next camera answer (or, after the last, the listing end).
    void answer() {
        // Sets the first unset event, so calls release the cameras in order and then the end; once
        // all are set, a further call does nothing.
        for (AsyncEvent& event : answers) {
            if (!event.isSet()) {
                event.set();
                return;
            }
        }
    }

    // A plain listing is a listing with no observer.
    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override { return listCameras({}); }
    asio::awaitable<std::vector<CameraDescriptor>> listCameras(ListingObserver observer) override {
        std::vector<CameraDescriptor> found;
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            co_await answers[i].wait();
            found.push_back(cameras[i]);
            // Each report carries every camera found so far and is marked as still searching.
            if (observer) observer(CameraListing{found, true});
        }
        co_await answers.back().wait();
        // The failure comes after every camera was reported; the table shows that the composite's
        // final report then drops the hardware cameras.
        if (failsAtTheEnd) throw CameraError::openFailed("the camera library failed");
        if (observer) observer(CameraListing{found, false});
        co_return found;
    }
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string) override { throw CameraError::notFound(); }
};

// What a listing reported, one line per report: the ids, then "searching" or "done".
struct Reports {
    std::vector<std::string> lines;
    CameraProvider::ListingObserver observer() {
        return [this](const CameraListing& listing) {
            std::string line;
            for (const auto& camera : listing.cameras) line += camera.id + " ";
            // Each id is followed by a space and the line ends with the state, e.g. "0 3 ...
            // done".
            lines.push_back(line + (listing.searching ? "searching" : "done"));
        };
    }
};

// The simulated and the chosen replay camera are offered at once, whatever the hardware does; the
// hardware cameras join as they answer, and the last report ends the search with the whole list.
// Without hardware nothing is searched for: one report, the last.
TEST(CompositeCameraProvider, AListingReportsTheSimulationAtOnceAndHardwareCamerasAsTheyAnswer) {
    const std::string replay = "replay:" + recordedName;
    // The simulated and replay ids, each followed by a space, as they follow any hardware ids in a
    // report.
    const std::string offline = simulatedID + " " + replay + " ";
    struct Case {
        std::string name;
        int answers;  // how many of the hardware's answers the test lets through (3: all; -1: no hardware)
        bool failsAtTheEnd;
        std::vector<std::string> reports;
    };
    const std::vector<Case> cases{
        {"no hardware", -1, false, {offline + "done"}},
        {"hangs before its first camera", 0, false, {offline + "searching"}},
        {"hangs after its first camera", 1, false, {offline + "searching", "0 " + offline + "searching"}},
        {"answers every camera",
         3,
         false,
         {offline + "searching", "0 " + offline + "searching", "0 3 " + offline + "searching",
          "0 3 " + offline + "done"}},
        {"fails after its cameras",
         3,
         true,
         {offline + "searching", "0 " + offline + "searching", "0 3 " + offline + "searching", offline + "done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto clock = std::make_shared<ManualTimeSource>();
        auto slow =
            std::make_shared<SlowHardware>(std::vector<CameraDescriptor>{hardwareCamera("0"), hardwareCamera("3")});
        slow->failsAtTheEnd = c.failsAtTheEnd;
        CompositeCameraProvider::HardwareFactory factory;
        // For -1 the factory stays empty, so the composite has no hardware to search.
        if (c.answers >= 0) {
            factory = [slow](std::shared_ptr<TimeSource>, const GuidingConfiguration&) { return slow; };
        }
        CompositeCameraProvider provider(clock, GuidingConfiguration{}, std::move(factory), io.get_executor(),
                                         io.get_executor());
        provider.chooseReplaySession(std::filesystem::path("/data/Sessions") / recordedName);

        Reports reports;
        // Starts the listing and keeps its outcome, so the test can check later whether it
        // finished and read its list.
        auto listing = testing::captureOperation(io, provider.listCameras(reports.observer()));
        // The first poll runs until the hardware waits for its first answer; by then the offline
        // cameras must already be reported.
        pollUntilIdle(io);
        ASSERT_FALSE(reports.lines.empty()) << "nothing offered while the hardware is asked";
        EXPECT_EQ(reports.lines.front(), c.reports.front());
        for (int i = 0; i < c.answers; ++i) {
            slow->answer();
            pollUntilIdle(io);
        }
        EXPECT_EQ(reports.lines, c.reports);
        // The listing finishes only when the hardware released everything or when there is no
        // hardware at all.
        EXPECT_EQ(listing->done, c.answers == 3 || c.answers < 0);
        if (listing->done) {
            // The list returned is the last one reported.
            std::string last;
            for (const auto& camera : listing->get()) last += camera.id + " ";
            EXPECT_EQ(last + "done", reports.lines.back());
        }
        // A listing that still waits is let go, so that nothing waits when the test ends.
        for (int i = c.answers; i < 3; ++i) slow->answer();
        pollUntilIdle(io);
    }
}

// ---- Opening

TEST(CompositeCameraProvider, RoutesAnOpeningByTheCameraId) {
    const std::string replayID = "replay:" + recordedName;
    const std::string notFound = description(CameraError::notFound());
    struct Case {
        std::string name;
        Hardware hardware;
        bool replayChosen;
        std::string id;
        std::string error;                    // "no error" when the camera opens
        std::vector<std::string> hardwareAsked;  // the ids the hardware provider was asked to open
    };
    // Routing as the table fixes it: the simulated id and the chosen replay's id never reach the
    // hardware. A "replay:" id goes to the hardware only when no replay is chosen. Any other id
    // goes to the hardware, and without hardware it fails as not found.
    const std::vector<Case> cases{
        {"simulated", Hardware::twoCameras, false, simulatedID, "no error", {}},
        {"simulated without hardware", Hardware::none, false, simulatedID, "no error", {}},
        {"chosen replay", Hardware::twoCameras, true, replayID, "no error", {}},
        {"replay with none chosen", Hardware::twoCameras, false, replayID, notFound, {replayID}},
        {"replay with none chosen, no hardware", Hardware::none, false, replayID, notFound, {}},
        {"another replay than the chosen one", Hardware::twoCameras, true, "replay:other", notFound, {}},
        {"hardware camera", Hardware::twoCameras, true, "3", "no error", {"3"}},
        {"unknown id", Hardware::twoCameras, false, "7", notFound, {"7"}},
        {"unknown id, no hardware", Hardware::none, false, "7", notFound, {}},
        {"near the simulated id", Hardware::empty, false, "simulated-asi220mm", notFound, {"simulated-asi220mm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Composite composite(c.hardware);
        // Here the folder is really written, so opening the replay reads an existing recording.
        if (c.replayChosen) composite.provider->chooseReplaySession(composite.recordSession());
        EXPECT_EQ(textOf(composite.openError(c.id)), c.error);
        if (composite.fake) {
            // Checked only when a hardware provider exists.
            EXPECT_EQ(composite.fake->opened, c.hardwareAsked);
        }
    }
}

TEST(CompositeCameraProvider, OpensTheSessionOfTheOwningProvider) {
    Composite composite(Hardware::twoCameras);
    composite.provider->chooseReplaySession(composite.recordSession());

    auto simulated = composite.open(simulatedID);
    // The cast checks that each id was opened by its owning provider's session type.
    ASSERT_NE(std::dynamic_pointer_cast<SimulatedCameraSession>(simulated), nullptr);
    EXPECT_EQ(simulated->descriptor(), SimulatedCameraSession::cameraDescriptor(SimulationScenario::constantDrift()));

    auto replay = composite.open("replay:" + recordedName);
    ASSERT_NE(std::dynamic_pointer_cast<ReplayCameraSession>(replay), nullptr);
    EXPECT_EQ(replay->descriptor().id, "replay:" + recordedName);

    auto hardware = composite.open("0");
    EXPECT_EQ(hardware->descriptor(), hardwareCamera("0"));

    for (const auto& session : {simulated, replay, hardware}) composite.close(session);
}

TEST(CompositeCameraProvider, AScenarioChangeLeavesAnOpenSimulationAlone) {
    Composite composite;
    const auto first = smallScenario("First sky", 40, 30);
    const auto second = smallScenario("Second sky", 56, 42);
    // The first scenario is chosen before opening, the second after.
    composite.provider->chooseScenario(first);
    auto open = composite.open(simulatedID);

    composite.provider->chooseScenario(second);
    EXPECT_EQ(open->descriptor(), SimulatedCameraSession::cameraDescriptor(first));
    // The open camera still renders the first scenario's frames.
    auto frames = valueOf(composite.io, open->makeFrameSource()->start());
    auto got = record<Frame>(composite.io, frames, composite.clock, composite.consumers.get_token());
    advanceAndRun(composite.io, *composite.clock, Duration::fromSeconds(1.0));
    ASSERT_FALSE(got->values.empty()) << got->ending;
    // 40×30 is the first sky's size, so the open session kept the scenario it was opened with.
    EXPECT_EQ(got->values.front().width(), 40);
    EXPECT_EQ(got->values.front().height(), 30);

    // The next listing and opening use the new scenario.
    EXPECT_EQ(composite.list(), std::vector<CameraDescriptor>{SimulatedCameraSession::cameraDescriptor(second)});
    auto next = composite.open(simulatedID);
    EXPECT_EQ(next->descriptor(), SimulatedCameraSession::cameraDescriptor(second));
    composite.close(open);
    composite.close(next);
}

TEST(CompositeCameraProvider, AnOpenReplayKeepsItsSessionWhenTheChoiceChanges) {
    Composite composite;
    composite.provider->chooseReplaySession(composite.recordSession());
    auto replay = composite.open("replay:" + recordedName);
    // Clearing the choice leaves the already open session as it was.
    composite.provider->chooseReplaySession(std::nullopt);
    EXPECT_EQ(replay->descriptor().id, "replay:" + recordedName);
    // A new opening of the same replay id now fails as not found.
    EXPECT_EQ(textOf(composite.openError("replay:" + recordedName)), description(CameraError::notFound()));
    composite.close(replay);
}

// ---- Threads

// The main thread writes the choices while the session thread lists and opens; every listing
// sees one whole state, and (under ThreadSanitizer) no access goes unguarded.
TEST(CompositeCameraProvider, ChoicesWrittenOnAnotherThreadMeetWholeListings) {
    Composite composite(Hardware::none);
    const auto first = smallScenario("First sky", 40, 30);
    const auto second = smallScenario("Second sky", 56, 42);
    const auto folder = composite.recordings / recordedName;
    composite.provider->chooseScenario(first);
    std::atomic<bool> stop{false};
    // Changes the scenario on every pass and clears the replay on every third, so listings meet
    // many mixes of the two choices.
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            composite.provider->chooseScenario(i % 2 == 0 ? second : first);
            composite.provider->chooseReplaySession(i % 3 == 0 ? std::optional<std::filesystem::path>()
                                                                : std::optional<std::filesystem::path>(folder));
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto listed = composite.list();
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed.front().id, simulatedID);
        // The simulated camera's sensor width equals its scenario's width, so every listing must
        // show one whole sky.
        EXPECT_TRUE(listed.front().sensorWidth == 40 || listed.front().sensorWidth == 56);
        // With no hardware, a listing holds at most the simulated and the replay camera.
        EXPECT_LE(listed.size(), 2u);
        if (listed.size() == 2) {
            EXPECT_EQ(listed.back().id, "replay:" + recordedName);
        }
        (void)composite.provider->scenario();
        (void)composite.provider->replaySession();
    }
    // The writer is stopped and joined before the fixture is destroyed, since it uses the
    // fixture's provider.
    stop = true;
    writer.join();
}

}  // namespace
}  // namespace tessarune

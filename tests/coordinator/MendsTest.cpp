// The camera's lifetime under overlapping opens and closes and under closes that hang, the live
// maximum pulse, and the snapshot's own reading of the time.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "CoordinatorRig.hpp"

namespace tessarune::testing {
namespace {

Duration outputLimit(CoordinatorRig& rig) { return rig.run(rig.camera->output->maxPulseDuration()); }

TEST(CoordinatorCameraLifetime, OpenWaitsForACloseInProgressAndKeepsTheNewCamera) {
    CoordinatorRig rig;
    rig.reachDetecting();
    rig.camera->closeGate.closed = true;
    auto disconnected = rig.begin(rig.coordinator->send(UserIntent::disconnect()));
    ASSERT_EQ(rig.camera->closeGate.waiting(), 1u);
    auto connected = rig.begin(rig.coordinator->send(UserIntent::connect("sim")));
    EXPECT_EQ(rig.provider->opens.size(), 1u) << "the open waits until the close has ended";

    rig.camera->closeGate.closed = false;
    rig.camera->closeGate.release();
    rig.poll();
    ASSERT_TRUE(disconnected->has_value());
    ASSERT_TRUE(connected->has_value());
    EXPECT_EQ(rig.provider->opens.size(), 2u);
    EXPECT_EQ(rig.camera->closes, 1);
    EXPECT_EQ(rig.state(), AppState::connected());

    // The close did not take the new camera with it: frames start on it.
    const int starts = rig.camera->source->starts;
    EXPECT_EQ(rig.send(UserIntent::startPreview()), AppState::previewing());
    EXPECT_EQ(rig.camera->source->starts, starts + 1);
    rig.shutdown();
    EXPECT_EQ(rig.camera->closes, 2);
}

TEST(CoordinatorCameraLifetime, OpenEndingAfterShutdownIsReleasedAndClosedAtOnce) {
    CoordinatorRig rig;
    rig.start();
    rig.provider->openGate.closed = true;
    auto connecting = rig.begin(rig.coordinator->send(UserIntent::connect("sim")));
    rig.shutdown();
    (void)rig.latest();
    const auto linesBefore = rig.logLines().size();
    const std::size_t mark = rig.journal->size();

    rig.provider->openGate.release();
    rig.poll();
    ASSERT_TRUE(connecting->has_value());
    EXPECT_EQ(rig.camera->closes, 1);
    std::vector<std::string> after(rig.journal->begin() + static_cast<long>(mark), rig.journal->end());
    ASSERT_GE(after.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 5),
              (std::vector<std::string>{"release N", "release S", "release E", "release W", "close sim"}));
    EXPECT_EQ(rig.logLines().size(), linesBefore) << "nothing stepped or logged";
    EXPECT_FALSE(rig.latest().has_value());
}

// The scripted camera's guide output with every release of all lines held at a gate.
class HeldReleaseOutput final : public GuideOutputProvider {
public:
    explicit HeldReleaseOutput(std::shared_ptr<GuideOutputProvider> inner) : inner_(std::move(inner)) {}
    asio::awaitable<bool> isConnected() override { return inner_->isConnected(); }
    asio::awaitable<Duration> maxPulseDuration() override { return inner_->maxPulseDuration(); }
    asio::awaitable<std::optional<GuideOutputError>> setMaxPulse(Duration limit) override {
        return inner_->setMaxPulse(limit);
    }
    asio::awaitable<PulseOutcome> pulse(GuidePulse pulse, std::stop_token cancel) override {
        return inner_->pulse(std::move(pulse), std::move(cancel));
    }
    asio::awaitable<ReleaseReport> releaseAll() override {
        co_await gate.pass();
        co_return co_await inner_->releaseAll();
    }
    std::set<GuideDirection> unreleasedLines() const override { return inner_->unreleasedLines(); }

    Gate gate;

private:
    std::shared_ptr<GuideOutputProvider> inner_;
};

const std::string notClosedText =
    "The camera did not finish closing within 2 s. It is left to close on its own; if it cannot be connected again, "
    "unplug and reconnect it.";
const std::string stillClosingText =
    "The camera could not be opened (the previous camera has not finished closing). Unplug and reconnect it, then "
    "try again.";
const std::string releaseFailedText =
    "Release of one or more ST-4 lines failed. Disconnect the ST-4 cable if the mount keeps moving.";

// A camera whose disconnection never ends, by its release of the lines, the stop of its frames or
// its own close: held at a gate until the test lets go of it.
struct HungClose {
    const char* name;
    std::function<Gate*(CoordinatorRig&)> hang;  // gives the gate that holds the disconnection
    int boundsUntilDisconnected;  // the disconnection's release is given up on first, then its close
    std::vector<std::string> told;  // what the user reads once both are answered, in order
    std::vector<std::string> logged;  // the codes of the warnings and errors logged meanwhile
};

const std::vector<HungClose>& hungCloses() {
    static const std::vector<HungClose> cases{
        {"the release of the lines never returns",
         [](CoordinatorRig& rig) {
             auto output = std::make_shared<HeldReleaseOutput>(rig.camera->output);
             rig.camera->output = output;
             return &output->gate;
         },
         2, {releaseFailedText, stillClosingText, notClosedText}, {"connectFailed", "cameraNotClosed"}},
        {"the camera's close never returns", [](CoordinatorRig& rig) { return &rig.camera->closeGate; }, 1,
         {notClosedText, stillClosingText}, {"cameraNotClosed", "connectFailed"}},
        // A driver that runs its calls one at a time: the stop of the frames waits behind a call
        // that hangs, and the release and the close would wait behind the stop.
        {"the stop of the frames never returns", [](CoordinatorRig& rig) { return &rig.camera->source->stopGate; },
         1, {stillClosingText, notClosedText}, {"connectFailed", "cameraNotClosed"}},
    };
    return cases;
}

std::vector<std::string> textsSince(const SessionSnapshot& snapshot, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = count; i < snapshot.messages.size(); ++i) out.push_back(snapshot.messages[i].text);
    return out;
}

std::vector<std::string> loggedCodes(const CoordinatorRig& rig) {
    std::vector<std::string> codes;
    for (const auto& line : rig.logLines()) {
        if (line["type"] == "warning" || line["type"] == "error") codes.push_back(line["code"]);
    }
    return codes;
}

// Each wait of a disconnection is bounded; a connection sent right after it is answered within one
// bound, and while the old camera's close still hangs a connection to it fails at once. Once that
// close ends after all, it ends cleanly and the camera connects again.
TEST(CoordinatorCameraLifetime, AConnectionAfterADisconnectionThatHangsIsAnsweredWithinTheBound) {
    const double bound = SessionCoordinator::releaseAndCloseBound.secondsValue();
    for (const HungClose& c : hungCloses()) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig;
        Gate* gate = c.hang(rig);
        rig.reachDetecting();
        const std::size_t messagesBefore = rig.snapshotNow().messages.size();
        gate->closed = true;

        auto disconnected = rig.begin(rig.coordinator->send(UserIntent::disconnect()));
        auto connected = rig.begin(rig.coordinator->send(UserIntent::connect("sim")));
        ASSERT_EQ(gate->waiting(), 1u);
        rig.advance(bound - 0.25);
        EXPECT_FALSE(connected->has_value()) << "the connection waits for the old camera, within the bound";
        rig.advance(0.25);
        ASSERT_TRUE(connected->has_value()) << "the connection is answered by the bound";
        EXPECT_EQ(**connected, AppState::disconnected());
        const auto toldByThen = textsSince(rig.snapshotNow(), messagesBefore);
        EXPECT_NE(std::find(toldByThen.begin(), toldByThen.end(), stillClosingText), toldByThen.end());
        EXPECT_EQ(rig.provider->opens.size(), 1u) << "the camera that is still closing is not opened again";

        rig.advance(bound * (c.boundsUntilDisconnected - 1));
        ASSERT_TRUE(disconnected->has_value()) << "each wait of the disconnection is bounded";
        EXPECT_EQ(**disconnected, AppState::disconnected());
        EXPECT_EQ(textsSince(rig.snapshotNow(), messagesBefore), c.told);

        // While the close still hangs, a new try fails at once.
        const MonotonicTime triedAt = rig.clock->now();
        EXPECT_EQ(rig.send(UserIntent::connect("sim")), AppState::disconnected());
        EXPECT_EQ(rig.clock->now(), triedAt);
        EXPECT_EQ(rig.snapshotNow().messages.back().text, stillClosingText);
        EXPECT_EQ(rig.provider->opens.size(), 1u);

        // The close ends after all: it ends cleanly, once, and the camera connects again.
        gate->closed = false;
        gate->release();
        rig.poll();
        EXPECT_EQ(rig.camera->closes, 1);
        EXPECT_EQ(rig.journalOf({"closed sim"}), std::vector<std::string>{"closed sim"});
        EXPECT_EQ(rig.send(UserIntent::connect("sim")), AppState::connected());

        rig.shutdown();
        std::vector<std::string> logged = c.logged;
        logged.push_back("connectFailed");  // the try while the close still hung
        EXPECT_EQ(loggedCodes(rig), logged);
        EXPECT_EQ(rig.logTypes().back(), "sessionEnded");
        EXPECT_EQ(rig.clock->sleeperCount(), 0u) << "every task has ended";
    }
}

// Another camera connects while the first one's close still hangs, and the quit does not wait for
// that close; should it end after the quit, it still ends cleanly.
TEST(CoordinatorCameraLifetime, AnotherCameraConnectsWhileACloseHangsAndTheQuitStaysBounded) {
    const double bound = SessionCoordinator::releaseAndCloseBound.secondsValue();
    for (const HungClose& c : hungCloses()) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig;
        Gate* gate = c.hang(rig);
        ScriptedCameraSession::Options otherOptions;
        otherOptions.descriptor = testCamera("sim2");
        auto other =
            std::make_shared<ScriptedCameraSession>(rig.io.get_executor(), rig.clock, otherOptions, rig.journal);
        rig.provider->add(other);
        rig.reachDetecting();
        gate->closed = true;

        auto disconnected = rig.begin(rig.coordinator->send(UserIntent::disconnect()));
        rig.advance(bound * c.boundsUntilDisconnected);
        ASSERT_TRUE(disconnected->has_value());
        EXPECT_EQ(rig.send(UserIntent::connect("sim2")), AppState::connected());
        EXPECT_EQ(rig.snapshotNow().camera->id, "sim2");

        const MonotonicTime quitAt = rig.clock->now();
        auto quit = rig.begin(rig.coordinator->shutdown(quitAt + Duration::seconds(2)));
        ASSERT_TRUE(quit->has_value()) << "the quit does not wait for the hung close";
        EXPECT_EQ(rig.clock->now(), quitAt);
        EXPECT_EQ(other->closes, 1);
        EXPECT_EQ(rig.logTypes().back(), "sessionEnded");

        gate->closed = false;
        gate->release();
        rig.poll();
        EXPECT_EQ(rig.camera->closes, 1);
        EXPECT_EQ(rig.journalOf({"closed sim"}), (std::vector<std::string>{"closed sim2", "closed sim"}));
        EXPECT_EQ(rig.clock->sleeperCount(), 0u) << "every task has ended";
    }
}

// A connection asked for while another open is in flight is answered once that open has been:
// refused by the engine when the first camera connected, carried out when the first failed.
TEST(CoordinatorCameraLifetime, AConnectionWhileAnOpenIsInFlightIsAnsweredAfterIt) {
    struct Case {
        const char* name;
        std::string first;  // "missing": no camera has that id
        std::vector<std::string> opens;
        AppState second;
        std::string told;                 // the last message
        std::vector<std::string> logged;  // the codes of the warnings and errors
    };
    const std::vector<Case> cases{
        {"the first connects", "sim", {"sim"}, AppState::connected(), "Connect: a camera is already connected.",
         {"intentRejected"}},
        {"the first fails", "missing", {"missing", "sim"}, AppState::connected(),
         "Connected to Test camera (simulation).", {"connectFailed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig;
        rig.start();
        rig.provider->openGate.closed = true;
        auto first = rig.begin(rig.coordinator->send(UserIntent::connect(c.first)));
        auto second = rig.begin(rig.coordinator->send(UserIntent::connect("sim")));
        EXPECT_FALSE(second->has_value()) << "answered before the open in flight";
        EXPECT_EQ(rig.provider->opens.size(), 1u);

        rig.provider->openGate.closed = false;
        rig.provider->openGate.release();
        rig.poll();
        ASSERT_TRUE(first->has_value());
        ASSERT_TRUE(second->has_value());
        EXPECT_EQ(**second, c.second);
        EXPECT_EQ(rig.provider->opens, c.opens);
        EXPECT_EQ(rig.snapshotNow().messages.back().text, c.told);
        rig.shutdown();
        EXPECT_EQ(loggedCodes(rig), c.logged);
    }
}

// A connection waiting for an open in flight holds up neither STOP nor the quit, and opens nothing
// once the quit has begun.
TEST(CoordinatorCameraLifetime, AConnectionWaitingForAnOpenHoldsUpNeitherStopNorTheQuit) {
    CoordinatorRig rig;
    rig.start();
    rig.provider->openGate.closed = true;
    auto first = rig.begin(rig.coordinator->send(UserIntent::connect("sim")));
    auto second = rig.begin(rig.coordinator->send(UserIntent::connect("sim")));
    ASSERT_FALSE(second->has_value());

    const MonotonicTime stoppedAt = rig.clock->now();
    EXPECT_EQ(rig.send(UserIntent::stopGuiding()), AppState::disconnected()) << "STOP is handled at once";
    auto quit = rig.begin(rig.coordinator->shutdown(stoppedAt + quitBudget));
    ASSERT_TRUE(quit->has_value()) << "the quit waits for neither the open nor the connection waiting for it";
    EXPECT_EQ(rig.clock->now(), stoppedAt);
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ(rig.logTypes().back(), "sessionEnded");

    rig.provider->openGate.closed = false;
    rig.provider->openGate.release();
    rig.poll();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(rig.provider->opens.size(), 1u) << "nothing is opened after the quit began";
    EXPECT_EQ(rig.camera->closes, 1) << "the open that ended after the quit is closed";
}

TEST(CoordinatorLiveMaximumPulse, SavedLimitReachesTheOpenGuideOutput) {
    CoordinatorRig rig;
    rig.reachDetecting();
    ASSERT_EQ(outputLimit(rig), Duration::milliseconds(1500));

    // Idle output: the new limit is in force at once, raised or lowered.
    for (Duration limit : {Duration::seconds(3), Duration::seconds(1)}) {
        GuidingConfiguration c = rig.snapshotNow().configuration;
        c.maxPulseDuration = limit;
        c.calibrationPulse = Duration::milliseconds(500);
        rig.send(UserIntent::updateConfiguration(c));
        EXPECT_EQ(outputLimit(rig), limit);
    }

    // A pulse runs: the output refuses the change as busy; it goes in before the next pulse.
    rig.send(UserIntent::manualPulse(GuideDirection::north));
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight);
    GuidingConfiguration c = rig.snapshotNow().configuration;
    c.maxPulseDuration = Duration::seconds(2);
    rig.send(UserIntent::updateConfiguration(c));
    EXPECT_EQ(outputLimit(rig), Duration::seconds(1));
    rig.advance(0.5);
    ASSERT_FALSE(rig.snapshotNow().pulseInFlight);
    rig.advance(2.0);
    rig.send(UserIntent::manualPulse(GuideDirection::south));
    EXPECT_EQ(outputLimit(rig), Duration::seconds(2));
    rig.shutdown();
}

// The settings message follows the file: "saved" once written; a folder in the file's place keeps
// the settings for this session, says why, and leaves the folder as it was.
TEST(CoordinatorSettingsSave, TheMessageFollowsWhatHappenedToTheFile) {
    TempFolder storage;
    const ConfigurationStore store{StorageLocations(storage.path())};
    CoordinatorRig rig(CoordinatorRig::Options{.store = store});
    rig.start();
    GuidingConfiguration softer = rig.snapshotNow().configuration;
    softer.gain = 0.4;
    rig.send(UserIntent::updateConfiguration(softer));
    EXPECT_EQ(rig.snapshotNow().messages.back().text,
              "Settings saved. Guiding settings apply the next time guiding starts.");
    EXPECT_EQ(store.load().configuration.gain, 0.4);

    std::filesystem::remove(store.locations.configFile());
    std::filesystem::create_directory(store.locations.configFile());
    softer.gain = 0.3;
    rig.send(UserIntent::updateConfiguration(softer));
    const SessionSnapshot after = rig.snapshotNow();
    EXPECT_EQ(after.messages.back().level, UserMessage::Level::warning);
    EXPECT_EQ(after.messages.back().text,
              "Settings could not be saved (config.json in the storage folder is a folder). They apply until "
              "Tessarune quits; the next launch uses the default settings.")
        << "a folder in the file's place is no settings the next launch could read";
    EXPECT_EQ(after.configuration.gain, 0.3) << "kept for this session";
    EXPECT_TRUE(std::filesystem::is_directory(store.locations.configFile()));
    EXPECT_TRUE(std::filesystem::is_empty(store.locations.configFile()));
    rig.shutdown();
}

TEST(CoordinatorSnapshot, TimeDependentFieldsUseTheSnapshotsOwnReading) {
    CoordinatorRig rig;
    rig.reachGuiding();
    const SessionSnapshot before = rig.snapshotNow();
    ASSERT_TRUE(before.calibration.age.has_value());
    const MonotonicTime createdAt = rig.clock->now() + (Duration::zero() - *before.calibration.age);

    // The step reads the time when it begins; its snapshot is built a second later, after the
    // held apply, and shows the calibration's age at that moment.
    CameraSettings settings = *before.cameraSettings;
    settings.gain = 10;
    rig.camera->applyGate.closed = true;
    auto sent = rig.begin(rig.coordinator->send(UserIntent::applyCameraSettings(settings)));
    rig.advance(1.0);
    rig.camera->applyGate.release();
    rig.poll();
    ASSERT_TRUE(sent->has_value());
    const auto published = rig.latest();
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->calibration.age, rig.clock->now() - createdAt);
    rig.shutdown();
}

TEST(CoordinatorSnapshot, CalibrationProgressWhileACalibrationRuns) {
    CoordinatorRig rig;
    rig.reachDetecting();
    rig.send(UserIntent::setTarget(TargetChoice::currentLunarCenter()));
    EXPECT_FALSE(rig.snapshotNow().calibration.progress.has_value());
    rig.send(UserIntent::startCalibration());
    const auto published = rig.latest();
    ASSERT_TRUE(published.has_value());
    ASSERT_TRUE(published->calibration.progress.has_value());
    EXPECT_FALSE(published->calibration.isValid);
    EXPECT_EQ(published->calibration.age, std::nullopt);
    rig.shutdown();
}

}  // namespace
}  // namespace tessarune::testing

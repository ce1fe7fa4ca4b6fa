// The camera's lifetime under overlapping opens and closes, the live maximum pulse, and the
// snapshot's own reading of the time.

#include <gtest/gtest.h>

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

TEST(CoordinatorCameraLifetime, SecondOpenWhileOneIsInFlightDoesNothing) {
    CoordinatorRig rig;
    rig.start();
    rig.provider->openGate.closed = true;
    auto first = rig.begin(rig.coordinator->send(UserIntent::connect("sim")));
    EXPECT_EQ(rig.send(UserIntent::connect("sim")), AppState::disconnected());
    EXPECT_EQ(rig.provider->opens.size(), 1u);

    rig.provider->openGate.closed = false;
    rig.provider->openGate.release();
    rig.poll();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, AppState::connected());
    EXPECT_EQ(rig.provider->opens.size(), 1u);
    rig.shutdown();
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

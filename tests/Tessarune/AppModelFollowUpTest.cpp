#include <QSignalSpy>
#include <gtest/gtest.h>

#include "tests/Tessarune/AppModelFixture.hpp"

using namespace tessarune;
using namespace std::chrono_literals;

namespace {

class AppModelFollowUp : public ::testing::Test, public AppModelFixture {
protected:
    void SetUp() override { launch(); }

    static SessionSnapshot withCalibration(AppState state, bool valid, bool target = false) {
        SessionSnapshot snapshot = snapshotIn(std::move(state));
        snapshot.calibration.isValid = valid;
        if (target)
            snapshot.target = GuidingTarget{ImagePoint{10, 20}, TargetOrigin::imageCenter, Date{}};
        return snapshot;
    }

    static const std::vector<UserIntent>& guideIntents() {
        static const std::vector<UserIntent> intents{UserIntent::startCalibration(),
                                                     UserIntent::setTarget(TargetChoice::currentLunarCenter()),
                                                     UserIntent::startGuiding()};
        return intents;
    }
};

}  // namespace

TEST_F(AppModelFollowUp, ConnectStartsPreviewThenDetectionOnce) {
    model->connectCamera("simulated-asi220mm-mini");
    EXPECT_TRUE(model->startDetectionAfterConnect());
    for (AppState state : {AppState::connected(), AppState::connected(), AppState::previewing(),
                           AppState::previewing(), AppState::detecting()})
        publish(state);
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::connect("simulated-asi220mm-mini"),
                                                           UserIntent::startPreview(), UserIntent::enableDetection()}));
    EXPECT_FALSE(model->startDetectionAfterConnect());
    // Later trips through connected start nothing.
    publish(AppState::connected());
    EXPECT_EQ(backend->sent.size(), 3u);
}

TEST_F(AppModelFollowUp, FailedConnectSendsNothingAndKeepsTheFlag) {
    model->connectCamera("7");
    publish(AppState::disconnected());
    publish(AppState::disconnected());
    EXPECT_EQ(backend->intents(), std::vector<UserIntent>{UserIntent::connect("7")});
    EXPECT_TRUE(model->startDetectionAfterConnect());
    // A state past previewing (here an error) ends the wait.
    publish(AppState::error(AppError::cameraFailure("gone")));
    EXPECT_FALSE(model->startDetectionAfterConnect());
    EXPECT_EQ(backend->sent.size(), 1u);
}

TEST_F(AppModelFollowUp, RequestAgeIsMeasuredOnTheMonotonicClock) {
    struct Row {
        const char* name;
        std::chrono::milliseconds age;
        double wallShift;  // seconds the wall clock moves meanwhile
        bool kept;
    };
    for (Row row : {Row{"at 3.000 s", 3000ms, 0.0, true}, Row{"at 3.001 s", 3001ms, 0.0, false},
                    Row{"wall clock set back an hour", 3001ms, -3600.0, false},
                    Row{"wall clock jumps ahead", 10ms, 3600.0, true}}) {
        SCOPED_TRACE(row.name);
        model.reset();
        launch();
        publish(AppState::detecting());
        model->calibrateAndGuide();
        ASSERT_TRUE(model->guideAfterCalibration());
        EXPECT_TRUE(model->guideAfterCalibration()->is<AppModel::PendingGuide::Requested>());
        advance(row.age);
        wallNow.secondsSince1970 += row.wallShift;
        SessionSnapshot later = snapshotIn(AppState::detecting());
        later.messages.push_back(UserMessage{});  // a different snapshot in the same state
        publish(later);
        EXPECT_EQ(model->guideAfterCalibration().has_value(), row.kept);
    }
}

TEST_F(AppModelFollowUp, ValidCalibrationWithoutTargetSetsTargetBeforeGuiding) {
    publish(AppState::detecting());
    model->calibrateAndGuide();
    publish(withCalibration(AppState::calibrating(), false));
    EXPECT_TRUE(model->guideAfterCalibration()->is<AppModel::PendingGuide::Calibrating>());
    publish(withCalibration(AppState::detecting(), true));
    EXPECT_FALSE(model->guideAfterCalibration());
    // Start guiding waits until the target's step is over.
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{guideIntents()[0], guideIntents()[1]}));
    backend->complete(1, AppState::detecting());
    settle();
    EXPECT_EQ(backend->intents(), guideIntents());
}

TEST_F(AppModelFollowUp, CalibrationEndsWithoutGuiding) {
    struct Row {
        const char* name;
        SessionSnapshot end;
    };
    for (const Row& row : {Row{"calibration failed", withCalibration(AppState::detecting(), false)},
                           Row{"stopped although valid", withCalibration(AppState::stopped(StopReason::user()), true)},
                           Row{"error although valid",
                               withCalibration(AppState::error(AppError::guideOutputFailure("x")), true)}}) {
        SCOPED_TRACE(row.name);
        model.reset();
        launch();
        publish(AppState::detecting());
        model->calibrateAndGuide();
        publish(withCalibration(AppState::calibrating(), false));
        publish(row.end);
        EXPECT_FALSE(model->guideAfterCalibration());
        EXPECT_EQ(backend->intents(), std::vector<UserIntent>{UserIntent::startCalibration()});
    }
}

// A target the user set in this connection stays once the calibration is over: guiding starts on
// it, without a new target on the Moon's centre.
TEST_F(AppModelFollowUp, AfterCalibrationATargetTheUserSetIsKept) {
    publish(withCalibration(AppState::ready(), false, true));
    model->calibrateAndGuide();
    publish(withCalibration(AppState::calibrating(), false, true));
    publish(withCalibration(AppState::ready(), true, true));
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::startCalibration(), UserIntent::startGuiding()}));
    EXPECT_TRUE(backend->sent.back().intent.followUp);
}

// What the model sends by itself is marked, so that the session drops it silently when the state
// has moved on; what the user asked for is not.
TEST_F(AppModelFollowUp, FollowUpIntentsAreMarked) {
    model->connectCamera("simulated-asi220mm-mini");
    publish(AppState::connected());
    publish(AppState::previewing());
    publish(AppState::detecting());
    model->calibrateAndGuide();
    publish(withCalibration(AppState::calibrating(), false));
    publish(withCalibration(AppState::detecting(), true));
    backend->complete(4, AppState::ready());
    settle();
    ASSERT_EQ(backend->intents(),
              (std::vector<UserIntent>{UserIntent::connect("simulated-asi220mm-mini"), UserIntent::startPreview(),
                                       UserIntent::enableDetection(), guideIntents()[0], guideIntents()[1],
                                       guideIntents()[2]}));
    std::vector<bool> marked;
    for (const auto& sent : backend->sent) marked.push_back(sent.intent.followUp);
    EXPECT_EQ(marked, (std::vector<bool>{false, true, true, false, true, true}));

    // "Start Guiding" on a valid calibration is the user's own request.
    publish(withCalibration(AppState::ready(), true, true));
    model->calibrateAndGuide();
    EXPECT_EQ(backend->sent.back().intent, UserIntent::startGuiding());
    EXPECT_FALSE(backend->sent.back().intent.followUp);
}

// A refused start of the calibration ends the request at once: a "Calibrate Only" a moment later
// must not turn into guiding that the user never asked for.
TEST_F(AppModelFollowUp, RefusedCalibrationStartDropsTheRequestAtOnce) {
    publish(AppState::detecting());
    QSignalSpy pendingChanged(model.get(), &AppModel::guideAfterCalibrationChanged);
    model->calibrateAndGuide();
    backend->complete(0, AppState::detecting());  // refused: the step did not end calibrating
    settle();
    EXPECT_FALSE(model->guideAfterCalibration());
    EXPECT_EQ(pendingChanged.count(), 2);

    model->send(UserIntent::startCalibration());  // "Calibrate Only", within the 3 s
    advance(500ms);
    publish(withCalibration(AppState::calibrating(), false));
    publish(withCalibration(AppState::detecting(), true));
    EXPECT_EQ(backend->intents(),
              (std::vector<UserIntent>{UserIntent::startCalibration(), UserIntent::startCalibration()}));
}

TEST_F(AppModelFollowUp, AcceptedCalibrationStartKeepsTheRequest) {
    publish(AppState::detecting());
    model->calibrateAndGuide();
    backend->complete(0, AppState::calibrating());
    settle();
    EXPECT_TRUE(model->guideAfterCalibration()->is<AppModel::PendingGuide::Requested>());

    // A late refusal of an older request leaves a newer one alone.
    publish(withCalibration(AppState::detecting(), false));
    model->calibrateAndGuide();
    advance(3001ms);
    publish(withCalibration(AppState::detecting(), false, true));  // the old request ages out
    EXPECT_FALSE(model->guideAfterCalibration());
    model->calibrateAndGuide();  // a third one
    backend->complete(1, AppState::detecting());
    settle();
    EXPECT_TRUE(model->guideAfterCalibration());
    backend->complete(2, AppState::detecting());
    settle();
    EXPECT_FALSE(model->guideAfterCalibration());
}

TEST_F(AppModelFollowUp, PreviewIsRebuiltOnlyForANewSequence) {
    QSignalSpy imageChanged(model.get(), &AppModel::previewImageChanged);
    auto withPreview = [](std::optional<std::uint64_t> sequence, std::uint8_t value) {
        SessionSnapshot snapshot = snapshotIn(AppState::previewing());
        if (sequence)
            snapshot.preview = PreviewImage{.width = 3, .height = 2, .scale = 1.0,
                                            .pixels = PixelBuffer::eight(std::vector<std::uint8_t>(6, value)),
                                            .frameSequence = *sequence};
        return snapshot;
    };
    publish(withPreview(7, 10));
    const qint64 first = model->previewImage().cacheKey();
    EXPECT_EQ(model->lastPreviewSequence(), 7u);
    EXPECT_EQ(qGray(model->previewImage().pixel(0, 0)), 10);

    publish(withPreview(7, 20));  // same sequence: kept, even though the bytes differ
    EXPECT_EQ(model->previewImage().cacheKey(), first);
    EXPECT_EQ(qGray(model->previewImage().pixel(0, 0)), 10);

    publish(withPreview(std::nullopt, 0));
    EXPECT_TRUE(model->previewImage().isNull());
    EXPECT_FALSE(model->lastPreviewSequence());

    publish(withPreview(7, 30));  // drawn again after a gap
    EXPECT_NE(model->previewImage().cacheKey(), first);
    EXPECT_EQ(qGray(model->previewImage().pixel(2, 1)), 30);
    EXPECT_EQ(imageChanged.count(), 3);

    // An image that cannot be made leaves none, while its sequence is remembered.
    SessionSnapshot broken = withPreview(8, 1);
    broken.preview->pixels = PixelBuffer::eight(std::vector<std::uint8_t>(5, 1));
    publish(broken);
    EXPECT_TRUE(model->previewImage().isNull());
    EXPECT_EQ(model->lastPreviewSequence(), 8u);
    publish(withPreview(9, 40));
    EXPECT_EQ(qGray(model->previewImage().pixel(1, 1)), 40);
    // Samples that are not 8-bit make no image either.
    SessionSnapshot wide = withPreview(10, 0);
    wide.preview->pixels = PixelBuffer::sixteen(std::vector<std::uint16_t>(6, 300));
    publish(wide);
    EXPECT_TRUE(model->previewImage().isNull());
    EXPECT_EQ(model->lastPreviewSequence(), 10u);
}

TEST(AppModelPreview, MakesAGreyCopyOfExactlyWidthTimesHeightBytes) {
    const std::vector<std::uint8_t> bytes{0, 1, 2, 250, 254, 255};
    QImage image = AppModel::makePreviewImage(3, 2, bytes);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(image.size(), QSize(3, 2));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(image.constScanLine(y)[x], bytes[std::size_t(y * 3 + x)]);

    struct Row {
        const char* name;
        std::int64_t width, height;
        std::size_t bytes;
    };
    for (Row row : {Row{"one byte short", 3, 2, 5}, Row{"one byte over", 3, 2, 7}, Row{"no width", 0, 2, 0},
                    Row{"negative", -3, -2, 6}, Row{"overflowing size", INT64_MAX, 2, 6}}) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> pixels(row.bytes, 9);
        EXPECT_TRUE(AppModel::makePreviewImage(row.width, row.height, pixels).isNull());
    }
}

// A stop is the user's last word: a follow-up of a command given before it (the guiding after a
// target, the guiding after a calibration) is not sent after it.
TEST_F(AppModelFollowUp, AStopDropsTheFollowUpsOfEarlierCommands) {
    // The target's step is still running when the user stops.
    publish(withCalibration(AppState::detecting(), true));
    model->calibrateAndGuide();
    ASSERT_EQ(backend->intents(), std::vector<UserIntent>{guideIntents()[1]});
    model->stopGuiding();
    backend->completeAll(AppState::detecting());
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{guideIntents()[1], UserIntent::stopGuiding()}));

    // The calibration runs when the user stops; it still ends valid.
    model.reset();
    launch();
    publish(AppState::detecting());
    model->calibrateAndGuide();
    publish(withCalibration(AppState::calibrating(), false));
    model->stopGuiding();
    EXPECT_FALSE(model->guideAfterCalibration());
    publish(withCalibration(AppState::ready(), true, true));
    backend->completeAll(AppState::ready());
    settle();
    EXPECT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::startCalibration(), UserIntent::stopGuiding()}));

    // The calibration has ended and the target at the Moon is on its way when the user stops.
    model.reset();
    launch();
    publish(AppState::detecting());
    model->calibrateAndGuide();
    publish(withCalibration(AppState::calibrating(), false));
    publish(withCalibration(AppState::ready(), true));
    ASSERT_EQ(backend->intents(), (std::vector<UserIntent>{guideIntents()[0], guideIntents()[1]}));
    model->stopGuiding();
    backend->completeAll(AppState::ready());
    settle();
    EXPECT_EQ(backend->intents(),
              (std::vector<UserIntent>{guideIntents()[0], guideIntents()[1], UserIntent::stopGuiding()}));
}

// The power activity over a session's states, and the orderly shutdown at quit.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "CoordinatorRig.hpp"
#include "tests/support/ScriptedLineDriver.hpp"

namespace tessarune::testing {
namespace {

const std::string reason = SessionCoordinator::activityReason;

// Entries of the journal from `mark` on that start with one of the prefixes.
std::vector<std::string> journalSince(const CoordinatorRig& rig, std::size_t mark,
                                      std::initializer_list<std::string> prefixes) {
    std::vector<std::string> out;
    for (std::size_t i = mark; i < rig.journal->size(); ++i) {
        const std::string& entry = (*rig.journal)[i];
        for (const auto& p : prefixes) {
            if (entry.rfind(p, 0) == 0) {
                out.push_back(entry);
                break;
            }
        }
    }
    return out;
}

std::vector<nlohmann::json> linesOfType(const CoordinatorRig& rig, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& line : rig.logLines())
        if (line["type"] == type) out.push_back(line);
    return out;
}

TEST(CoordinatorActivity, HeldExactlyWhileCalibratingOrGuidingOneAtATime) {
    CoordinatorRig rig;
    rig.reachGuiding();
    // Calibrating begins one; the end of the calibration (back to detecting) ends it; guiding
    // begins a new one.
    EXPECT_EQ(rig.power->calls, (std::vector<std::string>{"begin 1 " + reason, "end 1", "begin 2 " + reason}));

    rig.send(UserIntent::stopGuiding());
    EXPECT_EQ(rig.power->calls.back(), "end 2");
    rig.send(UserIntent::acknowledge());
    rig.live(0.5);
    ASSERT_EQ(rig.state(), AppState::ready());
    rig.send(UserIntent::startGuiding());
    EXPECT_EQ(rig.power->calls.back(), "begin 3 " + reason);

    rig.shutdown();
    EXPECT_EQ(rig.power->calls.back(), "end 3");
    EXPECT_EQ(rig.power->held(), 0);
    EXPECT_EQ(rig.power->mostHeld(), 1);
}

TEST(CoordinatorShutdown, WhileGuidingWithAPulseInFlight) {
    CoordinatorRig rig;
    rig.reachGuiding();
    rig.moon.x += 5;  // 5 px off target: a correction of 0.25 s west
    rig.frame();
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight);
    ASSERT_EQ(rig.camera->driver->linesOn().size(), 1u);
    (void)rig.latest();
    const std::size_t mark = rig.journal->size();

    rig.shutdown();

    // The pulse's line is the first to go off (the cancelled pulse lets go of it); all four lines
    // are then released, that one known off by now, before any event of the stop reaches the
    // file; the camera is closed; then the stop, the release with the trigger "quit" and the
    // session's end go out together, the end last.
    const auto order = journalSince(rig, mark, {"release", "close", "log "});
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
              (std::vector<std::string>{"release W", "release N", "release S", "release E", "release W",
                                        "close sim"}));
    EXPECT_EQ(journalSince(rig, mark, {"close ", "log stateChanged", "log guideOutputReleased", "log sessionEnded",
                                       "log closed"}),
              (std::vector<std::string>{"close sim", "log stateChanged", "log guideOutputReleased", "log sessionEnded",
                                        "log closed"}));
    EXPECT_TRUE(rig.camera->driver->linesOn().empty());

    const auto stopped = linesOfType(rig, "stateChanged").back();
    EXPECT_EQ(stopped["from"], "Guiding");
    EXPECT_EQ(stopped["to"], "Stopped");
    // The stop's own release is not carried out: only the "quit" release is logged at the end.
    const auto releases = linesOfType(rig, "guideOutputReleased");
    EXPECT_EQ(releases.back()["trigger"], "quit");
    EXPECT_EQ(releases.back()["per_line"], (nlohmann::json{{"N", true}, {"S", true}, {"E", true}, {"W", true}}));
    EXPECT_TRUE(std::none_of(releases.begin(), releases.end(),
                             [](const nlohmann::json& r) { return r["trigger"] == "stopped"; }));
    const auto last = rig.logLines().back();
    EXPECT_EQ(last["type"], "sessionEnded");
    EXPECT_EQ(last["reason"], "quit");

    EXPECT_FALSE(rig.latest().has_value()) << "no snapshot after the shutdown began";
    EXPECT_TRUE(rig.coordinator->snapshots().isFinished());
    EXPECT_EQ(rig.camera->closes, 1);
    EXPECT_EQ(rig.power->held(), 0);
    EXPECT_EQ(rig.clock->sleeperCount(), 0u) << "every task has ended";
}

// A log sink that counts its synchronisations; once `clock` is set, each takes 800 ms of it.
class SlowSyncSink final : public LogSink {
public:
    explicit SlowSyncSink(std::shared_ptr<LogSink> inner) : inner_(std::move(inner)) {}
    std::size_t write(std::string_view bytes) override { return inner_->write(bytes); }
    bool sync() override {
        ++syncs;
        if (clock) clock->advance(Duration::milliseconds(800));
        return inner_->sync();
    }
    void close() override { inner_->close(); }

    int syncs = 0;
    std::shared_ptr<ManualTimeSource> clock;

private:
    std::shared_ptr<LogSink> inner_;
};

// The guide output of the scripted camera, with the longest-pulse change held at a gate and an
// answer of its own to whether a release is still pending.
class HoldingOutput final : public GuideOutputProvider {
public:
    explicit HoldingOutput(std::shared_ptr<GuideOutputProvider> inner) : inner_(std::move(inner)) {}
    asio::awaitable<bool> isConnected() override { return inner_->isConnected(); }
    asio::awaitable<Duration> maxPulseDuration() override { return inner_->maxPulseDuration(); }
    asio::awaitable<std::optional<GuideOutputError>> setMaxPulse(Duration limit) override {
        co_await limitGate.pass();
        co_return co_await inner_->setMaxPulse(limit);
    }
    asio::awaitable<PulseOutcome> pulse(GuidePulse pulse, std::stop_token cancel) override {
        return inner_->pulse(std::move(pulse), std::move(cancel));
    }
    asio::awaitable<ReleaseReport> releaseAll() override { return inner_->releaseAll(); }
    std::set<GuideDirection> unreleasedLines() const override {
        if (pending) return {GuideDirection::north};
        return inner_->unreleasedLines();
    }

    Gate limitGate;
    bool pending = false;

private:
    std::shared_ptr<GuideOutputProvider> inner_;
};

TEST(CoordinatorShutdown, WithASlowDiskTheStopTheReleaseAndTheEndGoOutInOneSyncWithinTheBudget) {
    std::shared_ptr<SlowSyncSink> sink;
    CoordinatorRig::Options options;
    options.wrapSink = [&sink](std::shared_ptr<LogSink> file) {
        sink = std::make_shared<SlowSyncSink>(std::move(file));
        return sink;
    };
    CoordinatorRig rig(options);
    rig.reachGuiding();
    rig.moon.x += 5;
    rig.frame();
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight);
    const std::size_t linesBefore = rig.logLines().size();

    sink->syncs = 0;
    sink->clock = rig.clock;
    const MonotonicTime quitAt = rig.clock->now();
    auto quit = rig.begin(rig.coordinator->shutdown(quitAt + Duration::seconds(2)));
    ASSERT_TRUE(quit->has_value());
    EXPECT_LE(rig.clock->now(), quitAt + Duration::seconds(2));
    EXPECT_EQ(sink->syncs, 1);

    const auto lines = rig.logLines();
    std::vector<std::string> types;
    for (std::size_t i = linesBefore; i < lines.size(); ++i) types.push_back(lines[i]["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"stateChanged", "guidePulse", "guideOutputReleased", "sessionEnded"}));
}

// A release still pending when the session ends (the release at quit does not end in time, or the
// guide output says a release still hangs) is recorded in the quit's last write, right before the
// session's end, which stays the log's last line.
TEST(CoordinatorShutdown, AReleaseStillPendingIsRecordedRightBeforeTheSessionsEnd) {
    for (const bool releaseHangs : {true, false}) {
        SCOPED_TRACE(releaseHangs ? "the release at quit hangs" : "the output reports a release pending");
        CoordinatorRig rig;
        auto output = std::make_shared<HoldingOutput>(rig.camera->output);
        rig.camera->output = output;
        rig.reachDetecting();
        if (releaseHangs) {
            rig.camera->driver->holdNext(ScriptedLineDriver::Kind::release, GuideDirection::north);
        } else {
            output->pending = true;
        }

        auto quit = rig.begin(rig.coordinator->shutdown(rig.clock->now() + Duration::seconds(2)));
        if (releaseHangs) {
            // The lines and the camera have the first half of the budget; the log the rest.
            EXPECT_FALSE(quit->has_value());
            rig.advance(1.0);
        }
        ASSERT_TRUE(quit->has_value());

        const auto lines = rig.logLines();
        ASSERT_GE(lines.size(), 3u);
        const auto& released = lines[lines.size() - 3];
        EXPECT_EQ(released["type"], "guideOutputReleased");
        EXPECT_EQ(released["per_line"], (nlohmann::json{{"N", !releaseHangs}, {"S", !releaseHangs},
                                                        {"E", !releaseHangs}, {"W", !releaseHangs}}));
        EXPECT_EQ(lines[lines.size() - 2]["type"], "error");
        EXPECT_EQ(lines[lines.size() - 2]["code"], "releasePending");
        EXPECT_EQ(lines.back()["type"], "sessionEnded");
        EXPECT_EQ(lines.back()["reason"], "quit");
        for (const auto& held : rig.camera->driver->pending()) ScriptedLineDriver::finish(held);
        rig.poll();
    }
}

// The longest pulse that the output refused as busy goes in before the next pulse; when the quit
// begins while that is being set, the pulse never starts.
TEST(CoordinatorShutdown, APulseWhoseLimitIsStillBeingSetWhenTheQuitBeginsNeverStarts) {
    CoordinatorRig rig;
    auto output = std::make_shared<HoldingOutput>(rig.camera->output);
    rig.camera->output = output;
    rig.reachDetecting();
    rig.send(UserIntent::manualPulse(GuideDirection::north));
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight);
    GuidingConfiguration c = rig.snapshotNow().configuration;
    c.maxPulseDuration = Duration::seconds(1);
    rig.send(UserIntent::updateConfiguration(c));  // refused as busy: pending
    rig.advance(2.0);
    ASSERT_FALSE(rig.snapshotNow().pulseInFlight);

    output->limitGate.closed = true;
    auto pulse = rig.begin(rig.coordinator->send(UserIntent::manualPulse(GuideDirection::south)));
    ASSERT_EQ(output->limitGate.waiting(), 1u);
    auto quit = rig.begin(rig.coordinator->shutdown());
    ASSERT_TRUE(quit->has_value());
    const std::size_t mark = rig.journal->size();

    output->limitGate.closed = false;
    output->limitGate.release();
    rig.poll();
    ASSERT_TRUE(pulse->has_value());
    const auto after = journalSince(rig, mark, {"activate", "release"});
    EXPECT_EQ(after, std::vector<std::string>{}) << "no line is touched after the quit released them";
    EXPECT_TRUE(rig.camera->driver->linesOn().empty());
    rig.advance(1.0);
    EXPECT_TRUE(rig.camera->driver->linesOn().empty());
}

TEST(CoordinatorShutdown, WithoutCameraStillLogsTheQuitRelease) {
    CoordinatorRig rig;
    rig.start();
    rig.shutdown();
    EXPECT_EQ(rig.logTypes(), (std::vector<std::string>{"sessionStarted", "guideOutputReleased", "sessionEnded"}));
    const auto release = rig.logLines()[1];
    EXPECT_EQ(release["trigger"], "quit");
    EXPECT_EQ(release["per_line"], nlohmann::json::object());
    EXPECT_TRUE(rig.coordinator->snapshots().isFinished());
}

TEST(CoordinatorShutdown, LogsEventsStillHeldForCoalescingBeforeTheEnd) {
    CoordinatorRig rig;
    rig.reachDetecting();
    CameraSettings settings = rig.snapshotNow().cameraSettings.value();
    settings.gain = 100;
    rig.send(UserIntent::applyCameraSettings(settings));
    settings.gain = 200;
    rig.send(UserIntent::applyCameraSettings(settings));  // within 2 s: held back
    rig.shutdown();

    const auto changes = linesOfType(rig, "settingsChanged");
    ASSERT_EQ(changes.size(), 2u) << "the held change is not lost at quit";
    const auto types = rig.logTypes();
    const auto held = std::find(types.rbegin(), types.rend(), "settingsChanged");
    EXPECT_LT(std::distance(held, types.rend()), static_cast<long>(types.size())) << "before the session's end";
    EXPECT_EQ(types.back(), "sessionEnded");
}

TEST(CoordinatorShutdown, LateInputsOnlyLogWhileTheLogIsOpen) {
    CoordinatorRig rig;
    rig.reachGuiding();
    rig.moon.x += 5;
    rig.frame();
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight);
    (void)rig.latest();
    rig.shutdown();
    // The aborted pulse reported back after the shutdown began: logged, no snapshot.
    const auto pulses = linesOfType(rig, "guidePulse");
    ASSERT_FALSE(pulses.empty());
    EXPECT_EQ(pulses.back()["outcome"], "aborted");
    // An intent after the end: nothing is written, nothing published, the state stays.
    const auto before = rig.logLines().size();
    rig.send(UserIntent::stopPreview());
    EXPECT_EQ(rig.logLines().size(), before);
    EXPECT_FALSE(rig.latest().has_value());
}

TEST(CoordinatorShutdown, TickTaskEndsOnceTheCoordinatorIsGone) {
    CoordinatorRig rig;
    rig.start();
    ASSERT_EQ(rig.clock->sleeperCount(), 1u);
    rig.coordinator.reset();
    rig.advance(1.0);
    EXPECT_EQ(rig.clock->sleeperCount(), 0u);
}

}  // namespace
}  // namespace tessarune::testing

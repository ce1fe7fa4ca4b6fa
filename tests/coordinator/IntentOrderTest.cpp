// Intents handed over while an earlier intent's effect takes long: they reach the engine at once
// and in the order given, and a stop is never overtaken by an intent given before it.

#include <gtest/gtest.h>

#include <functional>

#include "CoordinatorRig.hpp"

namespace tessarune::testing {
namespace {

std::string stateName(const AppState& state) { return std::string(title(state)); }

// What the completions of submitted intents reported, in the order they came.
struct Completions {
    std::vector<std::string> seen;
    SessionCoordinator::IntentDone noting(std::string label) {
        return [this, label](AppState state) { seen.push_back(label + " " + stateName(state)); };
    }
};

std::vector<std::string> labels(const Completions& completions) {
    std::vector<std::string> out;
    for (const auto& entry : completions.seen) out.push_back(entry.substr(0, entry.find(' ')));
    return out;
}

// The state changes and refused intents logged since line `mark`.
std::vector<std::string> engineTrace(CoordinatorRig& rig, std::size_t mark) {
    rig.run(rig.logger->flush(false));  // refusals are not written at once
    std::vector<std::string> out;
    const auto lines = rig.logLines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (line["type"] == "stateChanged") {
            out.push_back(line["from"].get<std::string>() + "->" + line["to"].get<std::string>());
        } else if (line["type"] == "warning" && line["code"] == "intentRejected") {
            const std::string message = line["message"];
            out.push_back(message.substr(0, message.find(':')));
        }
    }
    return out;
}

// Runs the session and the disk until neither has anything left to do.
void settle(CoordinatorRig& rig, asio::io_context& disk) {
    for (;;) {
        rig.poll();
        disk.restart();  // a context that ran out of work stays stopped until restarted
        if (disk.poll() == 0) return;
    }
}

// Guiding was stopped and acknowledged: the session is ready to guide again.
void reachReady(CoordinatorRig& rig) {
    rig.reachGuiding();
    rig.send(UserIntent::stopGuiding());
    rig.send(UserIntent::acknowledge());
    rig.live(0.5);
    ASSERT_EQ(rig.state(), AppState::ready());
}

TEST(CoordinatorIntents, NoIntentWaitsForAnotherIntentsSlowEffectAndTheStopComesLast) {
    struct Case {
        const char* name;
        bool ready;  // from ready (else from the start, without a camera)
        std::function<void(CoordinatorRig&)> slow;  // makes the effect hang
        UserIntent trigger;
        std::function<void(CoordinatorRig&)> release;  // lets it go on
        std::vector<std::string> engine;  // what the engine did with the three intents, in order
    };
    const Case cases[] = {
        {"a camera that takes seconds to open", false,
         [](CoordinatorRig& rig) { rig.provider->openGate.closed = true; }, UserIntent::connect("sim"),
         [](CoordinatorRig& rig) {
             rig.provider->openGate.closed = false;
             rig.provider->openGate.release();
         },
         {"Start Guiding", "Stop Guiding"}},
        {"a camera that takes seconds to close", true,
         [](CoordinatorRig& rig) { rig.camera->closeGate.closed = true; }, UserIntent::disconnect(),
         [](CoordinatorRig& rig) {
             rig.camera->closeGate.closed = false;
             rig.camera->closeGate.release();
         },
         {"Ready->Disconnected", "Start Guiding", "Stop Guiding"}},
        {"a settings save on a disk that stalls", true, [](CoordinatorRig&) {},
         UserIntent::updateConfiguration(rigConfiguration()), [](CoordinatorRig&) {},
         {"Ready->Guiding", "Guiding->Stopped"}},
        {"frame recording behind a frame write on a disk that stalls", true,
         [](CoordinatorRig& rig) {
             rig.send(UserIntent::setFrameRecording(true));
             rig.frame();  // its write hangs
         },
         UserIntent::setFrameRecording(false), [](CoordinatorRig&) {},
         {"Ready->Guiding", "Guiding->Stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context disk;  // polled only when the case lets the disk go on
        TempFolder configFolder;
        CoordinatorRig::Options options;
        options.store = ConfigurationStore(StorageLocations(configFolder.path()));
        options.fileExecutor = disk.get_executor();
        CoordinatorRig rig(options);
        if (c.ready) {
            reachReady(rig);
        } else {
            rig.start();
        }
        // Whatever the disk had to do so far is done; from here on it stalls.
        settle(rig, disk);
        c.slow(rig);

        Completions completions;
        const std::size_t mark = rig.logLines().size();
        const MonotonicTime sent = rig.clock->now();
        rig.coordinator->submit(c.trigger, completions.noting("trigger"));
        rig.coordinator->submit(UserIntent::startGuiding(), completions.noting("guide"));
        rig.coordinator->submit(UserIntent::stopGuiding(), completions.noting("stop"));
        rig.poll();
        // Both later intents were handled at once, without the clock moving, in the order given,
        // while the first one's effect still hangs.
        EXPECT_EQ(labels(completions), (std::vector<std::string>{"guide", "stop"}));
        EXPECT_EQ(rig.clock->now(), sent);
        EXPECT_EQ(engineTrace(rig, mark), c.engine);
        EXPECT_FALSE(rig.state().is<AppState::Guiding>()) << "the stop was the last word";

        c.release(rig);
        settle(rig, disk);
        EXPECT_EQ(labels(completions), (std::vector<std::string>{"guide", "stop", "trigger"}));
        rig.shutdown();
        settle(rig, disk);
    }
}

TEST(CoordinatorIntents, IntentsSubmittedAfterTheShutdownBeganAreDroppedWithoutCompletion) {
    CoordinatorRig rig;
    rig.reachDetecting();
    Completions completions;
    rig.coordinator->submit(UserIntent::disableDetection(), completions.noting("before"));
    rig.poll();
    rig.shutdown();
    rig.coordinator->submit(UserIntent::stopPreview(), completions.noting("after"));
    rig.poll();
    EXPECT_EQ(completions.seen, (std::vector<std::string>{"before Previewing"}));
    EXPECT_EQ(rig.state(), AppState::previewing());
}

}  // namespace
}  // namespace tessarune::testing

namespace tessarune::testing {
namespace {

// A frame's step plans a correction after an exposure change that the camera takes a while to
// apply; the user stops meanwhile. The correction must not go out after the stop.
TEST(CoordinatorIntents, ACorrectionPlannedBeforeAStopIsNotSentAfterIt) {
    CoordinatorRig::Options options;
    options.configuration.autoExposure.exposureAuto = true;
    CoordinatorRig rig(options);
    rig.reachGuiding();
    // From now on frames look dark: automatic exposure asks the camera for a longer exposure.
    auto usual = rig.analyzer->answer;
    rig.analyzer->answer = [usual](const Frame& frame, const GuidingConfiguration& c, bool focus) {
        FrameAnalysis analysis = usual(frame, c, focus);
        analysis.brightness = BrightnessMeasurement{BrightnessMeasurement::Source::moon, 0.2, 0.0};
        return analysis;
    };
    rig.advance(0.5);
    rig.frame();  // the first dark frame only shows the camera's settings in force
    rig.camera->applyGate.closed = true;
    rig.moon.x -= 5;  // the next one also wants a correction east
    rig.advance(0.5);
    rig.frame();
    ASSERT_EQ(rig.camera->applyGate.waiting(), 1u);
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight) << "the same step planned a correction";
    const std::size_t activations = rig.camera->driver->callsOf(ScriptedLineDriver::Kind::activate).size();

    EXPECT_TRUE(rig.send(UserIntent::stopGuiding()).is<AppState::Stopped>());
    rig.camera->applyGate.closed = false;
    rig.camera->applyGate.release();
    rig.poll();
    rig.advance(1.0);
    EXPECT_EQ(rig.camera->driver->callsOf(ScriptedLineDriver::Kind::activate).size(), activations)
        << "no line came on after the stop";
    EXPECT_TRUE(rig.camera->driver->linesOn().empty());
    const SessionSnapshot s = rig.snapshotNow();
    EXPECT_FALSE(s.pulseInFlight);
    ASSERT_TRUE(s.lastPulse.has_value());
    EXPECT_EQ(s.lastPulse->outcome, "aborted");
    rig.shutdown();
}

}  // namespace
}  // namespace tessarune::testing

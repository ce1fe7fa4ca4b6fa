// The session log as a bug report reads it: records in the order things happened, each event
// once, and every warning the user reads.

#include <gtest/gtest.h>

#include "CoordinatorRig.hpp"
#include "hardware_interfaces/CameraError.hpp"

namespace tessarune::testing {
namespace {

std::vector<nlohmann::json> recordsOfType(const CoordinatorRig& rig, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& line : rig.logLines())
        if (line["type"] == type) out.push_back(line);
    return out;
}

// The calibration ends, and while its step is still carrying out its effects (the release of the
// lines), another input arrives: here the start of guiding that the application sends as soon as
// it sees the session ready.
TEST(CoordinatorLogOrder, StateChangesFormOneChainWhenAnotherStepCutsIntoACalibrationsEnd) {
    CoordinatorRig rig;
    rig.reachDetecting();
    rig.send(UserIntent::setTarget(TargetChoice::currentLunarCenter()));
    rig.send(UserIntent::startCalibration());

    bool armed = true;
    auto usual = rig.camera->driver->script;
    rig.camera->driver->script = [&](const ScriptedLineDriver::Call& call) {
        // A release of all lines (south right after north) during the calibration is the one of
        // its end.
        const auto& calls = rig.camera->driver->calls();
        const ScriptedLineDriver::Call north{ScriptedLineDriver::Kind::release, GuideDirection::north};
        if (armed && call == ScriptedLineDriver::Call{ScriptedLineDriver::Kind::release, GuideDirection::south} &&
            calls.size() >= 2 && calls[calls.size() - 2] == north) {
            armed = false;
            rig.coordinator->submit(UserIntent::startGuiding(), nullptr);
        }
        return usual(call);
    };
    for (int i = 0; i < 400 && !rig.state().is<AppState::Guiding>(); ++i) rig.live(0.25);
    ASSERT_EQ(rig.state(), AppState::guiding());
    ASSERT_FALSE(armed);
    rig.shutdown();

    const auto lines = rig.logLines();
    std::optional<std::string> lastTo;
    std::vector<std::string> changes;
    bool completed = false;
    for (const auto& line : lines) {
        if (line["type"] == "calibrationCompleted") completed = true;
        if (line["type"] != "stateChanged") continue;
        const std::string from = line["from"], to = line["to"];
        changes.push_back(from + "->" + to);
        if (lastTo) {
            EXPECT_EQ(from, *lastTo) << "a change that does not start where the one before ended";
        }
        lastTo = to;
        if (to == "Guiding") {
            EXPECT_TRUE(completed) << "guiding logged before the calibration's result";
        }
    }
    EXPECT_NE(std::find(changes.begin(), changes.end(), "Detecting->Ready"), changes.end());
    EXPECT_NE(std::find(changes.begin(), changes.end(), "Ready->Guiding"), changes.end());
    // Each log line's sequence number follows the one before.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i]["seq"], lines[i - 1]["seq"].get<int>() + 1);
}

TEST(CoordinatorLogOrder, OneCameraLossIsOneRecordWhenBothTheEventsAndTheFramesReportIt) {
    CoordinatorRig rig;
    rig.reachDetecting();
    rig.camera->events.push(ConnectionEvent::disconnected("simulated USB disconnect"));
    rig.camera->source->fail(std::make_exception_ptr(CameraError::disconnected("simulated USB disconnect")));
    rig.poll();
    EXPECT_TRUE(rig.state().is<AppState::Error>());
    rig.shutdown();
    EXPECT_EQ(recordsOfType(rig, "cameraDisconnected").size(), 1u);

    // A camera opened later is a new camera: its loss is news again.
    CoordinatorRig again;
    again.reachDetecting();
    again.camera->source->fail(std::make_exception_ptr(CameraError::disconnected("gone")));
    again.poll();
    again.send(UserIntent::acknowledge());  // closes the lost camera
    again.send(UserIntent::connect("sim"));
    again.send(UserIntent::startPreview());
    again.camera->source->fail(std::make_exception_ptr(CameraError::disconnected("gone again")));
    again.poll();
    again.shutdown();
    const auto losses = recordsOfType(again, "cameraDisconnected");
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_EQ(losses[1]["reason"], "Camera disconnected (gone again).");
}

TEST(CoordinatorLogOrder, ARejectedSettingIsLoggedAsTheWarningTheUserReads) {
    CoordinatorRig rig;
    rig.reachDetecting();
    CameraSettings settings = rig.snapshotNow().cameraSettings.value();
    settings.gain = 700;
    rig.send(UserIntent::applyCameraSettings(settings));
    const std::string text = "Setting rejected: Gain 700 is outside 0…600.";
    ASSERT_EQ(rig.snapshotNow().messages.back().text, text);
    rig.shutdown();
    const auto warnings = recordsOfType(rig, "warning");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back()["code"], "settingsRejected");
    EXPECT_EQ(warnings.back()["message"], text);
}

}  // namespace
}  // namespace tessarune::testing

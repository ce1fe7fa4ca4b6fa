// Carrying out the engine's effects: the camera's opening and closing, settings, pulses, the
// release of the lines, camera events and failures of effects.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "CoordinatorRig.hpp"
#include "hardware_interfaces/CameraError.hpp"

namespace tessarune::testing {
namespace {

// The same prefix filter as journalOf, but starting from a journal index, so a test sees only the
// entries made after its mark.
std::vector<std::string> since(const CoordinatorRig& rig, std::size_t mark, std::initializer_list<std::string> prefixes) {
    std::vector<std::string> out;
    for (std::size_t i = mark; i < rig.journal->size(); ++i) {
        for (const auto& p : prefixes) {
            if ((*rig.journal)[i].rfind(p, 0) == 0) {
                out.push_back((*rig.journal)[i]);
                break;
            }
        }
    }
    return out;
}

// A USB camera's texts advise on the cable; the replay camera's name the recorded session and
// what is wrong with its files instead.
TEST(CoordinatorEffects, OpenFailureTexts) {
    struct Case {
        const char* name;
        std::string id;
        std::exception_ptr error;
        std::string text;
    };
    const std::filesystem::path frames = "/data/Sessions/night one/frames";
    // Each case pairs a camera id and the error that opening throws with the exact message text
    // the user must see.
    const Case cases[] = {
        {"camera error", "sim", std::make_exception_ptr(CameraError::notFound()),
         "Camera not found. Check the USB cable and that no other app (e.g. ASIStudio) is using the camera."},
        {"other error", "sim", std::make_exception_ptr(std::runtime_error("boom")),
         "The camera could not be opened (boom). Unplug and reconnect it, then try again."},
        {"replay without frames", "replay:night one",
         std::make_exception_ptr(CameraError::openFailed("the session has no recorded frames")),
         "The recorded session night one could not be replayed (the session has no recorded frames)."},
        {"replay without a frames folder", "replay:night one",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "directory iterator cannot open directory", frames,
             std::make_error_code(std::errc::no_such_file_or_directory))),
         "The recorded session night one could not be replayed (filesystem error: directory iterator cannot open "
         "directory: No such file or directory [/data/Sessions/night one/frames])."},
        {"replay no longer chosen", "replay:night one", std::make_exception_ptr(CameraError::notFound()),
         "The recorded session night one could not be replayed (it is no longer chosen for replay)."},
    };
    // Each case runs on a fresh rig, so no state carries over from one case to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig;
        rig.start();
        // The provider's open is made to throw the case's error for the next connect.
        rig.provider->openError = c.error;
        // A failed open returns to disconnected, not to an error state.
        EXPECT_EQ(rig.send(UserIntent::connect(c.id)), AppState::disconnected());
        const SessionSnapshot s = rig.snapshotNow();
        ASSERT_FALSE(s.messages.empty());
        EXPECT_EQ(s.messages.back().text, c.text);
        EXPECT_EQ(s.camera, std::nullopt);
        // Nothing of the coordinator changed: a later connect opens normally.
        rig.provider->openError = nullptr;
        // The same rig then connects normally once the error is cleared.
        EXPECT_EQ(rig.send(UserIntent::connect("sim")), AppState::connected());
        rig.shutdown();
    }
}

TEST(CoordinatorEffects, ReleaseIsSteppedAndLoggedBeforeTheCameraCloses) {
    CoordinatorRig rig;
    rig.reachDetecting();
    const std::size_t mark = rig.journal->size();
    rig.send(UserIntent::disconnect());
    // All four lines are released in N, S, E, W order three times: before the release is logged,
    // between stopping the frames and closing the camera, and after the close. The sequence ends
    // with a second frames stop and then closed.
    EXPECT_EQ(since(rig, mark, {"release", "log guideOutputReleased", "close", "frames stop"}),
              (std::vector<std::string>{"release N", "release S", "release E", "release W",
                                        "log guideOutputReleased", "frames stop", "release N", "release S",
                                        "release E", "release W", "close sim", "release N", "release S",
                                        "release E", "release W", "frames stop", "closed sim"}));
    rig.shutdown();
}

TEST(CoordinatorEffects, RejectedSettingsCarryTheCameraText) {
    CoordinatorRig rig;
    rig.reachDetecting();
    CameraSettings settings = rig.snapshotNow().cameraSettings.value();
    // 700 lies beyond the camera's 0…600 range, so the setting is rejected and gain keeps its
    // earlier 0.
    settings.gain = 700;
    rig.send(UserIntent::applyCameraSettings(settings));
    const SessionSnapshot s = rig.snapshotNow();
    EXPECT_EQ(s.messages.back().text, "Setting rejected: Gain 700 is outside 0…600.");
    EXPECT_EQ(s.cameraSettings->gain, 0);
    rig.shutdown();
}

TEST(CoordinatorEffects, TicksPublishWhileAnApplyIsHeldOpen) {
    CoordinatorRig rig;
    rig.reachDetecting();
    CameraSettings settings = rig.snapshotNow().cameraSettings.value();
    settings.gain = 50;
    // The closed gate holds the camera's apply open until release.
    rig.camera->applyGate.closed = true;
    auto sent = rig.begin(rig.coordinator->send(UserIntent::applyCameraSettings(settings)));
    ASSERT_EQ(rig.camera->applyGate.waiting(), 1u);
    int published = 0;
    rig.coordinator->snapshots().setNotifier([&] { ++published; });
    rig.advance(1.0);
    // 1.0 s in 0.25 s steps is 4 ticks, and each one publishes even though the apply has not
    // returned.
    EXPECT_EQ(published, 4) << "ticks are stepped and published while the apply waits";
    EXPECT_FALSE(sent->has_value());
    rig.camera->applyGate.release();
    rig.poll();
    rig.coordinator->snapshots().setNotifier({});
    ASSERT_TRUE(sent->has_value());
    EXPECT_EQ(rig.snapshotNow().cameraSettings->gain, 50);
    rig.shutdown();
}

TEST(CoordinatorEffects, AbortedPulseReportsBackFromItsTask) {
    CoordinatorRig rig;
    rig.reachGuiding();
    // Moving the Moon off its spot makes the next frame call for a pulse. The clock does not move,
    // so that pulse is still running when the stop arrives.
    rig.moon.x += 5;
    rig.frame();
    ASSERT_TRUE(rig.snapshotNow().pulseInFlight);
    rig.send(UserIntent::stopGuiding());
    const SessionSnapshot s = rig.snapshotNow();
    EXPECT_FALSE(s.pulseInFlight);
    ASSERT_TRUE(s.lastPulse.has_value());
    EXPECT_EQ(s.lastPulse->outcome, "aborted");
    // Stopping guiding leaves no line on.
    EXPECT_TRUE(rig.camera->driver->linesOn().empty());
    rig.shutdown();
}

TEST(CoordinatorEffects, CameraEventsBecomeInputs) {
    CoordinatorRig rig;
    rig.reachDetecting();
    // A transient error leaves the state at detecting, while a disconnect event moves it to the
    // camera-disconnected error.
    rig.camera->events.push(ConnectionEvent::transientError("frame dropped"));
    rig.poll();
    EXPECT_EQ(rig.state(), AppState::detecting());
    rig.camera->events.push(ConnectionEvent::disconnected("USB reset"));
    rig.poll();
    EXPECT_EQ(rig.state(), AppState::error(AppError::cameraDisconnected("USB reset")));
    rig.shutdown();
    // The log is read after shutdown, by which point its writes have been run.
    bool transientLogged = false;
    for (const auto& line : rig.logLines()) {
        if (line["type"] == "warning" && line["code"] == "cameraTransient") transientLogged = true;
    }
    EXPECT_TRUE(transientLogged);
}

TEST(CoordinatorEffects, ClosingTheCameraClearsThePreview) {
    CoordinatorRig rig;
    rig.reachDetecting();
    ASSERT_TRUE(rig.snapshotNow().preview.has_value());
    rig.send(UserIntent::disconnect());
    rig.send(UserIntent::connect("sim"));
    rig.send(UserIntent::startPreview());
    // Closing the camera drops the old preview, so a reconnect shows none until a new frame
    // arrives.
    EXPECT_FALSE(rig.snapshotNow().preview.has_value()) << "no preview until a new frame";
    rig.frame();
    EXPECT_TRUE(rig.snapshotNow().preview.has_value());
    rig.shutdown();
}

TEST(CoordinatorEffects, ThrowingEffectBecomesOneInternalErrorStep) {
    CoordinatorRig rig;
    rig.reachDetecting();
    // The source's stop is made to throw, so carrying out stopPreview's effect fails.
    rig.camera->source->stopError = std::make_exception_ptr(std::runtime_error("source jammed"));
    rig.send(UserIntent::stopPreview());
    EXPECT_EQ(rig.state(), AppState::error(AppError::internalInvariant("source jammed")));
    rig.shutdown();
    int internal = 0;
    for (const auto& line : rig.logLines()) {
        if (line["type"] == "error" && line["code"] == "internalInvariant") ++internal;
    }
    // A failed effect makes exactly one internal-invariant step, so the error is logged once.
    EXPECT_EQ(internal, 1);
}

TEST(CoordinatorEffects, ErrorEscapingATaskBecomesAnInternalErrorStep) {
    CoordinatorRig rig;
    rig.reachDetecting();
    // The event stream ends with an exception instead of an event, and the coordinator reports it
    // as an internal error.
    rig.camera->events.finish(std::make_exception_ptr(std::runtime_error("event stream broke")));
    rig.poll();
    EXPECT_EQ(rig.state(), AppState::error(AppError::internalInvariant("event stream broke")));
    rig.shutdown();
}

}  // namespace
}  // namespace tessarune::testing

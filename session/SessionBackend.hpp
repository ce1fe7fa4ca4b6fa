#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Simulation/SimulationScenario.hpp"
#include "core/AppState.hpp"
#include "core/CameraDescriptor.hpp"
#include "core/Duration.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/Streams.hpp"
#include "core/Time.hpp"
#include "detection/LunarDetector.hpp"
#include "session/SessionSnapshot.hpp"
#include "session/UserIntent.hpp"
#include "session_log/ConfigurationStore.hpp"
#include "session_log/SessionLogger.hpp"
#include "session_log/StorageLocations.hpp"

namespace tessarune {

// How urgently an intent must reach the session: `ahead` marks the stop request. No intent is
// reordered, the stop included: each reaches the session in the order sent, and none waits for
// the effects of another, so the stop is handled as soon as it arrives and never before an intent
// the user gave earlier.
enum class IntentPriority { normal, ahead };

// What the application hands the session machinery at launch.
struct SessionLaunch {
    StorageLocations locations;
    ConfigurationStore configurationStore{StorageLocations{}};
    GuidingConfiguration configuration;  // the loaded one; becomes the live configuration
    std::shared_ptr<TimeSource> time;
    WallClock wallClock = systemWallClock;
    std::shared_ptr<SessionLogger> logger;  // none when the session log could not be created
    LunarDetector detector{.measuresFocus = true};
    Duration tickInterval = Duration::milliseconds(250);
    std::string applicationVersion = "dev";
    SimulationScenario scenario = SimulationScenario::constantDrift();  // of the simulated camera
};

// The application's one way into a running session. Implementations run the session on threads of
// their own; every callback may come from any thread and must only hand its value over to the
// caller's thread. Callbacks are never invoked from inside the call that registered them.
class SessionBackend {
public:
    using SendCompletion = std::function<void(AppState)>;
    using ListingReport = std::function<void(CameraListing)>;
    using Done = std::function<void()>;

    virtual ~SessionBackend() = default;

    // The snapshots of the session: the latest one waits in the mailbox until taken; the mailbox
    // finishes at the end of the shutdown. Register its notifier before `start`.
    virtual LatestValueMailbox<SessionSnapshot> snapshots() const = 0;

    // Starts the session (its start is logged and the first snapshot published). Once only.
    virtual void start() = 0;

    // Hands one intent to the session, after every intent sent before it and without waiting for
    // their effects. `done` receives the state the session was in once the step that handled the
    // intent was over (also when the intent was refused).
    virtual void send(UserIntent intent, IntentPriority priority, SendCompletion done) = 0;

    // Lists the cameras that can be connected now: `report` receives the list at least once, the
    // last time not searching (an empty list when listing fails).
    virtual void availableCameras(ListingReport report) = 0;

    // The camera choices that the camera listing and the next opening follow: the scenario of the
    // simulated camera (a simulated camera already open keeps its own), and the recorded session
    // offered as the replay camera (a fresh replay source on every call; none removes it).
    virtual void chooseScenario(SimulationScenario scenario) = 0;
    virtual void chooseReplaySession(std::optional<std::filesystem::path> directory) = 0;

    // Stops guiding, closes the camera, ends the session log, finishes the snapshots and ends the
    // session's threads, all of it within `budget` from now (what the application's quit leaves
    // it; see quitBudget): `done` runs once it is over, in time for the process to end within the
    // budget.
    virtual void shutdown(Duration budget, Done done) = 0;
};

}  // namespace tessarune

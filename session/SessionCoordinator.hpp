#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/AppState.hpp"
#include "core/AsyncEvent.hpp"
#include "core/CameraDescriptor.hpp"
#include "core/Duration.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/QuitBudget.hpp"
#include "core/Streams.hpp"
#include "core/TaskGroup.hpp"
#include "core/TaskHandle.hpp"
#include "core/Time.hpp"
#include "detection/LunarDetector.hpp"
#include "hardware_interfaces/CameraProvider.hpp"
#include "hardware_interfaces/CameraSession.hpp"
#include "hardware_interfaces/GuideOutputProvider.hpp"
#include "session/EngineEffect.hpp"
#include "session/EngineInput.hpp"
#include "session/FrameAnalyzer.hpp"
#include "session/PowerActivity.hpp"
#include "session/SessionEngine.hpp"
#include "session/SessionSnapshot.hpp"
#include "session/UserIntent.hpp"
#include "session_log/ConfigurationStore.hpp"
#include "session_log/FrameRecorder.hpp"
#include "session_log/SessionLogger.hpp"

namespace tessarune {

// Runs one live session (an actor). Every input (an intent, a tick, a frame's detection, the end
// of a pulse, a camera event, the outcome of an effect) becomes one step: read the time, let the
// engine handle the input, carry out its effects in order, follow the state with the power
// activity, publish a snapshot. The engine is changed only inside a step; steps interleave only
// where an effect waits (for the camera, the guide output, the log, a file).
//
// The coordinator owns the open camera session with its guide output and the session's tasks
// (ticks, frames, pulses, camera events). Those tasks hold it weakly and run on its strand; they
// are cancelled, never awaited.
class SessionCoordinator : public std::enable_shared_from_this<SessionCoordinator> {
public:
    static constexpr const char* activityReason = "Tessarune is calibrating or guiding the mount";
    // The longest a release of the lines, or a camera's release and close when the session lets go
    // of it, is awaited (the time a quit allows). What has not ended by then runs on to its end on
    // its own; the session goes on as if the release had failed or the camera were closed, and says
    // so. A connection waits as long at most for the previous camera to be let go of.
    static constexpr Duration releaseAndCloseBound = quitBudget;
    static constexpr const char* noRecorderText =
        "Frame recording stopped: the session folder could not be created. Guiding continues.";

    struct Dependencies {
        std::shared_ptr<CameraProvider> cameraProvider;
        std::shared_ptr<TimeSource> time;
        WallClock wallClock = systemWallClock;
        std::shared_ptr<SessionLogger> logger;  // null: no session log and no frame recording
        std::optional<ConfigurationStore> configurationStore;
        LunarDetector detector;
        std::shared_ptr<FrameAnalyzer> analyzer;
        // Runs the blocking file work (the recorder's encoding and fsync, saving the configuration).
        // Empty: the coordinator's executor.
        asio::any_io_executor fileExecutor;
        Duration tickInterval = Duration::milliseconds(250);
        std::string appVersion = "dev";
        std::string sdkVersion = "unknown";
        // When given, the start asks it for the camera library's version in place of `sdkVersion`
        // (which is then not used): the version is "unknown" until it answers, and when it throws.
        // It must end in bounded time and when the provider is told to stop waiting.
        std::function<asio::awaitable<std::string>()> readSdkVersion;
        std::string osVersionText = "unknown";
        std::shared_ptr<PowerActivity> power;  // null: none
    };


    static std::shared_ptr<SessionCoordinator> create(asio::any_io_executor executor, Dependencies dependencies,
                                                      GuidingConfiguration configuration);
    ~SessionCoordinator();

    SessionCoordinator(const SessionCoordinator&) = delete;
    SessionCoordinator& operator=(const SessionCoordinator&) = delete;

    // Once per coordinator: logs the session start and creates the frame recorder (both only with
    // a logger), starts the tick task and publishes the first snapshot. Later calls do nothing.
    // The session start is the log's first line: the lines of the steps that come while the start
    // waits (for the log, for the library's version) are held and follow it, with their dates.
    asio::awaitable<void> start();
    // One step with the intent; returns the engine's state once that step and its effects are done.
    asio::awaitable<AppState> send(UserIntent intent);
    // Hands an intent over from any thread and returns at once. Intents reach the engine in the
    // order of these calls, each in a step of its own that waits for no other intent's effects;
    // `done` receives the state once its step and its effects are over (on the coordinator's
    // strand). Intents that reach the coordinator after its shutdown began are dropped without
    // their completion.
    using IntentDone = std::function<void(AppState)>;
    void submit(UserIntent intent, IntentDone done);
    // The provider's cameras; an empty list when it fails. Steps nothing.
    asio::awaitable<std::vector<CameraDescriptor>> availableCameras();
    // The same list, told as it goes (see CameraProvider::listCameras): `observer` hears at least
    // one report and nothing after the last, which is not searching (an empty list when listing
    // fails).
    asio::awaitable<std::vector<CameraDescriptor>> listCameras(CameraProvider::ListingObserver observer);
    // A snapshot of now, neither stepped nor published.
    asio::awaitable<SessionSnapshot> snapshot();
    asio::awaitable<AppState> state();
    // The orderly end of the session, at quit: stops guiding or calibrating, releases the lines,
    // closes the camera, logs the stop, the release and the session's end (in one write with one
    // sync), closes the log and finishes `snapshots`. Every wait ends by `deadline` on the time
    // source: the lines and the camera take at most the first half of what is left, the log keeps
    // the rest, so that a bad disk or a hung driver cannot hold up quitting. Without a deadline:
    // the quit budget from now.
    asio::awaitable<void> shutdown(MonotonicTime deadline);
    asio::awaitable<void> shutdown();

    // The published snapshots (newest only); finished by the shutdown. Readable from any thread.
    const LatestValueMailbox<SessionSnapshot>& snapshots() const { return snapshots_; }

private:
    struct Token {};

public:
    SessionCoordinator(Token, asio::any_io_executor executor, Dependencies dependencies,
                       GuidingConfiguration configuration);

private:
    using Self = std::shared_ptr<SessionCoordinator>;
    using Weak = std::weak_ptr<SessionCoordinator>;

    // A stop of a camera's frames, from its start to its end; one that outlives its bound runs on.
    struct FramesStop {
        std::shared_ptr<CameraSession> session;
        MonotonicTime deadline;
        AsyncEvent ended;
    };

    // A camera let go of, from its release and close to their end.
    struct Closing {
        std::string cameraID;
        std::shared_ptr<GuideOutputProvider> output;
        // Stops of its frames still under way: the release and the close come after them.
        std::vector<std::shared_ptr<FramesStop>> framesStops;
    };

    // ---- On the strand ----------------------------------------------------------------------
    static asio::awaitable<void> startOnStrand(Self self);
    static asio::awaitable<AppState> sendOnStrand(Self self, UserIntent intent);
    static asio::awaitable<void> stepNextIntent(Self self);
    static asio::awaitable<SessionSnapshot> snapshotOnStrand(Self self);
    static asio::awaitable<AppState> stateOnStrand(Self self);
    static asio::awaitable<void> shutdownOnStrand(Self self, MonotonicTime deadline);

    // The step, and the effects.
    static asio::awaitable<void> step(Self self, EngineInput input);
    static asio::awaitable<void> execute(Self self, EngineEffects effects);
    static asio::awaitable<void> executeOne(Self self, EngineEffect effect);
    static asio::awaitable<void> openCamera(Self self, std::string cameraID);
    static asio::awaitable<void> closeCamera(Self self);
    // The release and the close of a camera let go of; the closing leaves `closings_` once they end.
    static asio::awaitable<std::exception_ptr> runClose(Weak weak, std::shared_ptr<Closing> closing,
                                                        std::shared_ptr<CameraSession> session);
    void noteCamerasChanged();
    static asio::awaitable<void> applySettings(Self self, CameraSettings settings);
    static asio::awaitable<void> issuePulse(Self self, GuidePulse pulse);
    static asio::awaitable<void> releaseAll(Self self, std::string trigger);
    static asio::awaitable<void> setFrameRecording(Self self, bool on);
    static asio::awaitable<void> saveConfiguration(Self self, GuidingConfiguration configuration,
                                                   SettingsSave origin);
    static asio::awaitable<void> startFrames(Self self);
    static asio::awaitable<void> stopFrames(Self self);
    // The stop of the frames, owning its source; leaves `framesStops_` once it ends.
    static asio::awaitable<void> runFramesStop(Weak weak, std::shared_ptr<FrameSource> source,
                                               std::shared_ptr<FramesStop> stop);
    static asio::awaitable<void> writeLog(Self self, SessionEvent event);
    // The session's first log event, with `configuration` in it.
    SessionEvent sessionStartedEvent(const GuidingConfiguration& configuration) const;
    // Hands the log events of a step to the log at once, in order (held while the start line is
    // not out); gives the other effects.
    EngineEffects handOverLogs(EngineEffects effects);
    // Hands `started` (if any) to the log, then the lines held for it, in order; from then on
    // lines go to the log as they come.
    void handOverStartLine(std::optional<SessionEvent> started);
    static asio::awaitable<void> stepCameraLost(Self self, std::string reason);

    // Task bodies; each holds the coordinator weakly.
    static asio::awaitable<void> runTicks(Weak weak, std::shared_ptr<TimeSource> time, Duration interval,
                                          std::stop_token token);
    static asio::awaitable<void> runPulse(Weak weak, std::shared_ptr<GuideOutputProvider> output, GuidePulse pulse,
                                          std::stop_token token);
    // Steps the outcome of a pulse that was never sent (no guide output, or a stop came first).
    static asio::awaitable<void> runUnsentPulse(Weak weak, GuidePulse pulse, PulseOutcome outcome);
    // Steps a release of the lines that a guide output ran by itself after a late driver call.
    static asio::awaitable<void> runLateRelease(Weak weak, ReleaseReport report);
    static asio::awaitable<void> runConnectionEvents(Weak weak, UnboundedStream<ConnectionEvent> events,
                                                     std::stop_token token);
    static asio::awaitable<void> runFrames(Weak weak, std::shared_ptr<FrameSource> source, bool measuresFocus,
                                           std::shared_ptr<FrameRecorder> recorder, std::stop_token token);
    static asio::awaitable<void> processFrame(Self self, Frame frame, bool measuresFocus,
                                              std::shared_ptr<FrameRecorder> recorder, std::stop_token token);

    // A frame is being analysed (or recorded) on its way to the engine, or the frame source is
    // reading one.
    bool frameInProgress() const;
    Timestamp readTime() const;
    SessionSnapshot makeSnapshot() const;
    void publish();
    void updateActivity();
    asio::any_io_executor fileExecutor() const;
    bool logOpen() const { return deps_.logger && !logClosed_; }

    // ---- Task plumbing, in one place --------------------------------------------------------
    template <typename MakeBody>
    TaskHandle spawnTask(MakeBody&& makeBody);
    void cancelAllTasks();
    static asio::awaitable<void> internalErrorStep(Self self, std::string text);
    static asio::awaitable<void> logStatusStep(Weak weak, SessionLogStatus status);
    // Waits for the operation until `deadline`: none (false) when it did not end by then.
    template <typename T>
    static asio::awaitable<std::optional<T>> bounded(Self self, asio::awaitable<T> operation, MonotonicTime deadline);
    static asio::awaitable<bool> bounded(Self self, asio::awaitable<void> operation, MonotonicTime deadline);

    const Dependencies deps_;
    asio::strand<asio::any_io_executor> strand_;
    // Intents handed over by `submit`, oldest first; each submit starts one step that takes the
    // oldest, so the engine sees them in the order given whichever step starts first.
    struct SubmittedIntent {
        UserIntent intent;
        IntentDone done;
    };
    std::mutex inboxMutex_;
    std::deque<SubmittedIntent> inbox_;
    // Every task of the session, detached ones included.
    TaskGroup tasks_;
    SessionEngine engine_;
    std::shared_ptr<CameraSession> session_;
    std::shared_ptr<GuideOutputProvider> guideOutput_;
    TaskHandle frameTask_;
    int framesInWork_ = 0;  // frames between their arrival and their detection's step
    TaskHandle pulseTask_;
    TaskHandle tickTask_;
    TaskHandle eventsTask_;
    std::optional<PreviewImage> preview_;
    std::shared_ptr<FrameRecorder> recorder_;
    bool started_ = false;
    // The camera library's version for the session start, once the start has read it.
    std::string sdkVersion_;
    // Until the start line is handed to the log, the lines of other steps wait here, with the
    // dates they were handed over at (only with a logger).
    struct HeldLine {
        SessionEvent event;
        Date date;
    };
    bool startLineOut_ = false;
    std::vector<HeldLine> heldLines_;
    std::optional<PowerActivity::Token> activity_;
    LatestValueMailbox<SessionSnapshot> snapshots_;

    // A maximum pulse length the guide output refused as busy, pushed before the next pulse.
    std::optional<Duration> pendingMaxPulse_;
    // Camera lifecycle: an open in flight, and the cameras let go of whose close has not ended yet:
    // those still awaited (`closing_` of them) and those given up on at their bound, which run on.
    bool opening_ = false;
    int closing_ = 0;
    std::vector<std::shared_ptr<Closing>> closings_;
    // Stops of the frames under way, those given up on at their bound included.
    std::vector<std::shared_ptr<FramesStop>> framesStops_;
    // Set (and replaced) whenever a camera is let go of, a close ends or is given up on, or an open
    // has been answered.
    AsyncEvent camerasChanged_;
    bool shutdownBegun_ = false;
    bool logClosed_ = false;
    // The open camera's loss has been stepped (its events and its frames may both report it).
    bool cameraLossStepped_ = false;
};

}  // namespace tessarune

#include "session/SessionCoordinator.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "core/AsyncTools.hpp"
#include "core/QuitBudget.hpp"
#include "core/WithTimeout.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "hardware_interfaces/ErrorText.hpp"
#include "session/StateMachine.hpp"

namespace tessarune {

namespace {

// The user's text of a failed open: a camera error's own description, any other error wrapped as
// an open failure. The replay camera has no cable to check: its text names the recorded session
// and says what is wrong with it.
std::string openFailureText(std::exception_ptr error, std::string_view cameraID) {
    if (cameraID.starts_with(replayCameraIDPrefix)) {
        std::string why;
        try {
            std::rethrow_exception(error);
        } catch (const CameraError& cameraError) {
            if (const auto* failed = cameraError.as<CameraError::OpenFailed>()) {
                why = failed->detail;
            } else if (cameraError.is<CameraError::NotFound>()) {
                why = "it is no longer chosen for replay";
            } else {
                why = description(cameraError);
            }
        } catch (...) {
            why = errorText(error);
        }
        cameraID.remove_prefix(replayCameraIDPrefix.size());
        return "The recorded session " + std::string(cameraID) + " could not be replayed (" + why + ").";
    }
    try {
        std::rethrow_exception(error);
    } catch (const CameraError& cameraError) {
        return description(cameraError);
    } catch (...) {
        return description(CameraError::openFailed(errorText(error)));
    }
}

bool isActive(const AppState& state) { return state.is<AppState::Calibrating>() || state.is<AppState::Guiding>(); }

struct SaveOutcome {
    std::optional<std::string> failure;  // nothing when the file was written
    bool nextLaunchUsesDefaults = false;  // failed, and the file left gives the next launch no settings
};

// Blocking file work, run on the file executor. Either way the configuration stays in effect in
// the engine; after a failure, what the next launch will read is looked at in the file left behind.
asio::awaitable<SaveOutcome> saveConfigurationFile(ConfigurationStore store, GuidingConfiguration configuration) {
    SaveOutcome outcome;
    try {
        store.save(configuration);
    } catch (...) {
        outcome.failure = ConfigurationStore::saveFailureText(std::current_exception());
        outcome.nextLaunchUsesDefaults = !store.hasUsableFile();
    }
    co_return outcome;
}

// What a bounded wait of the shutdown may give up on runs on to its end without the caller, so each
// of these owns the object it works on: a camera, guide output or log is never destroyed while one
// of its operations is still under way.
asio::awaitable<void> closeOwned(std::shared_ptr<CameraSession> session) { co_await session->close(); }

asio::awaitable<ReleaseReport> releaseOwned(std::shared_ptr<GuideOutputProvider> output) {
    co_return co_await output->releaseAll();
}

asio::awaitable<void> holdLogOwned(std::shared_ptr<SessionLogger> logger) { co_await logger->holdUntilClose(); }

asio::awaitable<void> closeLogOwned(std::shared_ptr<SessionLogger> logger) { co_await logger->close(); }

// Why a camera is not opened while the previous one has not finished closing.
constexpr const char* previousCameraNotClosed = "the previous camera has not finished closing";

// The quit could not see the lines released: a camera call that releases one still hangs.
SessionEvent releasePendingEvent() {
    return SessionEvent::error("releasePending",
                               "The camera had not confirmed that the ST-4 lines were released when the "
                               "application ended: a guide line may still be on.",
                               "Unplug the guide cable or switch the mount off before moving it.");
}

}  // namespace

// ---- Task plumbing ---------------------------------------------------------------------------
// Every task runs on the coordinator's strand, in its task group, inside a body that catches what
// escapes it; the coordinator hears of that as an internal error, in a step of its own.

template <typename MakeBody>
TaskHandle SessionCoordinator::spawnTask(MakeBody&& makeBody) {
    Weak weak = weak_from_this();
    return tasks_.spawn(strand_, [&](std::stop_token token) -> asio::awaitable<void> {
        auto report = [weak](const std::string& text) {
            if (Self self = weak.lock()) {
                self->tasks_
                    .spawn(self->strand_,
                           [&](std::stop_token) { return internalErrorStep(self, text); })
                    .detach();
            }
        };
        return reportingErrors(makeBody(std::move(token)), std::move(report));
    });
}

asio::awaitable<void> SessionCoordinator::logStatusStep(Weak weak, SessionLogStatus status) {
    if (Self self = weak.lock()) co_await step(self, EngineInput::sessionLogChanged(std::move(status)));
}

asio::awaitable<void> SessionCoordinator::internalErrorStep(Self self, std::string text) {
    try {
        co_await step(std::move(self), EngineInput::internalError(std::move(text)));
    } catch (...) {
    }
}

void SessionCoordinator::cancelAllTasks() { tasks_.cancelAll(); }

// A failure counts like a wait that did not end in time: the shutdown goes on.
template <typename T>
asio::awaitable<std::optional<T>> SessionCoordinator::bounded(Self self, asio::awaitable<T> operation,
                                                              MonotonicTime deadline) {
    try {
        const Duration left = timeLeft(*self->deps_.time, deadline);
        co_return co_await withTimeout(self->deps_.time, std::move(operation), left);
    } catch (...) {
    }
    co_return std::nullopt;
}

asio::awaitable<bool> SessionCoordinator::bounded(Self self, asio::awaitable<void> operation, MonotonicTime deadline) {
    try {
        const Duration left = timeLeft(*self->deps_.time, deadline);
        const bool ended = co_await withTimeout(self->deps_.time, std::move(operation), left);
        co_return ended;
    } catch (...) {
    }
    co_return false;
}

// ---- Creation and the public operations --------------------------------------------------------

std::shared_ptr<SessionCoordinator> SessionCoordinator::create(asio::any_io_executor executor,
                                                               Dependencies dependencies,
                                                               GuidingConfiguration configuration) {
    return std::make_shared<SessionCoordinator>(Token{}, std::move(executor), std::move(dependencies),
                                                std::move(configuration));
}

SessionCoordinator::SessionCoordinator(Token, asio::any_io_executor executor, Dependencies dependencies,
                                       GuidingConfiguration configuration)
    : deps_(std::move(dependencies)),
      strand_(asio::make_strand(executor)),
      engine_(std::move(configuration)),
      sdkVersion_(deps_.readSdkVersion ? std::string("unknown") : deps_.sdkVersion) {}

SessionCoordinator::~SessionCoordinator() { cancelAllTasks(); }

asio::awaitable<void> SessionCoordinator::start() {
    co_await onStrand(strand_, startOnStrand(shared_from_this()));
}

asio::awaitable<AppState> SessionCoordinator::send(UserIntent intent) {
    co_return co_await onStrand(strand_, sendOnStrand(shared_from_this(), std::move(intent)));
}

void SessionCoordinator::submit(UserIntent intent, IntentDone done) {
    {
        std::lock_guard lock(inboxMutex_);
        inbox_.push_back(SubmittedIntent{std::move(intent), std::move(done)});
    }
    // Posted, so that the step never begins inside this call, even from the coordinator's strand.
    asio::post(strand_, [self = shared_from_this()] {
        asio::co_spawn(self->strand_, stepNextIntent(self), asio::detached);
    });
}

asio::awaitable<std::vector<CameraDescriptor>> SessionCoordinator::availableCameras() { return listCameras({}); }

asio::awaitable<std::vector<CameraDescriptor>> SessionCoordinator::listCameras(
    CameraProvider::ListingObserver observer) {
    const std::shared_ptr<CameraProvider> provider = deps_.cameraProvider;
    bool ended = false;
    CameraProvider::ListingObserver relay = [&observer, &ended](const CameraListing& listing) {
        if (ended) return;  // nothing after the last report
        ended = !listing.searching;
        if (observer) observer(listing);
    };
    std::vector<CameraDescriptor> cameras;
    try {
        if (provider) cameras = co_await provider->listCameras(relay);
    } catch (...) {
        cameras.clear();
    }
    // A listing that failed, or whose provider did not end it, ends here.
    if (!ended && observer) observer(CameraListing{cameras, false});
    co_return cameras;
}

asio::awaitable<SessionSnapshot> SessionCoordinator::snapshot() {
    co_return co_await onStrand(strand_, snapshotOnStrand(shared_from_this()));
}

asio::awaitable<AppState> SessionCoordinator::state() {
    co_return co_await onStrand(strand_, stateOnStrand(shared_from_this()));
}

asio::awaitable<void> SessionCoordinator::shutdown(MonotonicTime deadline) {
    co_await onStrand(strand_, shutdownOnStrand(shared_from_this(), deadline));
}

asio::awaitable<void> SessionCoordinator::shutdown() {
    co_await onStrand(strand_, shutdownOnStrand(shared_from_this(), deps_.time->now() + quitBudget));
}

// ---- On the strand ---------------------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::startOnStrand(Self self) {
    if (self->started_ || self->shutdownBegun_) co_return;
    self->started_ = true;
    if (const auto& logger = self->deps_.logger) {
        // Made before the waits below: intents are stepped while the start waits for the disk.
        self->recorder_ = FrameRecorder::create(self->strand_.get_inner_executor(), logger->sessionDirectory(),
                                                "guide camera", self->engine_.configuration().minFreeDiskSpaceBytes,
                                                FrameRecorder::defaultFreeSpace, self->fileExecutor());
        // What becomes of the log's lines (failing writes, a deleted session folder) reaches the
        // engine as a step of its own, which tells the user.
        std::function<void(SessionLogStatus)> observer = [weak = Weak(self)](SessionLogStatus status) {
            if (Self coordinator = weak.lock()) {
                coordinator->spawnTask([weak, status = std::move(status)](std::stop_token) {
                    return logStatusStep(weak, status);
                }).detach();
            }
        };
        co_await logger->observeStatus(std::move(observer));
        // A quit that came meanwhile has written the start line.
        if (self->shutdownBegun_) co_return;
        // The library's version is read only now, so that the launch never waits for it; the steps
        // that come meanwhile have their lines held until the start line is out.
        if (const auto read = self->deps_.readSdkVersion) {
            try {
                self->sdkVersion_ = co_await read();
            } catch (...) {
                self->sdkVersion_ = "unknown";
            }
            if (self->shutdownBegun_) co_return;
        }
        SessionEvent started = self->sessionStartedEvent(self->engine_.configuration());
        // A log file started again (the old one gone) begins with what this first line carries.
        co_await logger->setRestartHead(started);
        if (self->shutdownBegun_) co_return;
        self->handOverStartLine(std::move(started));
        // The start waits until its line is on disk (with the lines held for it).
        co_await logger->flush(true);
        // A quit that came while the first line was being written has ended the session's tasks:
        // none starts after it.
        if (self->shutdownBegun_) co_return;
    }
    self->tickTask_ = self->spawnTask([weak = Weak(self), time = self->deps_.time,
                                       interval = self->deps_.tickInterval](std::stop_token token) {
        return runTicks(weak, time, interval, std::move(token));
    });
    self->publish();
}

asio::awaitable<AppState> SessionCoordinator::sendOnStrand(Self self, UserIntent intent) {
    co_await step(self, EngineInput::intent(std::move(intent)));
    co_return self->engine_.state();
}

asio::awaitable<void> SessionCoordinator::stepNextIntent(Self self) {
    // The oldest intent, taken right before the engine handles it (no wait in between).
    std::optional<SubmittedIntent> next;
    {
        std::lock_guard lock(self->inboxMutex_);
        if (self->inbox_.empty()) co_return;
        next.emplace(std::move(self->inbox_.front()));
        self->inbox_.pop_front();
    }
    if (self->shutdownBegun_) co_return;
    try {
        co_await step(self, EngineInput::intent(std::move(next->intent)));
    } catch (...) {
        // The completion still gets the state the step left.
    }
    try {
        if (next->done) next->done(self->engine_.state());
    } catch (...) {
    }
}

asio::awaitable<SessionSnapshot> SessionCoordinator::snapshotOnStrand(Self self) { co_return self->makeSnapshot(); }

asio::awaitable<AppState> SessionCoordinator::stateOnStrand(Self self) { co_return self->engine_.state(); }

// ---- The step --------------------------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::step(Self self, EngineInput input) {
    // After the shutdown began, an input that still arrives (the aborted pulse's result, an intent)
    // only gets its events logged, and nothing at all once the log is closed.
    if (self->shutdownBegun_ && !self->logOpen()) co_return;
    const Timestamp now = self->readTime();
    EngineEffects effects = self->handOverLogs(self->engine_.handle(input, now));
    co_await execute(self, std::move(effects));
    if (self->shutdownBegun_) co_return;
    self->updateActivity();
    self->publish();
}

asio::awaitable<void> SessionCoordinator::execute(Self self, EngineEffects effects) {
    for (EngineEffect& effect : effects) {
        if (self->shutdownBegun_ && !effect.is<EngineEffect::Log>()) continue;
        std::optional<std::string> failure;
        try {
            co_await executeOne(self, std::move(effect));
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        // An effect that throws is a fault of this program: the engine hears of it as one step.
        if (failure && !self->shutdownBegun_) co_await step(self, EngineInput::internalError(std::move(*failure)));
    }
}

asio::awaitable<void> SessionCoordinator::executeOne(Self self, EngineEffect effect) {
    using E = EngineEffect;
    if (auto* open = effect.as<E::OpenCamera>()) {
        co_await openCamera(self, std::move(open->cameraID));
    } else if (auto* apply = effect.as<E::ApplySettings>()) {
        co_await applySettings(self, std::move(apply->settings));
    } else if (auto* issue = effect.as<E::IssuePulse>()) {
        co_await issuePulse(self, issue->pulse);
    } else if (auto* release = effect.as<E::ReleaseAll>()) {
        co_await releaseAll(self, std::move(release->trigger));
    } else if (auto* log = effect.as<E::Log>()) {
        co_await self->writeLog(self, std::move(log->event));
    } else if (auto* recording = effect.as<E::SetFrameRecording>()) {
        co_await setFrameRecording(self, recording->enabled);
    } else if (auto* save = effect.as<E::SaveConfiguration>()) {
        co_await saveConfiguration(self, std::move(save->configuration), save->origin);
    } else if (effect.is<E::CloseCamera>()) {
        co_await closeCamera(self);
    } else if (effect.is<E::StartFrames>()) {
        co_await startFrames(self);
    } else if (effect.is<E::StopFrames>()) {
        co_await stopFrames(self);
    } else if (effect.is<E::AbortPulse>()) {
        self->pulseTask_.cancel();
    }
}

EngineEffects SessionCoordinator::handOverLogs(EngineEffects effects) {
    // The events of a step go to the log the moment the engine has decided them, before anything
    // else can run: the log then follows the engine's order (each state change starting where the
    // one before ended), whatever the step's other effects wait for. Nothing waits for the disk.
    EngineEffects rest;
    rest.reserve(effects.size());
    for (EngineEffect& effect : effects) {
        if (auto* log = effect.as<EngineEffect::Log>()) {
            if (!logOpen()) continue;
            if (startLineOut_) {
                deps_.logger->post(std::move(log->event), deps_.wallClock());
            } else {
                heldLines_.push_back(HeldLine{std::move(log->event), deps_.wallClock()});
            }
        } else {
            rest.push_back(std::move(effect));
        }
    }
    return rest;
}

void SessionCoordinator::handOverStartLine(std::optional<SessionEvent> started) {
    startLineOut_ = true;
    std::vector<HeldLine> held = std::exchange(heldLines_, {});
    if (!logOpen()) return;
    // Handed over one after the other, they are numbered and written in this order.
    if (started) deps_.logger->post(std::move(*started), deps_.wallClock());
    for (HeldLine& line : held) deps_.logger->post(std::move(line.event), line.date);
}

SessionEvent SessionCoordinator::sessionStartedEvent(const GuidingConfiguration& configuration) const {
    return SessionEvent::sessionStarted(deps_.appVersion, sdkVersion_, deps_.osVersionText, "app", configuration);
}

asio::awaitable<void> SessionCoordinator::writeLog(Self self, SessionEvent event) {
    if (!self->logOpen()) co_return;
    // The date of the moment the event is handed over, not the step's.
    if (!self->startLineOut_) {
        self->heldLines_.push_back(HeldLine{std::move(event), self->deps_.wallClock()});
        co_return;
    }
    const std::shared_ptr<SessionLogger> logger = self->deps_.logger;
    co_await logger->log(std::move(event), self->deps_.wallClock());
}

// ---- Effects ---------------------------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::openCamera(Self self, std::string cameraID) {
    if (self->shutdownBegun_) co_return;
    // One camera at a time: a connection asked for while another open is in flight waits until
    // that one has been answered (every open is bounded), then is taken as if asked for now: the
    // engine refuses it when a camera is connected by then, and otherwise it is carried out.
    if (self->opening_) {
        while (self->opening_ && !self->shutdownBegun_) {
            const AsyncEvent changed = self->camerasChanged_;
            co_await changed.wait();
        }
        if (self->shutdownBegun_) co_return;
        if (!self->engine_.state().is<AppState::Disconnected>()) {
            co_await step(self, EngineInput::intent(UserIntent::connect(std::move(cameraID))));
            co_return;
        }
    }
    // Until the engine has heard how the open went: a camera that is open before that is this
    // open's, not one still on its way out. Its end is news for a connection waiting its turn.
    struct Opening {
        SessionCoordinator& coordinator;
        explicit Opening(SessionCoordinator& c) : coordinator(c) { coordinator.opening_ = true; }
        ~Opening() {
            coordinator.opening_ = false;
            try {
                coordinator.noteCamerasChanged();
            } catch (...) {
                // Out of memory: a connection waiting its turn then ends with the shutdown.
            }
        }
        Opening(const Opening&) = delete;
        Opening& operator=(const Opening&) = delete;
    };
    const Opening opening(*self);

    // The previous camera may still be on its way out: the step that let go of it has not reached
    // its close yet, or the close runs. Each of those waits is bounded; this one waits no longer
    // than one such bound either.
    const std::shared_ptr<TimeSource> time = self->deps_.time;
    const MonotonicTime until = time->now() + releaseAndCloseBound;
    while (self->session_ || self->closing_ > 0) {
        const Duration left = timeLeft(*time, until);
        if (left <= Duration::zero()) break;
        const AsyncEvent changed = self->camerasChanged_;
        const bool news = co_await changed.waitFor(time, left);
        (void)news;
    }
    if (self->shutdownBegun_) co_return;

    std::shared_ptr<CameraSession> session;
    std::optional<std::string> failure;
    const bool stillClosing =
        self->session_ || std::any_of(self->closings_.begin(), self->closings_.end(),
                                      [&](const auto& closing) { return closing->cameraID == cameraID; });
    if (stillClosing) {
        // Opening it again would only wait behind the close that hangs, or take a second camera.
        failure = openFailureText(std::make_exception_ptr(CameraError::openFailed(previousCameraNotClosed)), cameraID);
    } else {
        try {
            const std::shared_ptr<CameraProvider> provider = self->deps_.cameraProvider;
            if (!provider) throw CameraError::notFound();
            session = co_await provider->openCamera(cameraID);
            if (!session) throw CameraError::openFailed("no camera session");
        } catch (...) {
            failure = openFailureText(std::current_exception(), cameraID);
        }
    }

    if (self->shutdownBegun_) {
        // Opened too late: nobody will close it, so release and close it at once.
        if (session) {
            const MonotonicTime deadline = self->deps_.time->now() + quitBudget;
            if (auto output = session->guideOutput()) {
                (void)co_await bounded<ReleaseReport>(self, releaseOwned(output), deadline);
            }
            co_await bounded(self, closeOwned(session), deadline);
        }
        co_return;
    }
    if (failure) {
        co_await step(self, EngineInput::cameraConnectFailed(std::move(*failure)));
        co_return;
    }

    self->session_ = session;
    self->guideOutput_ = session->guideOutput();
    self->pendingMaxPulse_.reset();
    self->cameraLossStepped_ = false;
    if (const auto output = self->guideOutput_) {
        // A driver call the output gave up on may return at any time, also after the camera was let
        // go of: the release of the lines that follows it is logged like any other.
        output->observeLateReleases([weak = Weak(self)](ReleaseReport report) {
            if (Self coordinator = weak.lock()) {
                coordinator->spawnTask([weak, report = std::move(report)](std::stop_token) {
                    return runLateRelease(weak, report);
                }).detach();
            }
        });
        // A refusal leaves the output's own limit in force.
        (void)co_await output->setMaxPulse(self->engine_.configuration().maxPulseDuration);
    }
    UnboundedStream<ConnectionEvent> events = session->connectionEvents();
    self->eventsTask_ = self->spawnTask([weak = Weak(self), events](std::stop_token token) {
        return runConnectionEvents(weak, events, std::move(token));
    });
    const CameraSettings settings = co_await session->currentSettings();
    // Closed (by a shutdown) while we waited: its connection is not news any more.
    if (self->session_ != session) co_return;
    co_await step(self, EngineInput::cameraConnected(session->descriptor(), self->guideOutput_ != nullptr, settings,
                                                     session->limits(), session->supportsSettings()));
}

asio::awaitable<void> SessionCoordinator::closeCamera(Self self) {
    // Take what this close is about before the first wait, so that a later open cannot have its
    // new camera closed by us and we never close a camera twice.
    std::shared_ptr<CameraSession> session = std::move(self->session_);
    std::shared_ptr<GuideOutputProvider> output = std::move(self->guideOutput_);
    self->session_.reset();
    self->guideOutput_.reset();
    self->preview_.reset();
    self->frameTask_ = TaskHandle();
    self->pulseTask_.cancel();
    self->eventsTask_.cancel();
    if (!session && !output) co_return;

    // The release and the close run on their own, owning the camera, and are awaited within the
    // bound: a driver that never answers keeps only them, never the session or the next camera.
    auto closing = std::make_shared<Closing>(Closing{session ? session->descriptor().id : std::string(), output, {}});
    const MonotonicTime now = self->deps_.time->now();
    MonotonicTime deadline = now + releaseAndCloseBound;
    for (const std::shared_ptr<FramesStop>& stop : self->framesStops_) {
        if (!session || stop->session != session) continue;
        closing->framesStops.push_back(stop);
        // A camera that did not stop its frames within their bound is not waited for once more.
        if (stop->deadline <= now) deadline = now;
    }
    self->closings_.push_back(closing);
    ++self->closing_;
    self->noteCamerasChanged();
    const std::optional<std::exception_ptr> ended =
        co_await bounded<std::exception_ptr>(self, runClose(Weak(self), closing, session), deadline);
    --self->closing_;
    self->noteCamerasChanged();
    if (!ended) {
        // Given up on: the session goes on without the camera, which stays in `closings_` until
        // its close ends.
        if (!self->shutdownBegun_) co_await step(self, EngineInput::cameraNotClosed(releaseAndCloseBound));
        co_return;
    }
    if (*ended) std::rethrow_exception(*ended);
}

asio::awaitable<std::exception_ptr> SessionCoordinator::runClose(Weak weak, std::shared_ptr<Closing> closing,
                                                                 std::shared_ptr<CameraSession> session) {
    std::exception_ptr error;
    try {
        for (const std::shared_ptr<FramesStop>& stop : closing->framesStops) co_await stop->ended.wait();
        if (const auto output = closing->output) (void)co_await output->releaseAll();  // the report is not logged
        if (session) co_await session->close();
    } catch (...) {
        error = std::current_exception();
    }
    if (Self self = weak.lock()) {
        std::erase(self->closings_, closing);
        self->noteCamerasChanged();
    }
    co_return error;
}

void SessionCoordinator::noteCamerasChanged() { std::exchange(camerasChanged_, AsyncEvent{}).set(); }

asio::awaitable<void> SessionCoordinator::applySettings(Self self, CameraSettings settings) {
    const std::shared_ptr<CameraSession> session = self->session_;
    if (!session) co_return;
    std::optional<std::string> rejection;
    try {
        co_await session->apply(settings);
    } catch (...) {
        rejection = errorText(std::current_exception());
    }
    if (rejection) {
        co_await step(self, EngineInput::cameraSettingsRejected(std::move(*rejection)));
    } else {
        co_await step(self, EngineInput::cameraSettingsApplied(std::move(settings)));
    }
}

asio::awaitable<void> SessionCoordinator::issuePulse(Self self, GuidePulse pulse) {
    const std::shared_ptr<GuideOutputProvider> output = self->guideOutput_;
    if (!output) {
        // Fails later, as a step of its own, once the current effects are done.
        self->spawnTask([weak = Weak(self), pulse](std::stop_token) {
            return runUnsentPulse(weak, pulse, PulseOutcome::failed(GuideOutputError::disconnected()));
        }).detach();
        co_return;
    }
    if (self->pendingMaxPulse_) {
        // A limit that the output refused as busy at the last save goes in before this pulse.
        const Duration limit = *self->pendingMaxPulse_;
        const auto refusal = co_await output->setMaxPulse(limit);
        if (!(refusal && refusal->is<GuideOutputError::Busy>()) && self->pendingMaxPulse_ == limit) {
            self->pendingMaxPulse_.reset();
        }
        // The quit began meanwhile and has released the lines: this pulse never starts.
        if (self->shutdownBegun_) {
            co_await step(self, EngineInput::pulseFinished(pulse, PulseOutcome::aborted()));
            co_return;
        }
    }
    // This step may have waited for an earlier effect (a camera applying settings) while another
    // step moved the session on: a pulse planned before a stop must not go out after it. It ends
    // aborted, as the stop would have ended it had it been sent.
    const std::optional<GuidePulse>& inFlight = self->engine_.pulseInFlight();
    if (!inFlight || inFlight->id() != pulse.id() ||
        !StateMachine::allowsPulse(self->engine_.state(), pulse.origin(), self->engine_.guideOutputConnected())) {
        self->spawnTask([weak = Weak(self), pulse](std::stop_token) {
            return runUnsentPulse(weak, pulse, PulseOutcome::aborted());
        }).detach();
        co_return;
    }
    // The previous pulse task runs on unowned; it has delivered or will deliver its own outcome.
    self->pulseTask_.detach();
    self->pulseTask_ = self->spawnTask([weak = Weak(self), output, pulse](std::stop_token token) {
        return runPulse(weak, output, pulse, std::move(token));
    });
}

asio::awaitable<void> SessionCoordinator::releaseAll(Self self, std::string trigger) {
    std::optional<ReleaseReport> report;
    if (const auto output = self->guideOutput_) {
        // A release that does not end within the bound confirms only the lines its returned calls
        // showed off: the step goes on (to the camera's close, say), and the user is told to pull
        // the cable.
        const MonotonicTime deadline = self->deps_.time->now() + releaseAndCloseBound;
        std::optional<ReleaseReport> released = co_await bounded<ReleaseReport>(self, releaseOwned(output), deadline);
        report = released ? std::move(*released) : output->releaseProgress();
    }
    // Handled at once, without an activity update or a snapshot of its own.
    const Timestamp now = self->readTime();
    EngineEffects effects =
        self->handOverLogs(self->engine_.handle(EngineInput::guideOutputReleased(std::move(trigger), report), now));
    co_await execute(self, std::move(effects));
}

asio::awaitable<void> SessionCoordinator::setFrameRecording(Self self, bool on) {
    if (const auto recorder = self->recorder_) {
        co_await recorder->setRecording(on);
    } else if (on) {
        // Nothing can be recorded without a session folder; say so rather than claim a recording.
        co_await step(self, EngineInput::frameRecordingStopped(noRecorderText));
    }
}

asio::awaitable<void> SessionCoordinator::saveConfiguration(Self self, GuidingConfiguration configuration,
                                                            SettingsSave origin) {
    if (const auto output = self->guideOutput_) {
        // The new longest pulse applies now, not only after the next connection. While a pulse runs
        // the output refuses it as busy; it then goes in before the next pulse. Other refusals
        // leave the output's limit, as at opening.
        const Duration limit = configuration.maxPulseDuration;
        const auto refusal = co_await output->setMaxPulse(limit);
        if (refusal && refusal->is<GuideOutputError::Busy>()) {
            self->pendingMaxPulse_ = limit;
        } else {
            self->pendingMaxPulse_.reset();
        }
    }
    // A log file started again from now on carries the configuration in force.
    if (const auto logger = self->deps_.logger) co_await logger->setRestartHead(self->sessionStartedEvent(configuration));
    // The free-space floor holds from the next recorded frame on.
    if (const auto recorder = self->recorder_) {
        co_await recorder->setMinimumFreeBytes(configuration.minFreeDiskSpaceBytes);
    }
    SaveOutcome outcome{"no settings file is kept in this session", false};
    if (self->deps_.configurationStore) {
        outcome = co_await asio::co_spawn(
            self->fileExecutor(), saveConfigurationFile(*self->deps_.configurationStore, std::move(configuration)),
            asio::use_awaitable);
    }
    // The outcome is known only now: the engine says "saved" or why not.
    co_await step(self,
                  EngineInput::configurationSaved(origin, std::move(outcome.failure), outcome.nextLaunchUsesDefaults));
}

asio::awaitable<void> SessionCoordinator::startFrames(Self self) {
    const std::shared_ptr<CameraSession> session = self->session_;
    if (!session) co_return;
    self->frameTask_.cancel();
    std::shared_ptr<FrameSource> source = session->makeFrameSource();
    self->frameTask_ = self->spawnTask([weak = Weak(self), source, measuresFocus = self->deps_.detector.measuresFocus,
                                        recorder = self->recorder_](std::stop_token token) {
        return runFrames(weak, source, measuresFocus, recorder, std::move(token));
    });
}

asio::awaitable<void> SessionCoordinator::stopFrames(Self self) {
    self->frameTask_ = TaskHandle();
    const std::shared_ptr<CameraSession> session = self->session_;
    if (!session) co_return;
    // Bounded like the release and the close: a driver that runs its calls one at a time stops the
    // frames only once a call before it has returned, and that call may hang. A stop given up on
    // runs on; the camera's release and close come after it.
    const std::shared_ptr<TimeSource> time = self->deps_.time;
    auto stop = std::make_shared<FramesStop>(FramesStop{session, time->now() + releaseAndCloseBound, AsyncEvent{}});
    self->framesStops_.push_back(stop);
    (void)co_await withTimeout(time, runFramesStop(Weak(self), session->makeFrameSource(), stop),
                               releaseAndCloseBound);
}

asio::awaitable<void> SessionCoordinator::runFramesStop(Weak weak, std::shared_ptr<FrameSource> source,
                                                        std::shared_ptr<FramesStop> stop) {
    std::exception_ptr error;
    try {
        co_await source->stop();
    } catch (...) {
        error = std::current_exception();
    }
    stop->ended.set();
    if (Self self = weak.lock()) std::erase(self->framesStops_, stop);
    if (error) std::rethrow_exception(error);
}

// ---- Tasks -----------------------------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::runTicks(Weak weak, std::shared_ptr<TimeSource> time, Duration interval,
                                                   std::stop_token token) {
    while (!token.stop_requested()) {
        const bool elapsed = co_await time->sleep(interval, token);
        if (!elapsed) co_return;
        Self self = weak.lock();
        if (!self) co_return;
        co_await step(self, EngineInput::tick(self->frameInProgress()));
        if (self->logOpen()) {
            const std::shared_ptr<SessionLogger> logger = self->deps_.logger;
            co_await logger->flushIfDue();
        }
    }
}

asio::awaitable<void> SessionCoordinator::runPulse(Weak weak, std::shared_ptr<GuideOutputProvider> output,
                                                   GuidePulse pulse, std::stop_token token) {
    // The token only cuts the pulse short; the output then reports it aborted, and that outcome is
    // stepped like any other.
    const PulseOutcome outcome = co_await output->pulse(pulse, std::move(token));
    if (Self self = weak.lock()) co_await step(self, EngineInput::pulseFinished(pulse, outcome));
}

asio::awaitable<void> SessionCoordinator::stepCameraLost(Self self, std::string reason) {
    // A camera that goes away often says so twice (its event stream and its failing frames): the
    // engine hears of one loss once.
    if (self->cameraLossStepped_) co_return;
    self->cameraLossStepped_ = true;
    co_await step(self, EngineInput::cameraLost(std::move(reason)));
}

asio::awaitable<void> SessionCoordinator::runUnsentPulse(Weak weak, GuidePulse pulse, PulseOutcome outcome) {
    if (Self self = weak.lock()) co_await step(self, EngineInput::pulseFinished(pulse, outcome));
}

asio::awaitable<void> SessionCoordinator::runLateRelease(Weak weak, ReleaseReport report) {
    if (Self self = weak.lock()) co_await step(self, EngineInput::guideOutputReleased("lateCall", std::move(report)));
}

asio::awaitable<void> SessionCoordinator::runConnectionEvents(Weak weak, UnboundedStream<ConnectionEvent> events,
                                                              std::stop_token token) {
    for (;;) {
        std::optional<ConnectionEvent> event = co_await events.next(token);
        if (!event) co_return;
        Self self = weak.lock();
        if (!self) continue;
        if (const auto* lost = event->as<ConnectionEvent::Disconnected>()) {
            co_await stepCameraLost(self, lost->detail);
        } else if (const auto* transient = event->as<ConnectionEvent::TransientError>()) {
            co_await step(self, EngineInput::cameraTransientError(transient->detail));
        }
    }
}

asio::awaitable<void> SessionCoordinator::runFrames(Weak weak, std::shared_ptr<FrameSource> source,
                                                    bool measuresFocus, std::shared_ptr<FrameRecorder> recorder,
                                                    std::stop_token token) {
    std::optional<std::string> failure;
    try {
        NewestOnlyStream<Frame> stream = co_await source->start();
        for (;;) {
            std::optional<Frame> frame = co_await stream.next(token);
            if (!frame) break;  // stopped, or the stream ended
            Self self = weak.lock();
            if (!self) break;
            co_await processFrame(std::move(self), std::move(*frame), measuresFocus, recorder, token);
            if (token.stop_requested()) break;
        }
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!failure || token.stop_requested()) co_return;
    if (Self self = weak.lock()) co_await stepCameraLost(self, std::move(*failure));
}

bool SessionCoordinator::frameInProgress() const {
    if (framesInWork_ > 0) return true;
    if (!session_ || !frameTask_.isActive()) return false;
    const std::shared_ptr<FrameSource> source = session_->makeFrameSource();
    return source && source->isReadingFrame();
}

asio::awaitable<void> SessionCoordinator::processFrame(Self self, Frame frame, bool measuresFocus,
                                                       std::shared_ptr<FrameRecorder> recorder, std::stop_token token) {
    // From the frame's arrival to its detection, frames are not stalling however long it takes.
    struct InWork {
        explicit InWork(int& count) : count_(count) { ++count_; }
        ~InWork() { --count_; }
        InWork(const InWork&) = delete;
        InWork& operator=(const InWork&) = delete;
        int& count_;
    };
    const InWork inWork(self->framesInWork_);
    // The configuration for this frame is the engine's now; changes made during the analysis apply
    // from the next frame on.
    GuidingConfiguration configuration = self->engine_.detectorConfiguration();
    const std::shared_ptr<FrameAnalyzer> analyzer = self->deps_.analyzer;
    if (!analyzer) co_return;
    FrameAnalysis analysis = co_await analyzer->analyze(frame, std::move(configuration), measuresFocus);
    // Frames were stopped (or the camera closed) during the analysis: this frame is not wanted.
    if (token.stop_requested()) co_return;
    if (recorder) {
        // The file notes the camera's unbinned pixel size when the camera is still open.
        const double pixelSize = self->session_ ? self->session_->descriptor().pixelSizeMicrons : 0.0;
        std::optional<std::string> stopped = co_await recorder->record(frame, pixelSize);
        // The recorder stopping is news even when this frame is no longer wanted.
        if (stopped) co_await step(self, EngineInput::frameRecordingStopped(std::move(*stopped)));
        if (token.stop_requested()) co_return;
    }
    // The preview of this frame goes in right before its detection is stepped, nothing in between.
    self->preview_ = std::move(analysis.preview);
    co_await step(self, EngineInput::detection(std::move(analysis.detection),
                                               FrameInfo(frame, std::move(analysis.brightness))));
}

// ---- Shutdown --------------------------------------------------------------------------------

asio::awaitable<void> SessionCoordinator::shutdownOnStrand(Self self, MonotonicTime deadline) {
    if (self->shutdownBegun_) co_return;
    self->shutdownBegun_ = true;
    // The lines and the camera may take the first half of what is left; the record of the quit
    // keeps the rest, so that it is written even when the camera hangs.
    const MonotonicTime devicesDeadline = partWay(self->deps_.time->now(), deadline, 0.5);

    // A calibration or guiding in progress is stopped; only the events of that step are kept.
    EngineEffects stopEvents;
    if (isActive(self->engine_.state())) {
        EngineEffects effects =
            self->engine_.handle(EngineInput::intent(UserIntent::stopGuiding()), self->readTime());
        for (EngineEffect& effect : effects) {
            if (effect.is<EngineEffect::Log>()) stopEvents.push_back(std::move(effect));
        }
    }
    self->pulseTask_.cancel();

    // The camera is this shutdown's from here on: a close or open in flight leaves it alone.
    std::shared_ptr<CameraSession> session = std::move(self->session_);
    std::shared_ptr<GuideOutputProvider> output = std::move(self->guideOutput_);
    self->session_.reset();
    self->guideOutput_.reset();
    self->preview_.reset();
    self->noteCamerasChanged();

    // From here on the log only gathers its lines: the stop, the release and the session's end go
    // out together when it closes, in one write with one sync, so that a slow disk can neither keep
    // a line on nor hold the quit up.
    if (self->logOpen()) {
        const std::shared_ptr<SessionLogger> logger = self->deps_.logger;
        co_await bounded(self, holdLogOwned(logger), deadline);
        // A start that still waits (for the log, for the library's version) leaves its line to the
        // quit: first, with the version known by now; the lines held for it follow.
        if (!self->startLineOut_) {
            std::optional<SessionEvent> started;
            if (self->started_) started = self->sessionStartedEvent(self->engine_.configuration());
            self->handOverStartLine(std::move(started));
        }
    }
    for (EngineEffect& effect : stopEvents) {
        co_await bounded(self, self->writeLog(self, std::move(effect.as<EngineEffect::Log>()->event)), deadline);
    }

    std::optional<ReleaseReport> report;
    // A release that did not end in time confirms only the lines its returned calls showed off.
    bool releaseUnconfirmed = false;
    if (output) {
        std::optional<ReleaseReport> released =
            co_await bounded<ReleaseReport>(self, releaseOwned(output), devicesDeadline);
        if (released) {
            report = std::move(*released);
        } else {
            // What the calls that did return showed: the lines known off by now.
            report = output->releaseProgress();
            releaseUnconfirmed = true;
        }
    }
    co_await bounded(self, self->writeLog(self, SessionEvent::guideOutputReleased("quit", report)), deadline);

    self->frameTask_.cancel();
    self->tickTask_.cancel();
    self->eventsTask_.cancel();
    // Every task of the session ends now (an aborted pulse still reports back, and its events are
    // logged), each within the bound.
    self->cancelAllTasks();
    (void)co_await self->tasks_.allEnded(self->deps_.time, timeLeft(*self->deps_.time, devicesDeadline));

    if (session) co_await bounded(self, closeOwned(session), devicesDeadline);

    if (self->activity_) {
        if (self->deps_.power) self->deps_.power->end(*self->activity_);
        self->activity_.reset();
    }

    // Asked last, so that a release that ended meanwhile (the camera's close waits for its calls)
    // counts; the output answers without waiting for the driver.
    // A camera let go of earlier whose close still hangs may have a line on too.
    const bool releasePending =
        releaseUnconfirmed || (output && !output->unreleasedLines().empty()) ||
        std::any_of(self->closings_.begin(), self->closings_.end(), [](const std::shared_ptr<Closing>& closing) {
            return closing->output && !closing->output->unreleasedLines().empty();
        });

    if (self->logOpen()) {
        // Events the engine holds back to coalesce them would otherwise leave only on a later tick.
        for (SessionEvent& held : self->engine_.takeHeldLogEvents()) {
            co_await bounded(self, self->writeLog(self, std::move(held)), deadline);
        }
        // A line that may still be on is said in the quit's last write, right before the end.
        if (releasePending) co_await bounded(self, self->writeLog(self, releasePendingEvent()), deadline);
        co_await bounded(self, self->writeLog(self, SessionEvent::sessionEnded("quit")), deadline);
        self->logClosed_ = true;
        const std::shared_ptr<SessionLogger> logger = self->deps_.logger;
        co_await bounded(self, closeLogOwned(logger), deadline);
    }
    self->logClosed_ = true;
    self->snapshots_.finish();
}

// ---- Helpers ---------------------------------------------------------------------------------

Timestamp SessionCoordinator::readTime() const { return Timestamp{deps_.time->now(), deps_.wallClock()}; }

SessionSnapshot SessionCoordinator::makeSnapshot() const {
    // A reading of its own: the time-dependent fields are for the moment the snapshot is built.
    return SessionSnapshot::make(engine_, readTime(), preview_);
}

void SessionCoordinator::publish() { snapshots_.publish(makeSnapshot()); }

void SessionCoordinator::updateActivity() {
    const bool active = isActive(engine_.state());
    if (active && !activity_) {
        if (deps_.power) activity_ = deps_.power->begin(activityReason);
    } else if (!active && activity_) {
        if (deps_.power) deps_.power->end(*activity_);
        activity_.reset();
    }
}

asio::any_io_executor SessionCoordinator::fileExecutor() const {
    return deps_.fileExecutor ? deps_.fileExecutor : strand_.get_inner_executor();
}

}  // namespace tessarune

#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/Duration.hpp"
#include "session/CompositeCameraProvider.hpp"
#include "session/SessionBackend.hpp"
#include "session/SessionCoordinator.hpp"
#include "session/SessionMachinery.hpp"

namespace tessarune {

// The session backend over a coordinator that runs on the machinery's session thread. The send
// completions, the camera reports and the snapshots' notifier are called on the session thread,
// the shutdown's `done` on the shutdown's own thread (the caller moves each to its own thread).
//
// Every intent is handed to the coordinator at once, in a step of its own: intents reach the
// engine in the order they were sent, and none waits for another's effects (a camera that takes
// seconds to open, a settings save on a slow disk), so a stop is handled as soon as it arrives and
// never before an intent the user gave earlier. The shutdown runs on a thread of its own, within
// the budget it is given: the coordinator's shutdown, then the machinery's teardown, which joins
// the session thread, then `done`. Intents that have not reached the engine when the shutdown
// begins are dropped without their completion, and so are intents sent after it. A second
// shutdown request is ignored (its `done` is not called).
class CoordinatorBackend final : public SessionBackend {
public:
    // How a shutdown's budget is shared out, as the parts of it by whose end each step must be
    // over: the coordinator's orderly shutdown, the wait for it (should the session thread be
    // blocked), and the teardown of the threads; the rest is the application's, to end the process.
    static constexpr double coordinatorPart = 0.75;
    static constexpr double coordinatorWaitPart = 0.8;
    static constexpr double teardownPart = 0.95;

    // `cameras` receives the camera choices; null: they are ignored (tests over another provider).
    CoordinatorBackend(std::shared_ptr<SessionMachinery> machinery, std::shared_ptr<SessionCoordinator> coordinator,
                       std::shared_ptr<CompositeCameraProvider> cameras);
    // Shuts down (within the quit budget, without a `done`) when that was not asked for.
    ~CoordinatorBackend() override;
    CoordinatorBackend(const CoordinatorBackend&) = delete;
    CoordinatorBackend& operator=(const CoordinatorBackend&) = delete;

    LatestValueMailbox<SessionSnapshot> snapshots() const override { return coordinator_->snapshots(); }
    void start() override;
    void send(UserIntent intent, IntentPriority priority, SendCompletion done) override;
    void availableCameras(ListingReport report) override;
    void chooseScenario(SimulationScenario scenario) override;
    void chooseReplaySession(std::optional<std::filesystem::path> directory) override;
    void shutdown(Duration budget, Done done) override;

private:
    void runShutdown(Duration budget);

    // Declared so that the coordinator and the camera provider go before the machinery's threads.
    std::shared_ptr<SessionMachinery> machinery_;
    std::shared_ptr<SessionCoordinator> coordinator_;
    std::shared_ptr<CompositeCameraProvider> cameras_;
    std::mutex sendMutex_;
    bool closed_ = false;  // the shutdown has begun: intents are dropped
    std::mutex shutdownMutex_;
    bool shutdownAsked_ = false;
    std::thread shutdownThread_;
};

}  // namespace tessarune

#include "session/CoordinatorBackend.hpp"

#include "core/QuitBudget.hpp"
#include "core/ShutdownGate.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <stop_token>
#include <utility>
#include <vector>

namespace tessarune {

namespace {

asio::awaitable<void> shutDownCoordinator(std::shared_ptr<SessionCoordinator> coordinator, MonotonicTime deadline,
                                          std::shared_ptr<ShutdownGate> gate) {
    try {
        co_await coordinator->shutdown(deadline);
    } catch (...) {
        // The teardown goes on all the same.
    }
    gate->finish();
}

asio::awaitable<void> startCoordinator(std::shared_ptr<SessionCoordinator> coordinator) {
    try {
        co_await coordinator->start();
    } catch (...) {
        // The coordinator reports its own failures in its snapshots.
    }
}

asio::awaitable<void> listCameras(std::shared_ptr<SessionCoordinator> coordinator,
                                  SessionBackend::ListingReport report) {
    // Every report goes out as it comes; the coordinator ends the listing with one that is not
    // searching, a failed one included.
    CameraProvider::ListingObserver relay = [&report](const CameraListing& listing) {
        try {
            if (report) report(listing);
        } catch (...) {
        }
    };
    try {
        co_await coordinator->listCameras(relay);
    } catch (...) {
        // Nothing escapes the task.
    }
}

// Runs `body` as a detached task of the runtime's group on the session thread.
template <typename MakeBody>
void spawnDetached(SessionMachinery& machinery, MakeBody makeBody) {
    TaskHandle task = machinery.runtime().tasks().spawn(machinery.sessionExecutor(), std::move(makeBody));
    task.detach();
}

}  // namespace

CoordinatorBackend::CoordinatorBackend(std::shared_ptr<SessionMachinery> machinery,
                                       std::shared_ptr<SessionCoordinator> coordinator,
                                       std::shared_ptr<CompositeCameraProvider> cameras)
    : machinery_(std::move(machinery)), coordinator_(std::move(coordinator)), cameras_(std::move(cameras)) {
    if (!machinery_ || !coordinator_) throw std::invalid_argument("a coordinator backend needs its machinery");
}

CoordinatorBackend::~CoordinatorBackend() {
    bool runHere = false;
    {
        std::lock_guard lock(shutdownMutex_);
        if (!shutdownAsked_) {
            shutdownAsked_ = true;
            runHere = true;
        }
    }
    if (runHere) {
        runShutdown(quitBudget);
        return;
    }
    if (shutdownThread_.joinable()) {
        if (shutdownThread_.get_id() == std::this_thread::get_id()) {
            shutdownThread_.detach();  // released by its own `done`
        } else {
            shutdownThread_.join();
        }
    }
}

void CoordinatorBackend::start() {
    auto coordinator = coordinator_;
    spawnDetached(*machinery_, [coordinator](std::stop_token) { return startCoordinator(coordinator); });
}

void CoordinatorBackend::send(UserIntent intent, IntentPriority, SendCompletion done) {
    // Every intent, the stop included, keeps its place: none is held behind another, so none needs
    // to overtake.
    std::lock_guard lock(sendMutex_);
    if (closed_) return;
    coordinator_->submit(std::move(intent), std::move(done));
}

void CoordinatorBackend::availableCameras(ListingReport report) {
    auto coordinator = coordinator_;
    spawnDetached(*machinery_, [coordinator, report = std::move(report)](std::stop_token) mutable {
        return listCameras(coordinator, std::move(report));
    });
}

void CoordinatorBackend::chooseScenario(SimulationScenario scenario) {
    if (cameras_) cameras_->chooseScenario(std::move(scenario));
}

void CoordinatorBackend::chooseReplaySession(std::optional<std::filesystem::path> directory) {
    if (cameras_) cameras_->chooseReplaySession(std::move(directory));
}

void CoordinatorBackend::shutdown(Duration budget, Done done) {
    std::lock_guard lock(shutdownMutex_);
    if (shutdownAsked_) return;  // one shutdown per backend; a second request has nothing to wait for
    shutdownAsked_ = true;
    shutdownThread_ = std::thread([this, budget, done = std::move(done)] {
        try {
            runShutdown(budget);
        } catch (...) {
            // Nothing escapes the thread; the application is told that the shutdown is over.
        }
        try {
            if (done) done();
        } catch (...) {
        }
    });
}

void CoordinatorBackend::runShutdown(Duration budget) {
    const std::shared_ptr<TimeSource> time = machinery_->time();
    const MonotonicTime begun = time->now();
    const MonotonicTime end = begun + budget;

    // Later intents are dropped. Those already handed over reach the engine before the shutdown
    // (in the order sent) or, should the shutdown come first, are dropped by it.
    {
        std::lock_guard lock(sendMutex_);
        closed_ = true;
    }
    // A listing or an opening that waits for a slow camera library ends now rather than hold the
    // quit.
    if (cameras_) cameras_->stopWaiting();

    // The coordinator's own waits end by its deadline; this wait guards against a session thread
    // that cannot run them.
    auto gate = std::make_shared<ShutdownGate>();
    try {
        asio::co_spawn(machinery_->sessionExecutor(),
                       shutDownCoordinator(coordinator_, partWay(begun, end, coordinatorPart), gate), asio::detached);
        gate->waitUntil(time, partWay(begun, end, coordinatorWaitPart));
    } catch (...) {
        // Nothing could be spawned: the teardown below still ends the threads.
    }
    // A shutdown that did not end in time leaves the snapshots to be finished here, so that the
    // application still sees the end of the session.
    coordinator_->snapshots().finish();
    machinery_->teardown(partWay(begun, end, teardownPart));
}

}  // namespace tessarune

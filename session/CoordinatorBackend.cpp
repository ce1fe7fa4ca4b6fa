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
                                  SessionBackend::CamerasCompletion done) {
    std::vector<CameraDescriptor> cameras;
    try {
        cameras = co_await coordinator->availableCameras();
    } catch (...) {
        cameras.clear();
    }
    try {
        if (done) done(std::move(cameras));
    } catch (...) {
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

void CoordinatorBackend::send(UserIntent intent, IntentPriority priority, SendCompletion done) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->closed) return;
        Pending pending{std::move(intent), std::move(done)};
        if (priority == IntentPriority::ahead) {
            queue_->intents.push_front(std::move(pending));
        } else {
            queue_->intents.push_back(std::move(pending));
        }
        if (queue_->sending) return;
        queue_->sending = true;
    }
    auto coordinator = coordinator_;
    auto queue = queue_;
    spawnDetached(*machinery_, [coordinator, queue](std::stop_token) { return sendQueued(coordinator, queue); });
}

asio::awaitable<void> CoordinatorBackend::sendQueued(std::shared_ptr<SessionCoordinator> coordinator,
                                                     std::shared_ptr<Queue> queue) {
    for (;;) {
        std::optional<Pending> next;
        {
            std::lock_guard lock(queue->mutex);
            if (queue->closed || queue->intents.empty()) {
                queue->sending = false;
                co_return;
            }
            next.emplace(std::move(queue->intents.front()));
            queue->intents.pop_front();
        }
        std::optional<AppState> state;
        bool failed = false;
        try {
            state = co_await coordinator->send(std::move(next->intent));
        } catch (...) {
            failed = true;
        }
        if (failed) {
            // The step failed inside the coordinator: the completion still gets the state it left.
            try {
                state = co_await coordinator->state();
            } catch (...) {
                state.reset();
            }
        }
        if (state && next->done) {
            try {
                next->done(std::move(*state));
            } catch (...) {
            }
        }
    }
}

void CoordinatorBackend::availableCameras(CamerasCompletion done) {
    auto coordinator = coordinator_;
    spawnDetached(*machinery_, [coordinator, done = std::move(done)](std::stop_token) mutable {
        return listCameras(coordinator, std::move(done));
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

    // Intents still waiting are dropped; one already with the coordinator ends with its step.
    std::deque<Pending> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
        dropped.swap(queue_->intents);
    }
    dropped.clear();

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

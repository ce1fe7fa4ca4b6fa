#include "hardware_interfaces/SafeGuideOutput.hpp"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "core/AsyncTools.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/TaskHandle.hpp"
#include "core/WithTimeout.hpp"
#include "hardware_interfaces/ErrorText.hpp"

namespace tessarune {

namespace {

constexpr Duration maxPulseCeiling = GuidingConfiguration::maxPulseCeiling;
constexpr Duration minMaxPulse = GuidingConfiguration::minMaxPulse;

PulseOutcome hardwareFailure(std::string text) { return PulseOutcome::failed(GuideOutputError::hardware(std::move(text))); }

std::string activationFailureText(GuideDirection d, const std::string& error) {
    return "could not activate line " + std::string(letter(d)) + ": " + error;
}

// Why a line-off call counts as failed when it has not returned by its deadline (or its bound).
constexpr const char* noAnswerText = "the guide port did not answer";

std::string noAnswerOnText(GuideDirection d) {
    return "the guide port did not answer when switching ST-4 line " + std::string(letter(d)) + " on";
}

std::string releaseFailureText(GuideDirection d, const std::string& error) {
    return "could not release line " + std::string(letter(d)) + ": " + error;
}

// Coroutines handed to co_spawn are made by plain functions taking their arguments by value:
// GCC 12 destroys the captures of a temporary coroutine lambda passed to co_spawn twice.
//
// A driver's error is turned into its text here, on the driver executor, so that no exception
// object crosses to the strand's thread: its reference count is not safe to share between threads
// under every tool the tests run with.
asio::awaitable<bool> askConnected(std::shared_ptr<GuideLineDriver> driver) {
    try {
        co_return co_await driver->isConnected();
    } catch (...) {
        // A port that cannot even say whether it is there cannot be driven.
    }
    co_return false;
}
asio::awaitable<std::optional<std::string>> switchOn(std::shared_ptr<GuideLineDriver> driver, GuideDirection line) {
    try {
        co_await driver->activate(line);
    } catch (...) {
        co_return driverErrorText(std::current_exception());
    }
    co_return std::nullopt;
}
asio::awaitable<std::optional<std::string>> switchOff(std::shared_ptr<GuideLineDriver> driver, GuideDirection line) {
    try {
        co_await driver->release(line);
    } catch (...) {
        co_return driverErrorText(std::current_exception());
    }
    co_return std::nullopt;
}

}  // namespace

std::shared_ptr<SafeGuideOutput> SafeGuideOutput::create(asio::any_io_executor executor,
                                                         std::shared_ptr<GuideLineDriver> driver,
                                                         std::shared_ptr<TimeSource> time, Duration maxPulse,
                                                         Duration watchdogMargin,
                                                         asio::any_io_executor driverExecutor) {
    return std::shared_ptr<SafeGuideOutput>(new SafeGuideOutput(std::move(executor), std::move(driver),
                                                                std::move(time), maxPulse, watchdogMargin,
                                                                std::move(driverExecutor)));
}

SafeGuideOutput::SafeGuideOutput(asio::any_io_executor executor, std::shared_ptr<GuideLineDriver> driver,
                                 std::shared_ptr<TimeSource> time, Duration maxPulse, Duration watchdogMargin,
                                 asio::any_io_executor driverExecutor)
    : strand_(asio::make_strand(executor)),
      driverExecutor_(driverExecutor ? std::move(driverExecutor) : executor),
      driver_(std::move(driver)),
      time_(std::move(time)),
      maxPulse_(std::min(maxPulse, maxPulseCeiling)),
      watchdogMargin_(watchdogMargin) {}

// ---- Public operations: each hops onto the strand; the caller resumes on its own executor.

asio::awaitable<bool> SafeGuideOutput::isConnected() {
    co_return co_await onStrand(strand_, connectedOnStrand(shared_from_this()));
}

asio::awaitable<Duration> SafeGuideOutput::maxPulseDuration() {
    co_return co_await onStrand(strand_, readOnStrand(shared_from_this(), &SafeGuideOutput::maxPulse_));
}

asio::awaitable<std::optional<GuideDirection>> SafeGuideOutput::activeDirection() {
    co_return co_await onStrand(strand_, readOnStrand(shared_from_this(), &SafeGuideOutput::activeLine_));
}

asio::awaitable<std::uint64_t> SafeGuideOutput::releaseGeneration() {
    co_return co_await onStrand(strand_, readOnStrand(shared_from_this(), &SafeGuideOutput::generation_));
}

asio::awaitable<std::optional<GuideOutputError>> SafeGuideOutput::setMaxPulse(Duration limit) {
    co_return co_await onStrand(strand_, setMaxPulseOnStrand(shared_from_this(), limit));
}

asio::awaitable<PulseOutcome> SafeGuideOutput::pulse(GuidePulse pulse, std::stop_token cancel) {
    co_return co_await onStrand(strand_, pulseOnStrand(shared_from_this(), std::move(pulse), std::move(cancel)));
}

asio::awaitable<ReleaseReport> SafeGuideOutput::releaseAll() {
    co_return co_await onStrand(strand_, releaseAllFor(shared_from_this()));
}

std::set<GuideDirection> SafeGuideOutput::unreleasedLines() const {
    const unsigned mask = possiblyOnMask_.load();
    std::set<GuideDirection> lines;
    for (GuideDirection line : allGuideDirections) {
        if (mask & (1u << static_cast<unsigned>(line))) lines.insert(line);
    }
    return lines;
}

void SafeGuideOutput::observeLateReleases(std::function<void(ReleaseReport)> observer) {
    std::lock_guard lock(observerMutex_);
    std::swap(lateReleaseObserver_, observer);  // the one replaced goes once the lock is let go
}

// ---- On the strand.

template <class T>
asio::awaitable<T> SafeGuideOutput::readOnStrand(std::shared_ptr<SafeGuideOutput> self, T SafeGuideOutput::*field) {
    co_return (*self).*field;
}

asio::awaitable<bool> SafeGuideOutput::connectedOnStrand(std::shared_ptr<SafeGuideOutput> self) {
    co_return co_await self->driverIsConnected();
}

asio::awaitable<ReleaseReport> SafeGuideOutput::releaseAllFor(std::shared_ptr<SafeGuideOutput> self) {
    co_return co_await self->releaseAllOnStrand();
}

asio::awaitable<std::optional<GuideOutputError>> SafeGuideOutput::setMaxPulseOnStrand(
    std::shared_ptr<SafeGuideOutput> self, Duration limit) {
    // The reported limit is the ceiling also when the value is too short.
    if (limit < minMaxPulse || limit > maxPulseCeiling) co_return GuideOutputError::pulseExceedsLimit(limit, maxPulseCeiling);
    if (self->busy_) co_return GuideOutputError::busy();
    self->maxPulse_ = limit;
    co_return std::nullopt;
}

asio::awaitable<PulseOutcome> SafeGuideOutput::pulseOnStrand(std::shared_ptr<SafeGuideOutput> self, GuidePulse pulse,
                                                             std::stop_token cancel) {
    SafeGuideOutput& out = *self;
    const Duration requested = pulse.requested();
    const GuideDirection line = pulse.direction();

    // Refusals that touch nothing.
    if (!(requested > Duration::zero()) || requested > out.maxPulse_)
        co_return PulseOutcome::failed(GuideOutputError::pulseExceedsLimit(requested, out.maxPulse_));
    if (out.busy_) co_return PulseOutcome::failed(GuideOutputError::busy());
    // The activation of an earlier pulse that failed at its deadline has still not returned: its line
    // may come on at any moment, and no release can show it off before then. Said at once: with a
    // driver that runs its calls one at a time every wait would only queue behind that call.
    for (GuideDirection earlier : allGuideDirections) {
        if (out.activationsInFlight_[static_cast<std::size_t>(earlier)] > 0)
            co_return hardwareFailure(noAnswerOnText(earlier));
    }

    // Busy before the first wait: a second pulse arriving while this one waits is refused. A
    // release of all lines from here on ends this pulse aborted before its line comes on.
    out.busy_ = true;
    const std::uint64_t generation = out.generation_;
    const auto interruptedBeforeOn = [&] { return cancel.stop_requested() || out.generation_ != generation; };
    const bool connected = co_await out.driverIsConnected();
    if (!connected) {
        out.busy_ = false;
        co_return PulseOutcome::failed(GuideOutputError::disconnected());
    }
    if (interruptedBeforeOn()) {
        out.busy_ = false;
        co_return PulseOutcome::aborted();
    }

    // No line comes on while a release of all lines runs or waits its turn.
    if (std::optional<std::string> failure = co_await out.waitForReleases()) {
        out.busy_ = false;
        co_return hardwareFailure(std::move(*failure));
    }
    if (interruptedBeforeOn()) {
        out.busy_ = false;
        co_return PulseOutcome::aborted();
    }

    // Another line may still be on (its release failed or has not ended yet): release it and wait
    // for that before this line comes on; refuse the pulse while it cannot be released.
    for (GuideDirection other : allGuideDirections) {
        if (other == line || !out.possiblyOn_.contains(other)) continue;
        const LineRelease released = co_await releaseWithin(self, other);
        if (!released.answered) {
            out.busy_ = false;
            co_return hardwareFailure(out.withStillActive(releaseFailureText(other, noAnswerText)));
        }
        if (released.error) {
            out.busy_ = false;
            co_return hardwareFailure(releaseFailureText(other, *released.error));
        }
    }
    // Those waits may have outlived the caller's interest, or a release of all lines came meanwhile:
    // such a pulse switches nothing on. This look and the start of the line-on call are one step.
    if (interruptedBeforeOn()) {
        out.busy_ = false;
        co_return PulseOutcome::aborted();
    }

    const Duration deadline = requested + out.watchdogMargin_;
    // The activation runs on its own, so that the pulse ends at its deadline should the call hang.
    auto onCall = std::make_shared<OnCall>();
    onCall->line = line;
    startOnCall(self, onCall);
    const bool answered = co_await onCall->done.waitFor(out.time_, deadline);
    if (!answered) {
        // The line may come on whenever the call ends: no pulse, but the guide output's failure, said
        // now. All lines are released without waiting for it: until the call returns no release can
        // show that line off, and a driver that runs one call at a time has it wait behind the call.
        // Once the call returns, everything is released again and that release is reported.
        onCall->abandoned = true;
        out.beginRelease();
        out.busy_ = false;
        co_return hardwareFailure(out.withStillActive(noAnswerOnText(line)));
    }
    if (onCall->error) {
        // Best effort; a failure keeps the line in possiblyOn_.
        const LineRelease released = co_await releaseWithin(self, line);
        out.busy_ = false;
        std::string text = activationFailureText(line, *onCall->error);
        co_return hardwareFailure(released.answered ? std::move(text) : out.withStillActive(std::move(text)));
    }
    // The line is on from here: the pulse's length counts from now.
    const MonotonicTime on = out.time_->now();

    if (out.generation_ != generation) {
        // All lines were released while this line was being switched on: it may have come on
        // after that release, so release it once more; no watchdog runs yet.
        const LineRelease released = co_await releaseWithin(self, line);
        if (!released.answered) {
            out.busy_ = false;
            co_return hardwareFailure(out.withStillActive(releaseFailureText(line, noAnswerText)));
        }
        if (released.error) {
            const bool ended = co_await releaseAllWithin(self);
            out.busy_ = false;
            std::string text = releaseFailureText(line, *released.error);
            co_return hardwareFailure(ended ? std::move(text) : out.withStillActive(std::move(text)));
        }
        out.busy_ = false;
        co_return PulseOutcome::aborted();
    }

    out.activeLine_ = line;
    // The handle cancels the watchdog however this pulse leaves from here on, so that a stale
    // watchdog can never fire into a later pulse on the same line. It counts from the call's
    // answer: the call itself was bounded by the same deadline.
    TaskHandle watchdogTask = TaskHandle::spawn(out.strand_, [&](std::stop_token stop) {
        return watchdog(self, generation, line, deadline, std::move(stop));
    });

    bool interrupted = false;
    try {
        interrupted = !co_await out.time_->sleep(requested, cancel);
    } catch (...) {
        interrupted = true;
    }

    if (out.activeLine_ == line && out.generation_ == generation) {
        // Still this pulse's line: nobody released it meanwhile. The release runs on its own, so
        // that the watchdog can end this pulse at its deadline should the call hang.
        auto call = std::make_shared<OffCall>();
        call->line = line;
        call->generation = generation;
        out.pulseOffCall_ = call;
        asio::co_spawn(out.strand_, runOffCall(self, call), asio::detached);
        co_await call->done.wait();
        if (!call->ended) {
            // The watchdog gave up on the call: the line may still be on.
            call->abandoned = true;
            watchdogTask.cancel();
            out.activeLine_.reset();
            out.busy_ = false;
            co_return PulseOutcome::failed(GuideOutputError::watchdogFired(line, out.possiblyOn_));
        }
        if (call->error) {
            out.activeLine_.reset();
            const bool ended = co_await releaseAllWithin(self);
            watchdogTask.cancel();
            out.busy_ = false;
            std::string text = releaseFailureText(line, *call->error);
            co_return hardwareFailure(ended ? std::move(text) : out.withStillActive(std::move(text)));
        }
        out.activeLine_.reset();
    }

    watchdogTask.cancel();
    out.busy_ = false;
    if (out.watchdogFiredGenerations_.contains(generation))
        co_return PulseOutcome::failed(GuideOutputError::watchdogFired(line, out.possiblyOn_));
    if (interrupted || out.generation_ != generation) co_return PulseOutcome::aborted();
    co_return PulseOutcome::completed(out.time_->now() - on);
}

void SafeGuideOutput::startOnCall(std::shared_ptr<SafeGuideOutput> self, std::shared_ptr<OnCall> call) {
    SafeGuideOutput& out = *self;
    const GuideDirection line = call->line;
    out.notePossiblyOn(line, true);
    const auto index = static_cast<std::size_t>(line);
    ++out.activationsStarted_[index];
    ++out.activationsInFlight_[index];
    auto answer = [self, call](std::exception_ptr thrown, std::optional<std::string> error) {
        if (thrown) error = "unknown error";  // only when the call could not be run (out of memory)
        self->onCallReturned(call, std::move(error));
    };
    try {
        asio::co_spawn(out.driverExecutor_, switchOn(out.driver_, line),
                       asio::bind_executor(out.strand_, std::move(answer)));
    } catch (...) {
        out.onCallReturned(call, "unknown error");  // only when the call could not be handed over
    }
}

void SafeGuideOutput::onCallReturned(const std::shared_ptr<OnCall>& call, std::optional<std::string> error) {
    --activationsInFlight_[static_cast<std::size_t>(call->line)];
    call->error = std::move(error);
    call->ended = true;
    call->done.set();
    // Its pulse has already failed at the deadline; the line it may have switched on goes off.
    if (call->abandoned) releaseAfterLateCall();
}

void SafeGuideOutput::releaseAfterLateCall() {
    // Begun in this step, so that no pulse slips in before it.
    std::shared_ptr<Round> round = beginRelease();
    asio::co_spawn(strand_, reportLateRelease(shared_from_this(), std::move(round)), asio::detached);
}

asio::awaitable<void> SafeGuideOutput::reportLateRelease(std::shared_ptr<SafeGuideOutput> self,
                                                         std::shared_ptr<Round> round) {
    co_await self->waitFor(round);
    const ReleaseReport report = self->reportOf(*round);
    std::function<void(ReleaseReport)> observer;
    {
        std::lock_guard lock(self->observerMutex_);
        observer = self->lateReleaseObserver_;
    }
    try {
        if (observer) observer(report);
    } catch (...) {
        // The observer's trouble is not the output's.
    }
}

asio::awaitable<SafeGuideOutput::LineRelease> SafeGuideOutput::releaseWithin(std::shared_ptr<SafeGuideOutput> self,
                                                                             GuideDirection line) {
    const std::shared_ptr<TimeSource> time = self->time_;
    std::optional<std::optional<std::string>> result =
        co_await withTimeout(time, releaseLine(std::move(self), line), releaseWaitBound);
    LineRelease released;
    released.answered = result.has_value();
    if (result) released.error = std::move(*result);
    co_return released;
}

asio::awaitable<std::optional<std::string>> SafeGuideOutput::releaseLine(std::shared_ptr<SafeGuideOutput> self,
                                                                         GuideDirection line) {
    co_return co_await self->driverRelease(line);
}

asio::awaitable<bool> SafeGuideOutput::releaseAllWithin(std::shared_ptr<SafeGuideOutput> self) {
    const std::shared_ptr<TimeSource> time = self->time_;
    const std::optional<ReleaseReport> report =
        co_await withTimeout(time, releaseAllFor(std::move(self)), releaseWaitBound);
    co_return report.has_value();
}

std::string SafeGuideOutput::withStillActive(std::string text) const {
    if (!possiblyOn_.empty()) text += "; " + stillActiveText(possiblyOn_);
    return text;
}

asio::awaitable<std::optional<std::string>> SafeGuideOutput::waitForReleases() {
    const MonotonicTime began = time_->now();
    Duration left = releaseWaitBound;  // exact until the first news: the clock reads in seconds
    while (roundsPending_ > 0) {
        if (!overdue_.empty()) co_return releaseFailureText(*overdue_.begin(), noAnswerText);
        const AsyncEvent news = roundNews_;
        const bool woken = co_await news.waitFor(time_, left);
        if (!woken) {
            // A line-off call of the releases has not returned within the bound.
            const std::optional<GuideDirection> hung = releaseUnderWay();
            co_return withStillActive(hung ? releaseFailureText(*hung, noAnswerText) : std::string(noAnswerText));
        }
        left = releaseWaitBound - (time_->now() - began);
    }
    co_return std::nullopt;
}

std::optional<GuideDirection> SafeGuideOutput::releaseUnderWay() const {
    for (GuideDirection line : allGuideDirections) {
        if (releasesInFlight_[static_cast<std::size_t>(line)] > 0) return line;
    }
    return std::nullopt;
}

std::shared_ptr<SafeGuideOutput::OffCall> SafeGuideOutput::offCallUnderWay(GuideDirection line) const {
    if (pulseOffCall_ && pulseOffCall_->line == line && !pulseOffCall_->ended && !overdue_.contains(line))
        return pulseOffCall_;
    return nullptr;
}

asio::awaitable<void> SafeGuideOutput::runOffCall(std::shared_ptr<SafeGuideOutput> self, std::shared_ptr<OffCall> call) {
    call->error = co_await self->driverRelease(call->line);
    call->ended = true;
    if (self->pulseOffCall_ == call) self->pulseOffCall_.reset();
    call->done.set();
    // Its pulse has already failed at the deadline: everything is released once more (the line is
    // still possibly on should the call have failed), and that release is reported.
    if (call->abandoned) self->releaseAfterLateCall();
}

asio::awaitable<ReleaseReport> SafeGuideOutput::releaseAllOnStrand() {
    const std::shared_ptr<Round> round = beginRelease();
    co_await waitFor(round);
    co_return reportOf(*round);
}

std::shared_ptr<SafeGuideOutput::Round> SafeGuideOutput::beginRelease() {
    // A new generation tells a running pulse that its line was taken from it. `busy` stays: the
    // pulse clears it when it ends.
    ++generation_;
    const std::optional<GuideDirection> active = std::exchange(activeLine_, std::nullopt);
    // What this release will confirm starts from nothing.
    confirmedOffMask_.store(0);
    ++roundsPending_;
    // The releases run on their own: should a line-off call hang, the caller hears what is known
    // at once, and the releases still happen once the driver answers.
    auto round = std::make_shared<Round>();
    asio::co_spawn(strand_, runRound(shared_from_this(), round, active), asio::detached);
    return round;
}

asio::awaitable<void> SafeGuideOutput::runRound(std::shared_ptr<SafeGuideOutput> self, std::shared_ptr<Round> round,
                                                std::optional<GuideDirection> active) {
    // Another release runs: its calls would only queue behind or beside ours. Wait for it, then
    // release what it may have left on (lines switched on meanwhile, releases that failed).
    bool waited = false;
    while (self->currentRound_) {
        waited = true;
        const AsyncEvent over = self->currentRound_->over;
        co_await over.wait();
    }
    self->currentRound_ = round;

    // The lines that may be on first (the active one leading), then, unless another release has
    // just gone over them, the rest.
    std::vector<GuideDirection> order;
    if (active) order.push_back(*active);
    for (GuideDirection line : allGuideDirections) {
        if (line != active && self->possiblyOn_.contains(line)) order.push_back(line);
    }
    if (!waited) {
        for (GuideDirection line : allGuideDirections) {
            if (std::find(order.begin(), order.end(), line) == order.end()) order.push_back(line);
        }
    }
    for (GuideDirection line : order) {
        // The pulse's own off call for this line is under way: its answer is this round's, unless
        // it fails or becomes overdue meanwhile.
        if (const std::shared_ptr<OffCall> call = self->offCallUnderWay(line)) {
            co_await call->done.wait();
            if (call->ended && !call->error) {
                round->results[line] = true;
                continue;
            }
        }
        bool confirmed = false;
        co_await self->driverRelease(line, &confirmed);
        round->results[line] = confirmed;
    }
    round->ended = true;
    self->currentRound_.reset();
    --self->roundsPending_;
    self->wakeRoundWaiters();
    // The next waiting release goes on (one: it makes itself the current round before the others
    // look again, and they wait for that one).
    round->over.set();
}

asio::awaitable<void> SafeGuideOutput::waitFor(std::shared_ptr<Round> round) {
    while (!round->ended && overdue_.empty()) co_await roundNews_.wait();
}

void SafeGuideOutput::wakeRoundWaiters() {
    // Who waits now looks again; who waits from now on waits for the next news.
    std::exchange(roundNews_, AsyncEvent{}).set();
}

ReleaseReport SafeGuideOutput::reportOf(const Round& round) const {
    ReleaseReport report;
    for (GuideDirection line : allGuideDirections) {
        const auto result = round.results.find(line);
        report.results[line] = result != round.results.end() ? result->second : !possiblyOn_.contains(line);
    }
    return report;
}

ReleaseReport SafeGuideOutput::releaseProgress() const {
    const unsigned mask = confirmedOffMask_.load();
    ReleaseReport report;
    for (GuideDirection line : allGuideDirections) report.results[line] = (mask & (1u << static_cast<unsigned>(line))) != 0;
    return report;
}

asio::awaitable<void> SafeGuideOutput::watchdog(std::shared_ptr<SafeGuideOutput> self, std::uint64_t generation,
                                                GuideDirection line, Duration deadline, std::stop_token stop) {
    try {
        co_await self->time_->sleep(deadline, stop);
    } catch (...) {
    }
    if (stop.stop_requested()) co_return;
    co_await self->watchdogFired(generation, line);
}

asio::awaitable<void> SafeGuideOutput::watchdogFired(std::uint64_t generation, GuideDirection line) {
    // The pulse's own off call judges itself: not returned by the deadline, it fails the guide
    // output now, whatever releases of all lines came meanwhile (they wait behind that call).
    const bool offCallHangs = pulseOffCall_ && pulseOffCall_->line == line &&
                              pulseOffCall_->generation == generation && !pulseOffCall_->ended;
    const bool stillHeld = generation_ == generation && activeLine_ == line;
    if (!offCallHangs && !stillHeld) co_return;
    watchdogFiredGenerations_.insert(generation);
    if (offCallHangs) {
        // The pulse fails now, and nobody waits behind that call.
        overdue_.insert(line);
        pulseOffCall_->done.set();
        wakeRoundWaiters();
    }
    // A release that began after the line was handed over covers every line already.
    if (stillHeld) co_await releaseAllOnStrand();
}

// ---- Driver calls.

asio::awaitable<bool> SafeGuideOutput::driverIsConnected() {
    bool connected = false;
    try {
        connected = co_await asio::co_spawn(driverExecutor_, askConnected(driver_), asio::use_awaitable);
    } catch (...) {
        // A port that cannot even say whether it is there cannot be driven.
    }
    co_return connected;
}

void SafeGuideOutput::notePossiblyOn(GuideDirection line, bool on) {
    const unsigned bit = 1u << static_cast<unsigned>(line);
    if (on) {
        possiblyOn_.insert(line);
        possiblyOnMask_.fetch_or(bit);
        confirmedOffMask_.fetch_and(~bit);
    } else {
        possiblyOn_.erase(line);
        possiblyOnMask_.fetch_and(~bit);
    }
}

asio::awaitable<std::optional<std::string>> SafeGuideOutput::driverRelease(GuideDirection line, bool* confirmedOff) {
    // A release that overlaps an activation of its line may come before the line goes on.
    const auto index = static_cast<std::size_t>(line);
    const bool overlapsActivation = activationsInFlight_[index] > 0;
    const std::uint64_t activations = activationsStarted_[index];
    ++releasesInFlight_[index];
    std::optional<std::string> error;
    try {
        error = co_await asio::co_spawn(driverExecutor_, switchOff(driver_, line), asio::use_awaitable);
    } catch (...) {
        error = "unknown error";  // only when the call could not be handed over (out of memory)
    }
    if (--releasesInFlight_[index] == 0) overdue_.erase(line);
    if (error) co_return error;
    if (!overlapsActivation && activations == activationsStarted_[index]) {
        notePossiblyOn(line, false);
        confirmedOffMask_.fetch_or(1u << static_cast<unsigned>(line));
        if (confirmedOff) *confirmedOff = true;
    }
    co_return std::nullopt;
}

}  // namespace tessarune

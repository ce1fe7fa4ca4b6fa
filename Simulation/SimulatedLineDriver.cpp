/*
 * Simulates four guide lines. Activation stores the time a line was asserted and logs an "on"
 * event under the driver's lock. Release removes the line, logs "off" and then moves the shared
 * mount by the measured hold time. Both awaitable entry points finish synchronously through
 * activateNow and releaseNow. Failures are decided inside the lock but thrown only after it is
 * left. Inspection calls return copies of the recorded state.
 */
#include "Simulation/SimulatedLineDriver.hpp"

#include <algorithm>
#include <utility>

#include "core/GuideOutputError.hpp"

namespace tessarune {

// The optional failure count goes into a freshly built State by an immediately invoked lambda, so
// every other field keeps its default.
SimulatedLineDriver::SimulatedLineDriver(std::shared_ptr<SimulatedMount> mount, std::shared_ptr<TimeSource> time,
                                         std::optional<std::int64_t> failAfterPulses)
    : state_([&] {
          State s;
          s.failAfterPulses = failAfterPulses;
          return s;
      }()),
      mount_(std::move(mount)),
      time_(std::move(time)) {}

asio::awaitable<bool> SimulatedLineDriver::isConnected() {
    co_return state_.withLock([](const State& s) { return s.connected; });
}

asio::awaitable<void> SimulatedLineDriver::activate(GuideDirection direction) {
    activateNow(direction);
    co_return;
}

asio::awaitable<void> SimulatedLineDriver::release(GuideDirection direction) {
    releaseNow(direction);
    co_return;
}

void SimulatedLineDriver::activateNow(GuideDirection direction) {
    // A single clock reading serves as both the assertion time and the event time.
    const double now = time_->now().seconds;
    std::optional<GuideOutputError> failure = state_.withLock([&](State& s) -> std::optional<GuideOutputError> {
        if (!s.connected) return GuideOutputError::disconnected();
        // Example: with failAfterPulses 3, activations one to three succeed and raise pulseCount
        // to 3. The fourth and every later one fail and change nothing, because pulseCount rises
        // only on success.
        if (s.failAfterPulses && s.pulseCount >= *s.failAfterPulses) {
            return GuideOutputError::hardware("simulated ST-4 failure");
        }
        s.pulseCount += 1;
        s.asserted[direction] = now;  // an already held line restarts its clock
        // The map holds each direction once, so re-asserting a held line never raises this count.
        s.maxSimultaneous = std::max(s.maxSimultaneous, static_cast<std::int64_t>(s.asserted.size()));
        s.events.push_back(Event{Event::Kind::on, direction, now});
        return std::nullopt;
    });
    if (failure) throw *failure;
}

void SimulatedLineDriver::releaseNow(GuideDirection direction) {
    const double now = time_->now().seconds;
    struct Outcome {
        bool failed = false;
        std::optional<double> heldSince;
    };
    Outcome outcome = state_.withLock([&](State& s) {
        Outcome o;
        // An injected failure is checked before the lookup, so the line stays held and no event is
        // logged. Clearing the flag makes exactly one release fail.
        if (s.failNextRelease) {
            s.failNextRelease = false;
            o.failed = true;
            return o;
        }
        auto held = s.asserted.find(direction);
        // Releasing a line that is not held logs nothing and leaves the mount unmoved.
        if (held != s.asserted.end()) {
            o.heldSince = held->second;
            s.asserted.erase(held);
            s.events.push_back(Event{Event::Kind::off, direction, now});
        }
        return o;
    });
    if (outcome.failed) throw GuideOutputError::hardware("simulated release failure");
    // Outside the driver's lock: the mount takes its own.
    if (outcome.heldSince) mount_->applyPulse(direction, Duration::fromSeconds(now - *outcome.heldSince), now);
}

void SimulatedLineDriver::setConnected(bool connected) {
    state_.withLock([connected](State& s) { s.connected = connected; });
}

void SimulatedLineDriver::injectReleaseFailure() {
    state_.withLock([](State& s) { s.failNextRelease = true; });
}

std::set<GuideDirection> SimulatedLineDriver::activeLines() const {
    return state_.withLock([](const State& s) {
        std::set<GuideDirection> lines;
        // Map keys are unique, so each held direction appears once in the set.
        for (const auto& [direction, since] : s.asserted) lines.insert(direction);
        return lines;
    });
}

std::vector<SimulatedLineDriver::Event> SimulatedLineDriver::events() const {
    return state_.withLock([](const State& s) { return s.events; });
}

std::int64_t SimulatedLineDriver::maxSimultaneous() const {
    return state_.withLock([](const State& s) { return s.maxSimultaneous; });
}

}  // namespace tessarune

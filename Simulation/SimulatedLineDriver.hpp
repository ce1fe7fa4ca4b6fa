#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "Simulation/SimulatedMount.hpp"
#include "core/GuideDirection.hpp"
#include "core/LockedValue.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/GuideLineDriver.hpp"

namespace tessarune {

// The four ST-4 lines of a simulated (or replay) camera. Every release of a held line moves the
// simulated mount by the time the line was really held, measured on the session's time source,
// whatever pulse length was asked for. It records every line change and injects the failures
// the scenarios need: an output that breaks after a number of activations, a release that fails
// once, and a lost connection.
//
// Failures are thrown as GuideOutputError values. The time is read before the driver's lock is
// taken and the mount is moved after it is left, so the driver's and the mount's locks are never
// held together.
class SimulatedLineDriver final : public GuideLineDriver {
public:
    struct Event {
        enum class Kind { on, off };
        Kind kind = Kind::on;
        GuideDirection direction = GuideDirection::north;
        double time = 0.0;  // seconds on the time source
        bool operator==(const Event&) const = default;
    };

    struct State {
        bool connected = true;
        std::map<GuideDirection, double> asserted;  // held lines and when they were asserted
        std::vector<Event> events;
        std::int64_t pulseCount = 0;                 // successful activations
        std::optional<std::int64_t> failAfterPulses; // activations beyond this many fail
        bool failNextRelease = false;
        std::int64_t maxSimultaneous = 0;
    };

    SimulatedLineDriver(std::shared_ptr<SimulatedMount> mount, std::shared_ptr<TimeSource> time,
                        std::optional<std::int64_t> failAfterPulses);

    asio::awaitable<bool> isConnected() override;
    // Throws GuideOutputError::disconnected() while disconnected, and
    // GuideOutputError::hardware("simulated ST-4 failure") once `failAfterPulses` activations
    // have succeeded (then for every later one too).
    asio::awaitable<void> activate(GuideDirection direction) override;
    // Throws GuideOutputError::hardware("simulated release failure") once after
    // injectReleaseFailure(), leaving the line held. Works while disconnected.
    asio::awaitable<void> release(GuideDirection direction) override;

    // Scripting and inspection (the simulated camera's disconnect and the safety checks of tests).
    void setConnected(bool connected);
    void injectReleaseFailure();
    std::set<GuideDirection> activeLines() const;
    std::vector<Event> events() const;
    std::int64_t maxSimultaneous() const;

private:
    void activateNow(GuideDirection direction);
    void releaseNow(GuideDirection direction);

    LockedValue<State> state_;
    std::shared_ptr<SimulatedMount> mount_;
    std::shared_ptr<TimeSource> time_;
};

constexpr std::string_view rawValue(SimulatedLineDriver::Event::Kind kind) {
    constexpr std::array<std::string_view, 2> names{"on", "off"};
    return names[static_cast<int>(kind)];
}

}  // namespace tessarune

#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <stop_token>

#include "core/Duration.hpp"
#include "core/GuideOutputError.hpp"
#include "core/GuidePulse.hpp"
#include "hardware_interfaces/ReleaseReport.hpp"

namespace tessarune {

// A bounded pulse output: one pulse at a time, each bounded and watched, and a release of all
// lines on demand. Calls from several tasks are serialised by the implementation. Every awaiting
// caller resumes on its own executor.
class GuideOutputProvider {
public:
    virtual ~GuideOutputProvider() = default;

    virtual asio::awaitable<bool> isConnected() = 0;

    // The longest pulse accepted now.
    virtual asio::awaitable<Duration> maxPulseDuration() = 0;

    // Changes the longest pulse accepted. Returns the refusal (pulseExceedsLimit or busy), or
    // nothing when the new limit is in force.
    virtual asio::awaitable<std::optional<GuideOutputError>> setMaxPulse(Duration limit) = 0;

    // Holds the pulse's line for its requested length. Never throws: every failure is a failed
    // outcome. Stopping `cancel` (the calling task's token) cuts the pulse short: the line is
    // still released and the pulse ends aborted.
    virtual asio::awaitable<PulseOutcome> pulse(GuidePulse pulse, std::stop_token cancel) = 0;

    // Releases all four lines (north, south, east, west) and ends a running pulse as aborted.
    virtual asio::awaitable<ReleaseReport> releaseAll() = 0;

    // True while the release of some line has begun and not ended (a call that hangs in the
    // camera), so that the line may still be on. An output that cannot tell answers false.
    virtual asio::awaitable<bool> releasePending() { co_return false; }
};

}  // namespace tessarune

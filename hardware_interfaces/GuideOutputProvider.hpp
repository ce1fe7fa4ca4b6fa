#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <set>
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

    // Releases all four lines and ends a running pulse as aborted. The line that may be on goes
    // off first. The report says, per line, whether it is known to be off.
    virtual asio::awaitable<ReleaseReport> releaseAll() = 0;

    // The lines that may still be on: a line counts from the start of its activation until a
    // release of it that began afterwards has succeeded, so a release that failed or has not
    // returned yet leaves it here. Thread-safe and never waits, so that a quit that cannot wait
    // for the driver any longer can still tell.
    virtual std::set<GuideDirection> unreleasedLines() const = 0;

    // Per line, whether a call that has returned showed it off since the newest releaseAll began
    // (and nothing switched it on since): what a caller that stopped waiting for that release may
    // say of it. Thread-safe and never waits. An output that cannot tell confirms nothing.
    virtual ReleaseReport releaseProgress() const {
        ReleaseReport report;
        for (GuideDirection line : allGuideDirections) report.results[line] = false;
        return report;
    }

    // Gives `observer` the report of every release of all lines that the output runs by itself
    // once a driver call that a pulse had given up on returns at last (a line-on call past the
    // pulse's deadline, a line-off call past the watchdog's). Replaces the observer set before; the
    // output calls it on its own executor. Thread-safe. An output that never gives up on a call
    // has nothing to report.
    virtual void observeLateReleases(std::function<void(ReleaseReport)> /*observer*/) {}
};

}  // namespace tessarune

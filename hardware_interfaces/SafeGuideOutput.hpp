#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "core/AsyncEvent.hpp"
#include "core/Duration.hpp"
#include "core/GuideDirection.hpp"
#include "core/QuitBudget.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/GuideLineDriver.hpp"
#include "hardware_interfaces/GuideOutputProvider.hpp"
#include "hardware_interfaces/ReleaseReport.hpp"

namespace tessarune {

// The only code that switches ST-4 lines. It bounds every pulse, runs one pulse at a time, holds
// the line for the requested time on the session's time source, releases it, and runs a watchdog
// that releases every line when a pulse overstays its time by more than the margin. A release of
// all lines may come at any moment; the pulse it interrupts ends aborted without switching
// anything on again.
//
// An actor: every operation runs on one strand and interleaves with the others only where it
// awaits (the driver, the time source, an internal release of all lines). The state that must
// survive those waits is re-checked after each of them: `busy` (one pulse at a time; a release of
// all lines never clears it, the pulse does when it ends), `activeLine` and `generation` (bumped by
// every release of all lines, so that a pulse notices it was interrupted). The watchdog is a task
// on the same strand that holds the output strongly; the pulse cancels it on every way out.
//
// Two lines are never on at once, even when releases fail or hang: a line counts as possibly on
// until a release that began after its activation has succeeded, and a pulse first releases every
// other such line (and is refused while that fails, or while an earlier activation has not returned).
//
// A release of all lines switches the line that may be on off first (the active one, then those
// whose release failed or has not returned), then the others. Releases never overlap: one that
// arrives while another runs waits for it and then releases only the lines that may still be on.
// Within one release a line is called once: when the pulse's own off call for it is under way, the
// release takes that call's answer instead of asking again (unless the call is overdue). No pulse
// switches a line on while a release runs or waits its turn: it waits for the releases to end, and
// a release that arrives after the pulse began ends it aborted without switching anything on. The
// pulse's last look for such a release and the start of its line-on call are one step on the
// strand, so a release either comes before it (and ends the pulse) or finds the call under way.
//
// A pulse's line is on from the return of its activation to the return of its release; that is
// its measured length. An activation that has not returned by the pulse's watchdog deadline (its
// length plus the margin) fails the pulse at that deadline: the port did not answer, the line may
// come on. All lines are released then, but the pulse does not wait for that: no release can show
// the line off before the call returns, and a driver that runs its calls one at a time queues the
// release behind it. Until the call returns every later pulse is refused at once. An end-of-pulse
// release that has not returned by that deadline fails the pulse at the deadline, whatever
// releases arrived meanwhile; releases of all lines then report at once (the line counts as not
// released) instead of waiting behind it. A failure says which lines were not confirmed off.
//
// Every other wait of a pulse for a release (before its line comes on, and after a driver call
// failed) ends after `releaseWaitBound` at most; the release runs on to its end, and the pulse
// fails saying which lines may still be on. A call that a pulse gave up on (an activation past its
// deadline, a release past the watchdog's) is followed, once it returns at last, by a release of
// all lines, whose report goes to the observer set with observeLateReleases.
//
// Driver calls run on the driver executor and are awaited; the strand is free meanwhile, so the
// watchdog and releaseAll run while a pulse waits for a stuck driver. A driver that keeps its
// contract never blocks a thread, and the default (the output's own executor) serves. An executor
// with threads of its own also keeps a driver that does block from stalling the strand. Tests pass
// a single-threaded context to make every interleaving deterministic.
class SafeGuideOutput final : public GuideOutputProvider, public std::enable_shared_from_this<SafeGuideOutput> {
public:
    // The longest a pulse waits for a release before it gives up and fails (the release runs on):
    // as long as the session waits for a release of all lines.
    static constexpr Duration releaseWaitBound = quitBudget;

    // maxPulse is capped at the 5 s ceiling; no floor applies here. driverExecutor defaults to
    // `executor` itself (not its strand).
    static std::shared_ptr<SafeGuideOutput> create(asio::any_io_executor executor,
                                                   std::shared_ptr<GuideLineDriver> driver,
                                                   std::shared_ptr<TimeSource> time, Duration maxPulse,
                                                   Duration watchdogMargin,
                                                   asio::any_io_executor driverExecutor = {});

    SafeGuideOutput(const SafeGuideOutput&) = delete;
    SafeGuideOutput& operator=(const SafeGuideOutput&) = delete;

    asio::awaitable<bool> isConnected() override;
    asio::awaitable<Duration> maxPulseDuration() override;
    // Accepts 10 ms to 5 s inclusive while no pulse runs; otherwise pulseExceedsLimit (whose limit
    // is always the 5 s ceiling) or busy.
    asio::awaitable<std::optional<GuideOutputError>> setMaxPulse(Duration limit) override;
    asio::awaitable<PulseOutcome> pulse(GuidePulse pulse, std::stop_token cancel) override;
    asio::awaitable<ReleaseReport> releaseAll() override;
    std::set<GuideDirection> unreleasedLines() const override;
    ReleaseReport releaseProgress() const override;
    void observeLateReleases(std::function<void(ReleaseReport)> observer) override;

    // The line a pulse holds asserted right now.
    asio::awaitable<std::optional<GuideDirection>> activeDirection();
    // How many releases of all lines have happened (wrapping).
    asio::awaitable<std::uint64_t> releaseGeneration();

private:
    SafeGuideOutput(asio::any_io_executor executor, std::shared_ptr<GuideLineDriver> driver,
                    std::shared_ptr<TimeSource> time, Duration maxPulse, Duration watchdogMargin,
                    asio::any_io_executor driverExecutor);

    // Bodies that run on the strand. They take their owner by value so that it outlives them.
    template <class T>
    static asio::awaitable<T> readOnStrand(std::shared_ptr<SafeGuideOutput> self, T SafeGuideOutput::*field);
    static asio::awaitable<bool> connectedOnStrand(std::shared_ptr<SafeGuideOutput> self);
    static asio::awaitable<ReleaseReport> releaseAllFor(std::shared_ptr<SafeGuideOutput> self);
    static asio::awaitable<std::optional<GuideOutputError>> setMaxPulseOnStrand(std::shared_ptr<SafeGuideOutput> self,
                                                                                Duration limit);
    static asio::awaitable<PulseOutcome> pulseOnStrand(std::shared_ptr<SafeGuideOutput> self, GuidePulse pulse,
                                                       std::stop_token cancel);
    asio::awaitable<ReleaseReport> releaseAllOnStrand();
    // Waits for a release at most releaseWaitBound; the release runs on to its end either way.
    struct LineRelease {
        bool answered = false;
        std::optional<std::string> error;  // the driver's text when it answered with a failure
    };
    static asio::awaitable<LineRelease> releaseWithin(std::shared_ptr<SafeGuideOutput> self, GuideDirection line);
    static asio::awaitable<std::optional<std::string>> releaseLine(std::shared_ptr<SafeGuideOutput> self,
                                                                   GuideDirection line);
    // Whether the release of all lines ended in time.
    static asio::awaitable<bool> releaseAllWithin(std::shared_ptr<SafeGuideOutput> self);
    // `text`, then the lines that may still be on, when there are any.
    std::string withStillActive(std::string text) const;

    // One release of all lines, run on the strand on its own so that its caller may stop waiting
    // when a line-off call hangs.
    struct Round {
        std::map<GuideDirection, bool> results;  // the lines whose release has returned
        bool ended = false;
        AsyncEvent over;  // set once the round has ended, for the releases waiting their turn
    };
    // Starts a release of all lines (a new generation, the round on its own) without waiting.
    std::shared_ptr<Round> beginRelease();
    static asio::awaitable<void> runRound(std::shared_ptr<SafeGuideOutput> self, std::shared_ptr<Round> round,
                                          std::optional<GuideDirection> active);
    // Until the round has ended or a line-off call is overdue.
    asio::awaitable<void> waitFor(std::shared_ptr<Round> round);
    void wakeRoundWaiters();
    // Per line: the round's result once its release returned, else whether the line is known off.
    ReleaseReport reportOf(const Round& round) const;

    // The end-of-pulse release, awaited by its pulse until it returns or the watchdog gives up on it.
    struct OffCall {
        GuideDirection line;
        std::uint64_t generation = 0;  // the pulse's
        AsyncEvent done;  // set when the call returns or the watchdog gives up on it
        bool ended = false;
        bool abandoned = false;  // the pulse reported without it
        std::optional<std::string> error;
    };
    static asio::awaitable<void> runOffCall(std::shared_ptr<SafeGuideOutput> self, std::shared_ptr<OffCall> call);
    // The pulse's off call for the line when one is under way and not overdue: a release of all
    // lines takes its answer instead of calling again.
    std::shared_ptr<OffCall> offCallUnderWay(GuideDirection line) const;
    // The pulse's activation, awaited by its pulse until it returns or the pulse's deadline passes.
    struct OnCall {
        GuideDirection line;
        AsyncEvent done;  // set when the call returns
        bool ended = false;
        bool abandoned = false;  // the pulse failed without it; the lines go off once it returns
        std::optional<std::string> error;
    };
    // Notes the line as possibly on and hands the call to the driver, without waiting: the pulse
    // does this in the same step as its last look for a release. The answer comes back on the strand.
    static void startOnCall(std::shared_ptr<SafeGuideOutput> self, std::shared_ptr<OnCall> call);
    void onCallReturned(const std::shared_ptr<OnCall>& call, std::optional<std::string> error);
    // A call given up on has returned: all lines are released once more, and the observer hears how.
    void releaseAfterLateCall();
    static asio::awaitable<void> reportLateRelease(std::shared_ptr<SafeGuideOutput> self, std::shared_ptr<Round> round);
    // Until no release of all lines runs or waits its turn, for releaseWaitBound at most. Gives the
    // pulse's failure text when a release's line-off call is overdue (the releases may then never
    // end) or the bound has passed.
    asio::awaitable<std::optional<std::string>> waitForReleases();
    // The first line whose line-off call is under way.
    std::optional<GuideDirection> releaseUnderWay() const;
    static asio::awaitable<void> watchdog(std::shared_ptr<SafeGuideOutput> self, std::uint64_t generation,
                                          GuideDirection direction, Duration deadline, std::stop_token stop);
    asio::awaitable<void> watchdogFired(std::uint64_t generation, GuideDirection direction);

    // Driver calls, run on the driver executor and awaited on the strand. They never throw: a
    // failure comes back as the text that the user reads after the colon.
    asio::awaitable<bool> driverIsConnected();
    // `confirmedOff` (when given) tells whether the call showed the line off: it succeeded and no
    // activation of the line was under way or began meanwhile.
    asio::awaitable<std::optional<std::string>> driverRelease(GuideDirection direction, bool* confirmedOff = nullptr);

    asio::strand<asio::any_io_executor> strand_;
    asio::any_io_executor driverExecutor_;
    const std::shared_ptr<GuideLineDriver> driver_;
    const std::shared_ptr<TimeSource> time_;
    Duration maxPulse_;
    const Duration watchdogMargin_;
    std::optional<GuideDirection> activeLine_;
    bool busy_ = false;
    std::uint64_t generation_ = 0;
    std::set<std::uint64_t> watchdogFiredGenerations_;
    // Lines that may be on: from the start of an activation until a release that began after it
    // ended has succeeded. A failed release, or one still in progress, leaves its line here. Before
    // a pulse switches a line on it releases every other line here and waits for that, so that
    // two lines are never on at once whatever the driver's failures or timing.
    std::set<GuideDirection> possiblyOn_;
    std::atomic<unsigned> possiblyOnMask_{0};  // the same set, one bit per line, for any thread
    std::array<std::uint64_t, 4> activationsStarted_{};
    std::array<int, 4> activationsInFlight_{};
    void notePossiblyOn(GuideDirection line, bool on);
    // Lines that a returned call showed off since the newest release of all lines began, and that
    // no activation has touched since; one bit per line, for any thread.
    std::atomic<unsigned> confirmedOffMask_{0};
    // Releases of all lines that run or wait their turn; pulses switch nothing on meanwhile.
    int roundsPending_ = 0;

    std::array<int, 4> releasesInFlight_{};
    // Lines whose end-of-pulse release outlived the watchdog's deadline and has not returned.
    std::set<GuideDirection> overdue_;
    std::shared_ptr<OffCall> pulseOffCall_;
    std::shared_ptr<Round> currentRound_;
    // Set (and replaced) at a round's end or when a line-off call becomes overdue: the callers of
    // a release of all lines then look again whether they may report.
    AsyncEvent roundNews_;

    mutable std::mutex observerMutex_;
    std::function<void(ReleaseReport)> lateReleaseObserver_;  // under observerMutex_
};

}  // namespace tessarune

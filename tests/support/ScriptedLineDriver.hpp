#pragma once

#include <asio/awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/GuideDirection.hpp"
#include "core/Wakeup.hpp"
#include "hardware_interfaces/GuideLineDriver.hpp"

namespace tessarune::testing {

// A line driver for single-threaded tests. It records every call, models the four lines (an
// activation that succeeds switches its line on when it completes, a release that succeeds
// switches it off, a failing call changes nothing), and lets the test decide per call whether it
// completes at once or is held open until the test finishes it, and whether it fails. With `serial`
// set it runs its calls one at a time, as a camera's serial queue does: a call starts (and is
// recorded) only once the one before it has returned, so a held call keeps every later one waiting.
class ScriptedLineDriver final : public GuideLineDriver {
public:
    enum class Kind { isConnected, activate, release };
    struct Call {
        Kind kind;
        std::optional<GuideDirection> direction;  // none for isConnected
        bool operator==(const Call&) const = default;
    };
    // What one call does: fail with `error` (null: succeed), and whether it waits for the test.
    struct Reply {
        std::exception_ptr error;
        bool hold = false;
    };
    // A call held open until the test finishes it.
    struct HeldCall {
        Call call;
        std::shared_ptr<Wakeup> wakeup;
        std::exception_ptr error;
        bool finished = false;
    };

    bool connected = true;
    bool serial = false;

    // Decides each call that no one-shot rule matched; the default succeeds at once.
    std::function<Reply(const Call&)> script;

    // One-shot rules, matched in order before `script`: the next call of that kind (and line, when
    // given) gets the reply.
    void next(Kind kind, std::optional<GuideDirection> direction, Reply reply);
    void failNext(Kind kind, std::optional<GuideDirection> direction, std::exception_ptr error) {
        next(kind, direction, Reply{std::move(error), false});
    }
    void holdNext(Kind kind, std::optional<GuideDirection> direction) { next(kind, direction, Reply{nullptr, true}); }

    asio::awaitable<bool> isConnected() override;
    asio::awaitable<void> activate(GuideDirection direction) override;
    asio::awaitable<void> release(GuideDirection direction) override;

    // Held calls in the order they arrived, and those not finished yet.
    const std::vector<std::shared_ptr<HeldCall>>& held() const { return held_; }
    std::vector<std::shared_ptr<HeldCall>> pending() const;
    // Finishes a held call (with `error`: it throws); its caller resumes at the next poll.
    static void finish(const std::shared_ptr<HeldCall>& call, std::exception_ptr error = nullptr);

    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Call> callsOf(Kind kind) const;

    // The line model.
    const std::set<GuideDirection>& linesOn() const { return on_; }
    std::size_t maxSimultaneous() const { return maxSimultaneous_; }
    // Whether the most recent release of the line threw and no activation succeeded after it.
    bool lastReleaseFailed(GuideDirection d) const { return lastReleaseFailed_.contains(d); }
    std::size_t releaseFailures() const { return releaseFailures_; }
    // The most activations that were ever in progress at once.
    std::size_t maxConcurrentActivations() const { return maxConcurrentActivations_; }

private:
    struct Rule {
        Kind kind;
        std::optional<GuideDirection> direction;
        Reply reply;
    };
    Reply decide(const Call& call);
    // Runs one call: waits when held, then applies its result to the line model or throws.
    asio::awaitable<void> perform(Call call);

    std::deque<Rule> rules_;
    std::vector<Call> calls_;
    std::vector<std::shared_ptr<HeldCall>> held_;
    std::set<GuideDirection> on_;
    std::size_t maxSimultaneous_ = 0;
    std::set<GuideDirection> lastReleaseFailed_;
    std::size_t releaseFailures_ = 0;
    std::size_t activationsInProgress_ = 0;
    std::size_t maxConcurrentActivations_ = 0;
    // With `serial`: a call runs, and the calls waiting their turn, oldest first.
    bool running_ = false;
    std::deque<std::shared_ptr<Wakeup>> waiting_;
};

// Errors as line drivers throw them.
std::exception_ptr hardwareError(std::string detail);  // a hardware guide-output error
std::exception_ptr plainError(std::string text);       // a std::runtime_error

}  // namespace tessarune::testing

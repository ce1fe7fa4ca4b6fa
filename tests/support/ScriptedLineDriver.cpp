/*
 * Implements the scripted line driver. Each public call builds a Call and runs it through
 * `perform`. With `serial` set, `perform` first queues the call behind the running one. It then
 * records the call and picks its reply, parking the call when the reply holds it. Finally it
 * updates the line model and throws the reply's error.
 */
#include "tests/support/ScriptedLineDriver.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/GuideOutputError.hpp"

namespace tessarune::testing {

void ScriptedLineDriver::next(Kind kind, std::optional<GuideDirection> direction, Reply reply) {
    rules_.push_back(Rule{kind, direction, std::move(reply)});
}

// Takes the first rule whose kind matches and whose line is empty or equal, then removes it.
// Example: `holdNext(activate, none)` then `failNext(activate, north)`: the next activation of any
// line is held, and a later north activation fails. A rule with a line never matches isConnected.
ScriptedLineDriver::Reply ScriptedLineDriver::decide(const Call& call) {
    auto rule = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) {
        return r.kind == call.kind && (!r.direction || r.direction == call.direction);
    });
    if (rule != rules_.end()) {
        Reply reply = rule->reply;
        rules_.erase(rule);
        return reply;
    }
    return script ? script(call) : Reply{};
}

asio::awaitable<void> ScriptedLineDriver::perform(Call call) {
    if (serial) {
        // On hand-over `running_` stays true, so a newly arriving call cannot overtake those
        // already queued.
        if (running_) {
            // The call before hands its turn over to this one when it returns.
            auto turn = std::make_shared<Wakeup>();
            waiting_.push_back(turn);
            co_await turn->wait();
        }
        running_ = true;
    }
    calls_.push_back(call);
    Reply reply = decide(call);
    std::exception_ptr error = reply.error;
    if (call.kind == Kind::activate) {
        // The counter rises before any hold, so held activations count as in progress: two held at
        // once give a maximum of 2.
        maxConcurrentActivations_ = std::max(maxConcurrentActivations_, ++activationsInProgress_);
    }
    if (reply.hold) {
        // A held call's outcome is whatever `finish` gives it, not the reply's error.
        auto held = std::make_shared<HeldCall>(HeldCall{call, std::make_shared<Wakeup>(), nullptr, false});
        held_.push_back(held);
        co_await held->wakeup->wait();
        error = held->error;
    }
    if (call.kind == Kind::activate) --activationsInProgress_;
    // The turn passes before the line model changes or the error is thrown, so a failing call
    // still lets the next one run.
    if (serial) {
        if (waiting_.empty()) {
            running_ = false;
        } else {
            waiting_.front()->wake();
            waiting_.pop_front();
        }
    }
    // A failed activation changes nothing. A failed release counts and marks its line, but the
    // line stays on. isConnected touches neither.
    if (call.kind == Kind::activate && !error) {
        on_.insert(*call.direction);
        lastReleaseFailed_.erase(*call.direction);
        maxSimultaneous_ = std::max(maxSimultaneous_, on_.size());
    } else if (call.kind == Kind::release) {
        if (error) {
            ++releaseFailures_;
            lastReleaseFailed_.insert(*call.direction);
        } else {
            on_.erase(*call.direction);
            lastReleaseFailed_.erase(*call.direction);
        }
    }
    if (error) std::rethrow_exception(error);
}

asio::awaitable<bool> ScriptedLineDriver::isConnected() {
    bool answer = connected;  // read when asked, not when a held call ends
    Call call{Kind::isConnected, std::nullopt};  // named: an aggregate temporary in co_await is freed twice
    co_await perform(call);
    co_return answer;
}

asio::awaitable<void> ScriptedLineDriver::activate(GuideDirection direction) {
    Call call{Kind::activate, direction};
    co_await perform(call);
}

asio::awaitable<void> ScriptedLineDriver::release(GuideDirection direction) {
    Call call{Kind::release, direction};
    co_await perform(call);
}

// `held_` keeps finished calls; only this filters them out.
std::vector<std::shared_ptr<ScriptedLineDriver::HeldCall>> ScriptedLineDriver::pending() const {
    std::vector<std::shared_ptr<HeldCall>> result;
    for (const auto& h : held_)
        if (!h->finished) result.push_back(h);
    return result;
}

// A second finish is ignored, so the first error given wins.
void ScriptedLineDriver::finish(const std::shared_ptr<HeldCall>& call, std::exception_ptr error) {
    if (call->finished) return;
    call->finished = true;
    call->error = std::move(error);
    call->wakeup->wake();
}

std::vector<ScriptedLineDriver::Call> ScriptedLineDriver::callsOf(Kind kind) const {
    std::vector<Call> result;
    for (const auto& c : calls_)
        if (c.kind == kind) result.push_back(c);
    return result;
}

std::exception_ptr hardwareError(std::string detail) {
    return std::make_exception_ptr(GuideOutputError::hardware(std::move(detail)));
}

std::exception_ptr plainError(std::string text) { return std::make_exception_ptr(std::runtime_error(std::move(text))); }

}  // namespace tessarune::testing

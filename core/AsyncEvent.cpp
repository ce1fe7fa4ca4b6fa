#include "core/AsyncEvent.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <stop_token>
#include <utility>

namespace tessarune {

namespace {

// Wakes the bounded waiter once the span has passed. It runs on a strand of its own, since the
// time source's sleep needs a serialising executor and the waiter's may not be one.
asio::awaitable<void> expireAfter(std::shared_ptr<TimeSource> time, Duration span, std::stop_token token,
                                  std::shared_ptr<Wakeup> wakeup) {
    bool elapsed = true;
    try {
        elapsed = co_await time->sleep(span, token);
    } catch (...) {
        // A clock that fails ends the wait rather than holding it up for ever.
    }
    if (elapsed) wakeup->wake();
}

}  // namespace

void AsyncEvent::set() const {
    std::vector<std::shared_ptr<Wakeup>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->set) return;
        state_->set = true;
        waiters.swap(state_->waiters);
    }
    // Outside the lock: a waiter that resumes at once on another thread may look at the state.
    for (auto& waiter : waiters) waiter->wake();
}

bool AsyncEvent::isSet() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
}

std::shared_ptr<Wakeup> AsyncEvent::enlist(State& state) {
    std::lock_guard lock(state.mutex);
    if (state.set) return nullptr;
    auto wakeup = std::make_shared<Wakeup>();
    state.waiters.push_back(wakeup);
    return wakeup;
}

asio::awaitable<void> AsyncEvent::waitOn(std::shared_ptr<State> state) {
    std::shared_ptr<Wakeup> wakeup = enlist(*state);
    if (!wakeup) co_return;
    co_await wakeup->wait();
}

asio::awaitable<bool> AsyncEvent::waitOn(std::shared_ptr<State> state, std::shared_ptr<TimeSource> time,
                                         Duration span) {
    std::shared_ptr<Wakeup> wakeup = enlist(*state);
    if (!wakeup) co_return true;
    auto executor = co_await asio::this_coro::executor;
    std::stop_source expiry;
    asio::co_spawn(asio::make_strand(executor), expireAfter(std::move(time), span, expiry.get_token(), wakeup),
                   asio::detached);
    co_await wakeup->wait();
    expiry.request_stop();
    std::lock_guard lock(state->mutex);
    // Woken by the expiry: the event no longer wakes this waiter.
    std::erase(state->waiters, wakeup);
    co_return state->set;
}

}  // namespace tessarune

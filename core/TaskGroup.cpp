#include "core/TaskGroup.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace tessarune {

namespace {
asio::awaitable<void> wakeAfter(std::shared_ptr<TimeSource> time, Duration span, std::stop_token token,
                                std::shared_ptr<Wakeup> wakeup) {
    bool elapsed = co_await time->sleep(span, token);
    if (elapsed) wakeup->wake();
}
}  // namespace

void TaskGroup::cancelAll() {
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, stop] : state_->live) stops.push_back(stop);
    }
    // Outside the lock: stop callbacks run here and may end tasks.
    for (auto& stop : stops) stop.request_stop();
}

std::size_t TaskGroup::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->live.size();
}

void TaskGroup::ended(State& state, std::uint64_t id) {
    std::vector<std::shared_ptr<Wakeup>> waiters;
    {
        std::lock_guard lock(state.mutex);
        state.live.erase(id);
        if (state.live.empty()) waiters.swap(state.waiters);
    }
    for (auto& waiter : waiters) waiter->wake();
}

asio::awaitable<bool> TaskGroup::allEnded(std::shared_ptr<TimeSource> time, Duration timeout) {
    // Holds the state, not the group: the group may be gone when a late expiry resumes us.
    auto state = state_;
    auto wakeup = std::make_shared<Wakeup>();
    {
        std::lock_guard lock(state->mutex);
        if (state->live.empty()) co_return true;
        state->waiters.push_back(wakeup);
    }
    auto executor = co_await asio::this_coro::executor;
    std::stop_source expiry;
    asio::co_spawn(executor, wakeAfter(std::move(time), timeout, expiry.get_token(), wakeup), asio::detached);
    co_await wakeup->wait();
    expiry.request_stop();
    std::lock_guard lock(state->mutex);
    std::erase(state->waiters, wakeup);
    co_return state->live.empty();
}

}  // namespace tessarune

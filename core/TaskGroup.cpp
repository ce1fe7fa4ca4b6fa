#include "core/TaskGroup.hpp"

#include <optional>
#include <utility>

namespace tessarune {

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
    std::optional<AsyncEvent> emptied;
    {
        std::lock_guard lock(state.mutex);
        state.live.erase(id);
        // Who waits from now on waits for the group to empty again.
        if (state.live.empty()) emptied = std::exchange(state.emptied, AsyncEvent{});
    }
    if (emptied) emptied->set();
}

asio::awaitable<bool> TaskGroup::allEnded(std::shared_ptr<TimeSource> time, Duration timeout) {
    // Holds the state, not the group: the group may be gone when a late expiry resumes us.
    auto state = state_;
    AsyncEvent emptied;
    {
        std::lock_guard lock(state->mutex);
        if (state->live.empty()) co_return true;
        emptied = state->emptied;
    }
    (void)co_await emptied.waitFor(std::move(time), timeout);
    std::lock_guard lock(state->mutex);
    co_return state->live.empty();
}

}  // namespace tessarune

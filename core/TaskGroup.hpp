#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/AsyncEvent.hpp"
#include "core/Duration.hpp"
#include "core/TaskHandle.hpp"
#include "core/Time.hpp"

namespace tessarune {

// The session's tasks, so that shutdown and tests know when cancelled tasks have finished their
// clean-up:
//
//     frameTask_ = tasks.spawn(strand_, [&](std::stop_token token) { return frameLoop(..., token); });
//     ...
//     tasks.cancelAll();
//     bool ended = co_await tasks.allEnded(time, Duration::seconds(2));
//
// `spawn` works as TaskHandle::spawn and returns the task's own handle (cancelling or destroying
// it cancels that task alone, `detach()` lets it run on). The group keeps every task until its
// body has ended, detached ones included. An exception that escapes a body is rethrown from the
// io_context's run()/poll(), after the task left the group. Thread-safe. Destroying the group
// cancels its tasks.
class TaskGroup {
public:
    TaskGroup() : state_(std::make_shared<State>()) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { cancelAll(); }

    template <typename Executor, typename MakeBody>
    [[nodiscard]] TaskHandle spawn(const Executor& executor, MakeBody&& makeBody) {
        std::stop_source stop;
        std::uint64_t id;
        {
            std::lock_guard lock(state_->mutex);
            id = state_->nextId++;
            state_->live.emplace(id, stop);
        }
        auto onEnd = [state = state_, id](std::exception_ptr error) {
            ended(*state, id);
            if (error) std::rethrow_exception(error);
        };
        return TaskHandle::spawnWith(executor, std::move(stop), std::forward<MakeBody>(makeBody), std::move(onEnd));
    }

    // Requests every task of the group to stop. Idempotent; any thread.
    void cancelAll();

    // The tasks whose body has not ended yet.
    std::size_t size() const;

    // Resumes once every task of the group has ended (true) or once `timeout` has passed on `time`
    // (false), whichever comes first; at once when the group is empty. Tasks spawned meanwhile
    // count too. The caller's executor must serialise the wait (a strand or one thread).
    [[nodiscard]] asio::awaitable<bool> allEnded(std::shared_ptr<TimeSource> time, Duration timeout);

private:
    struct State {
        mutable std::mutex mutex;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::stop_source> live;
        AsyncEvent emptied;  // set (and replaced) whenever `live` becomes empty
    };
    static void ended(State& state, std::uint64_t id);

    std::shared_ptr<State> state_;
};

}  // namespace tessarune

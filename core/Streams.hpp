#pragma once

#include <asio/awaitable.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "core/Wakeup.hpp"

namespace tessarune {

// Three single-consumer streams that carry values from producers on any thread (an actor's
// strand, a camera's acquisition thread) to one consumer coroutine:
//
//   NewestOnlyStream<T>    a new value replaces one the consumer has not taken yet (frames);
//   UnboundedStream<T>     every value is kept, in order (connection events);
//   LatestValueMailbox<T>  like NewestOnlyStream, plus a notifier for consumers that are not
//                          coroutines (snapshots to the user interface) and a non-waiting take().
//
// Each is a cheap handle to shared state: copies are the same stream, so the producer and the
// consumer each keep a copy and a waiting consumer keeps its stream alive.
//
// Contract of `co_await stream.next(token)` (one consumer at a time; a second `next` while one
// waits throws std::logic_error):
//   1. `token` is stopped (already, or while waiting): returns std::nullopt at once; buffered
//      values stay in the stream.
//   2. a value is buffered: returns it (values buffered before a finish are still delivered).
//   3. the stream finished with an error: rethrows that error once; later calls return nullopt.
//   4. the stream finished normally: returns std::nullopt.
//   5. otherwise waits until one of the above holds. The consumer always resumes on its own
//      executor, never on the producer's thread.
//
// Producers: `push` (or `publish`) is thread-safe and returns false, dropping the value, once the
// stream has finished. `finish()` / `finish(error)` are thread-safe; only the first finish counts.
// A stream that is never finished keeps a waiting consumer suspended until its token is stopped;
// while it waits, its io_context's run() does not return (see Wakeup).
namespace detail {

template <typename T, bool KeepAll>
class StreamState {
public:
    StreamState() = default;
    explicit StreamState(bool keepAll) : keepAll_(keepAll) {}

    bool push(T value) {
        std::shared_ptr<Wakeup> waiter;
        std::shared_ptr<const std::function<void()>> notify;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            if (!keepAll_) buffer_.clear();
            buffer_.push_back(std::move(value));
            waiter = std::move(waiter_);
            notify = beginNotification();
        }
        if (waiter) waiter->wake();
        runNotification(std::move(notify));
        return true;
    }

    bool finish(std::exception_ptr error) {
        std::shared_ptr<Wakeup> waiter;
        std::shared_ptr<const std::function<void()>> notify;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            finished_ = true;
            error_ = std::move(error);
            waiter = std::move(waiter_);
            notify = beginNotification();
        }
        if (waiter) waiter->wake();
        runNotification(std::move(notify));
        return true;
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Rules 2-4 of the contract without waiting; `false` when the consumer has to wait.
    bool tryTake(std::optional<T>& out) {
        std::exception_ptr error;
        {
            std::lock_guard lock(mutex_);
            if (!buffer_.empty()) {
                out.emplace(std::move(buffer_.front()));
                buffer_.pop_front();
                return true;
            }
            if (!finished_) return false;
            error = std::exchange(error_, nullptr);
        }
        if (error) std::rethrow_exception(error);
        out.reset();
        return true;
    }

    // Replaces the notifier and returns once no notification of the old one is running on another
    // thread (one running on this thread, which is replacing it from inside, is not waited for).
    void setNotifier(std::function<void()> notifier) {
        std::shared_ptr<const std::function<void()>> old;
        {
            std::unique_lock lock(mutex_);
            old = std::exchange(notifier_, notifier ? std::make_shared<const std::function<void()>>(std::move(notifier))
                                                    : nullptr);
            if (old) {
                const auto self = std::this_thread::get_id();
                notificationEnded_.wait(lock, [&] {
                    return std::none_of(running_.begin(), running_.end(), [&](const Running& r) {
                        return r.notifier == old.get() && r.thread != self;
                    });
                });
            }
        }
        // `old` goes (with whatever it captured) outside the lock.
    }

    static asio::awaitable<std::optional<T>> next(std::shared_ptr<StreamState> self, std::stop_token token) {
        for (;;) {
            if (token.stop_requested()) co_return std::nullopt;
            std::optional<T> out;
            if (self->tryTake(out)) co_return out;

            auto wakeup = std::make_shared<Wakeup>();
            {
                std::lock_guard lock(self->mutex_);
                // Something may have arrived since tryTake; then look again instead of waiting.
                if (!self->buffer_.empty() || self->finished_) continue;
                // A second waiter would silently strand the first one: refuse it loudly.
                if (self->waiter_) throw std::logic_error("a stream has one consumer at a time");
                self->waiter_ = wakeup;
            }
            {
                // A consumer cancelled from another thread gives up its slot at once, so that a
                // replacement may wait before this one has resumed.
                StreamState* state = self.get();  // alive: the frame holds `self` beyond the callback
                std::stop_callback onStop(token, [state, wakeup] {
                    {
                        std::lock_guard lock(state->mutex_);
                        if (state->waiter_ == wakeup) state->waiter_.reset();
                    }
                    wakeup->wake();
                });
                co_await wakeup->wait();
            }
            std::lock_guard lock(self->mutex_);
            if (self->waiter_ == wakeup) self->waiter_.reset();
        }
    }

private:
    struct Running {
        const std::function<void()>* notifier;
        std::thread::id thread;
    };

    // Under the lock: the notifier to call, registered as running on this thread.
    std::shared_ptr<const std::function<void()>> beginNotification() {
        if (!notifier_) return nullptr;
        running_.push_back(Running{notifier_.get(), std::this_thread::get_id()});
        return notifier_;
    }

    // Outside the lock: calls the notifier, then lets a waiting setNotifier go on.
    void runNotification(std::shared_ptr<const std::function<void()>> notify) {
        if (!notify) return;
        struct End {
            StreamState* state;
            const std::function<void()>* notifier;
            ~End() {
                std::lock_guard lock(state->mutex_);
                auto it = std::find_if(state->running_.begin(), state->running_.end(), [&](const Running& r) {
                    return r.notifier == notifier && r.thread == std::this_thread::get_id();
                });
                if (it != state->running_.end()) state->running_.erase(it);
                state->notificationEnded_.notify_all();
            }
        } end{this, notify.get()};
        (*notify)();
    }

    const bool keepAll_ = KeepAll;
    mutable std::mutex mutex_;
    std::deque<T> buffer_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::shared_ptr<Wakeup> waiter_;
    std::shared_ptr<const std::function<void()>> notifier_;
    std::vector<Running> running_;  // notifications in progress
    std::condition_variable notificationEnded_;
};

template <typename T, bool KeepAll>
class StreamHandle {
public:
    StreamHandle() : state_(std::make_shared<StreamState<T, KeepAll>>()) {}
    explicit StreamHandle(bool keepAll) : state_(std::make_shared<StreamState<T, KeepAll>>(keepAll)) {}

    // The next value; see the contract above.
    [[nodiscard]] asio::awaitable<std::optional<T>> next(std::stop_token token) const {
        return StreamState<T, KeepAll>::next(state_, std::move(token));
    }

    // Ends the stream normally. Returns false when it had already finished.
    bool finish() const { return state_->finish(nullptr); }
    // Ends the stream with an error that the consumer receives once, after the buffered values.
    bool finish(std::exception_ptr error) const { return state_->finish(std::move(error)); }
    bool isFinished() const { return state_->isFinished(); }

    friend bool operator==(const StreamHandle& a, const StreamHandle& b) { return a.state_ == b.state_; }

protected:
    std::shared_ptr<StreamState<T, KeepAll>> state_;
};

}  // namespace detail

// Keeps only the newest value the consumer has not taken yet: a value that arrives while an older
// one still waits replaces it.
//
// A stream made with `keepingEveryValue()` buffers every value in order instead, like an
// UnboundedStream, for a finite producer whose consumer must see each value (a recorded session
// played back as fast as possible); everything else about the stream is the same.
template <typename T>
class NewestOnlyStream : public detail::StreamHandle<T, false> {
public:
    NewestOnlyStream() = default;
    static NewestOnlyStream keepingEveryValue() { return NewestOnlyStream(true); }

    bool push(T value) const { return this->state_->push(std::move(value)); }

private:
    explicit NewestOnlyStream(bool keepAll) : detail::StreamHandle<T, false>(keepAll) {}
};

// Keeps every value until the consumer takes it, in the order pushed.
template <typename T>
class UnboundedStream : public detail::StreamHandle<T, true> {
public:
    bool push(T value) const { return this->state_->push(std::move(value)); }
};

// Holds the latest published value until it is taken. Besides `next`, a consumer that is not a
// coroutine (the Qt main thread) registers a notifier and calls `take()` when notified. The
// notifier runs on the publisher's thread after every publish and after the finish, outside any
// lock; it should only schedule the take on the consumer's own thread (several publishes may be
// read as one take, which then gives the newest).
template <typename T>
class LatestValueMailbox : public detail::StreamHandle<T, false> {
public:
    bool publish(T value) const { return this->state_->push(std::move(value)); }

    // The latest value not taken yet, if any; nullopt when there is none or the mailbox finished.
    // Rethrows the finishing error once, like `next`.
    std::optional<T> take() const {
        std::optional<T> out;
        this->state_->tryTake(out);
        return out;
    }

    // Replaces the notifier (an empty function removes it). Call it before the first publish. Once
    // it returns, the old notifier is not running on any other thread and is never called again,
    // so whatever it captured may go. Never call it under a lock the notifier takes.
    void setNotifier(std::function<void()> notifier) const { this->state_->setNotifier(std::move(notifier)); }
};

}  // namespace tessarune

#pragma once

#include <mutex>
#include <utility>

namespace tessarune {

// A value that several threads share, guarded by its own mutex. Every access runs a short
// function on the value while the lock is held; that function must not call out to other
// objects (in particular not to anything that takes another lock), and whatever it returns is
// returned by value, so no reference to the guarded value escapes the lock.
template <class T>
class LockedValue {
public:
    explicit LockedValue(T value) : value_(std::move(value)) {}

    LockedValue(const LockedValue&) = delete;
    LockedValue& operator=(const LockedValue&) = delete;

    template <class F>
    auto withLock(F&& body) {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::forward<F>(body)(value_);
    }

    template <class F>
    auto withLock(F&& body) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::forward<F>(body)(static_cast<const T&>(value_));
    }

    T get() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard<std::mutex> guard(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

}  // namespace tessarune

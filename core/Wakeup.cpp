#include "core/Wakeup.hpp"

namespace tessarune {

void Wakeup::wake() {
    std::unique_ptr<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        if (woken_) return;
        woken_ = true;
        pending = std::move(pending_);
    }
    if (pending) pending->resume();
}

void Wakeup::abandon() {
    std::unique_ptr<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        pending = std::move(pending_);
    }
    // Destroyed outside the lock: destroying the coroutine runs its destructors, which may touch us.
    pending.reset();
}

bool Wakeup::woken() const {
    std::lock_guard lock(mutex_);
    return woken_;
}

}  // namespace tessarune

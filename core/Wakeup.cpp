#include "core/Wakeup.hpp"

#include <vector>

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

// One per execution context, created on the first wait. A context shuts its services down (the
// newest first, so this one before the scheduler that runs the handlers) while it is still alive.
class Wakeup::Registry final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit Registry(asio::execution_context& context)
        : asio::execution_context::service(context), state(std::make_shared<RegistryState>()) {}

    void shutdown() override {
        {
            std::lock_guard lock(state->mutex);
            state->alive = false;
        }
        discardAll(*state);
    }

    static std::size_t discardAll(RegistryState& state) {
        std::vector<std::unique_ptr<Pending>> dropped;
        {
            std::lock_guard lock(state.mutex);
            for (Pending* p : state.pending)
                if (auto taken = p->takeLocked()) dropped.push_back(std::move(taken));
        }
        // Destroyed outside the lock, while the context is still alive.
        std::size_t count = dropped.size();
        dropped.clear();
        return count;
    }

    std::shared_ptr<RegistryState> state;
};

asio::execution_context::id Wakeup::Registry::id;

std::shared_ptr<Wakeup::RegistryState> Wakeup::registryOf(asio::execution_context& context) {
    return asio::use_service<Registry>(context).state;
}

std::size_t Wakeup::abandonWaitersOf(asio::execution_context& context) {
    return Registry::discardAll(*registryOf(context));
}

bool Wakeup::woken() const {
    std::lock_guard lock(mutex_);
    return woken_;
}

}  // namespace tessarune

#include "core/SystemTimeSource.hpp"

#include "core/Wakeup.hpp"

#include <time.h>

#include <asio/basic_waitable_timer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

namespace tessarune {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

SystemTimeSource::SystemTimeSource() : origin_(BootClock::now()) {}

MonotonicTime SystemTimeSource::now() const {
    auto elapsed = BootClock::now() - origin_;
    return MonotonicTime{Duration::nanoseconds(elapsed.count()).secondsValue()};
}

asio::awaitable<bool> SystemTimeSource::sleep(Duration span, std::stop_token token) {
    if (token.stop_requested()) co_return false;

    using Timer = asio::basic_waitable_timer<BootClock>;
    auto executor = co_await asio::this_coro::executor;
    // Shared with the stop callback's posted cancel, which may run after this frame is gone.
    auto timer = std::make_shared<Timer>(executor);
    timer->expires_after(span.toChronoWait());  // saturates: no overflow for huge spans

    // The stop request may come from any thread: it only posts the cancel to our executor, which
    // serialises it with the wait. Destroying the callback waits for one already running.
    std::stop_callback onStop(token, [executor, timer] {
        postFromAnyThread(executor, [timer] { timer->cancel(); });
    });
    if (token.stop_requested()) co_return false;

    std::error_code error;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return !error;  // the span elapsed, even when a stop request raced with the expiry
}

}  // namespace tessarune

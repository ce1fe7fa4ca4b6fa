#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/SerialWorker.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "zwo/AsiSdk.hpp"

namespace tessarune {

// One camera of the library: its id, the property record read at discovery, and the serial queue
// (a worker thread named "tessarune.zwo.<id>") through which every library call of this camera
// passes, except the frame reads of the acquisition thread. Shared read-only by the provider's
// open, the session, the line driver and the frame source.
//
// Once `close` has closed the camera in the library, no later call reaches the library: the
// work is not run and the caller gets CameraError::disconnected("the camera was closed").
//
// `answered` (when given) is called each time a library call made on the queue has returned,
// however it ended, so that whoever waits for the camera can tell a slow library from one that
// does not answer. It runs on the queue and must not block.
class ZWODevice {
public:
    ZWODevice(std::shared_ptr<AsiSdk> sdk, std::int32_t cameraID, AsiCameraInfo info,
              std::function<void()> answered = {});
    // Closes the queue first, so that dropping the device never waits for a library call: a call
    // still running (or queued) ends on the queue's thread, which then ends by itself.
    ~ZWODevice();
    ZWODevice(const ZWODevice&) = delete;
    ZWODevice& operator=(const ZWODevice&) = delete;

    std::int32_t cameraID() const { return cameraID_; }
    const AsiCameraInfo& info() const { return info_; }
    // The library itself (its calls are not told to `answered`).
    const std::shared_ptr<AsiSdk>& sdk() const { return sdk_; }
    // The model name from the property record.
    std::string name() const { return info_.name(); }
    // The queue's thread name.
    const std::string& queueName() const { return worker_->name(); }

    // Runs `work(sdk, cameraID)` on the camera's queue and resumes the caller (on its own executor)
    // with its result or its exception. The caller's thread is never blocked.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&, AsiSdk&, std::int32_t>> call(F work) {
        auto guarded = guard(std::move(work));
        co_return co_await worker_->run(std::move(guarded));
    }

    // The same for callers that may block (a worker thread of their own, never a strand): waits
    // for the queue to run the work and returns its result or throws its exception.
    template <typename F>
    std::invoke_result_t<F&, AsiSdk&, std::int32_t> callBlocking(F work) {
        using R = std::invoke_result_t<F&, AsiSdk&, std::int32_t>;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        auto guarded = std::make_shared<decltype(guard(std::move(work)))>(guard(std::move(work)));
        const bool queued = worker_->post([promise, guarded] {
            try {
                if constexpr (std::is_void_v<R>) {
                    (*guarded)();
                    promise->set_value();
                } else {
                    promise->set_value((*guarded)());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        if (!queued) throw CameraError::disconnected("the camera was closed");
        return future.get();
    }

    // ASICloseCamera on the queue (its result ignored); every later call is refused. Never throws;
    // closing twice closes once.
    asio::awaitable<void> close();

private:
    struct State {
        std::mutex mutex;
        bool closed = false;
    };

    template <typename F>
    auto guard(F work) {
        return [sdk = queueSdk_, id = cameraID_, state = state_, work = std::move(work)]() mutable {
            {
                std::lock_guard lock(state->mutex);
                if (state->closed) throw CameraError::disconnected("the camera was closed");
            }
            return work(*sdk, id);
        };
    }

    const std::shared_ptr<AsiSdk> sdk_;
    // The library as the queue's work reaches it: `sdk_`, or `sdk_` telling `answered`.
    const std::shared_ptr<AsiSdk> queueSdk_;
    const std::int32_t cameraID_;
    const AsiCameraInfo info_;
    const std::shared_ptr<State> state_;
    const std::unique_ptr<SerialWorker> worker_;
};

}  // namespace tessarune

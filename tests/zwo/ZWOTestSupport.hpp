#pragma once

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/Frame.hpp"
#include "core/GuidingConfiguration.hpp"
#include "hardware_interfaces/ErrorText.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/Operations.hpp"
#include "tests/zwo/FakeAsiSdk.hpp"
#include "zwo/ZWOCameraProvider.hpp"

namespace tessarune::testing {

// Starts the operation as its own task; the fixture's runs move it on.
template <class T>
std::shared_ptr<Outcome<T>> begin(asio::io_context& io, asio::awaitable<T> operation) {
    return captureOperation(io, std::move(operation));
}

// Runs handlers until `done()` holds, waiting for what the driver's threads post, within a bound
// of real time (a guard against a hang, not a measurement). The fixture's io_context is held by a
// work guard, as the application's is, so it never stops for want of work while a thread of the
// driver is between two steps of an operation.
inline bool runFor(asio::io_context& io, const std::function<bool()>& done,
                   std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs the operation to its end (its work on other threads included).
template <class T>
std::shared_ptr<Outcome<T>> finish(asio::io_context& io, asio::awaitable<T> operation) {
    return runOperation(io, std::move(operation),
                        [&io](const std::function<bool()>& done) { return runFor(io, done); });
}

// A camera provider over the ZWO provider that notes the session it opened last, without owning it,
// so that a test can watch it while it belongs to its user alone.
class NotingProvider final : public CameraProvider {
public:
    explicit NotingProvider(std::shared_ptr<ZWOCameraProvider> inner) : inner_(std::move(inner)) {}

    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override {
        co_return co_await inner_->availableCameras();
    }
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string id) override {
        auto session = co_await inner_->openCamera(std::move(id));
        std::lock_guard lock(mutex_);
        opened_ = std::dynamic_pointer_cast<ZWOCameraSession>(session);
        co_return session;
    }
    void stopWaiting() override { inner_->stopWaiting(); }
    // The session opened last while something else still owns it.
    std::shared_ptr<ZWOCameraSession> opened() {
        std::lock_guard lock(mutex_);
        return opened_.lock();
    }

private:
    std::shared_ptr<ZWOCameraProvider> inner_;
    std::mutex mutex_;
    std::weak_ptr<ZWOCameraSession> opened_;
};

// One fake library, a manual clock and a provider over them.
class ZWOFixture : public ::testing::Test {
protected:
    ZWOFixture() { configuration.cameraErrorTolerance = 3; }

    // A 1937 × 1096 mono camera with an ST-4 port and gain 0 … 570.
    static FakeAsiSdk::Camera standardCamera(std::int32_t id = 3, bool st4 = true) {
        return FakeAsiSdk::Camera{cameraInfo(id, "ZWO ASI290MM Mini", 1937, 1096, 2.9, st4),
                                  {controlCaps(0, 0, 570), controlCaps(1, 32, 2'000'000'000)}};
    }

    std::shared_ptr<ZWOCameraProvider> makeProvider() {
        return std::make_shared<ZWOCameraProvider>(fake, io.get_executor(), clock, configuration,
                                                   [this] { return wallNow; });
    }

    std::shared_ptr<ZWOCameraSession> open(const std::string& id = "3") {
        if (!provider) provider = makeProvider();
        auto out = finish(io, provider->openCamera(id));
        auto session = std::dynamic_pointer_cast<ZWOCameraSession>(out->get());
        sessions.push_back(session);
        return session;
    }

    // Takes the next frame (or the stream's end or error) of a stream.
    std::shared_ptr<Outcome<std::optional<Frame>>> nextFrame(const NewestOnlyStream<Frame>& frames) {
        return finish(io, frames.next(std::stop_token{}));
    }

    // Waits until a frame read with a buffer of `bytes` has begun.
    bool waitForReadOfSize(std::int64_t bytes) {
        return fake->waitUntil([bytes](const std::vector<FakeAsiSdk::Call>& calls) {
            for (const auto& c : calls) {
                if (c.function == "ASIGetVideoData" && c.args[1] == bytes) return true;
            }
            return false;
        });
    }

    ~ZWOFixture() override {
        for (auto& s : sessions) {
            if (s) finish(io, s->close());
        }
    }

    asio::io_context io;
    // Without it, a driver thread that lets go of its last hold on the io_context just after an
    // operation ended stops the io_context (a momentary lack of work), and the next operation's
    // run returns at once, long before that operation has ended.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(io);
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>(MonotonicTime{100.0});
    std::shared_ptr<FakeAsiSdk> fake = std::make_shared<FakeAsiSdk>();
    GuidingConfiguration configuration;
    Date wallNow{1'800'000'000.0};
    std::shared_ptr<ZWOCameraProvider> provider;
    std::vector<std::shared_ptr<ZWOCameraSession>> sessions;
};

}  // namespace tessarune::testing

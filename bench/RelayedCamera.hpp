#pragma once

// The cameras of the live benchmarks as a session sees them: a provider that offers one camera,
// and the simulated camera with its frames relayed through a source that notes each one as it
// yields it.

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Simulation/SimulatedCameraSession.hpp"
#include "core/Streams.hpp"
#include "hardware_interfaces/CameraProvider.hpp"
#include "hardware_interfaces/CameraSession.hpp"
#include "hardware_interfaces/FrameSource.hpp"

namespace tessarune::bench {

// Offers the one camera it was given, and opens it whatever the identifier.
class OneCameraProvider final : public CameraProvider {
public:
    explicit OneCameraProvider(std::shared_ptr<CameraSession> session) : session_(std::move(session)) {}
    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override {
        co_return std::vector<CameraDescriptor>{session_->descriptor()};
    }
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string) override { co_return session_; }

private:
    std::shared_ptr<CameraSession> session_;
};

// Relays the inner source's frames into a stream of its own, calling `onYield` with each frame
// just before it yields it.
class RelayingFrameSource final : public FrameSource {
public:
    using OnYield = std::function<void(const Frame&)>;

    RelayingFrameSource(asio::any_io_executor executor, std::shared_ptr<FrameSource> inner, OnYield onYield)
        : executor_(std::move(executor)), inner_(std::move(inner)), onYield_(std::move(onYield)) {}

    asio::awaitable<NewestOnlyStream<Frame>> start() override {
        endRelay();
        auto from = co_await inner_->start();
        NewestOnlyStream<Frame> to;
        std::stop_source stop;
        {
            std::lock_guard lock(mutex_);
            stream_ = to;
            stop_ = stop;
        }
        asio::co_spawn(executor_, relay(from, to, stop.get_token(), onYield_), asio::detached);
        co_return to;
    }
    asio::awaitable<void> stop() override {
        endRelay();
        co_await inner_->stop();
    }
    bool isReadingFrame() const override { return inner_->isReadingFrame(); }

private:
    void endRelay() {
        std::lock_guard lock(mutex_);
        stop_.request_stop();
        stream_.finish();
    }
    static asio::awaitable<void> relay(NewestOnlyStream<Frame> from, NewestOnlyStream<Frame> to,
                                       std::stop_token token, OnYield onYield) {
        try {
            for (;;) {
                auto frame = co_await from.next(token);
                if (!frame) break;
                onYield(*frame);
                to.push(std::move(*frame));
            }
            to.finish();
        } catch (...) {
            to.finish(std::current_exception());
        }
    }

    asio::any_io_executor executor_;
    std::shared_ptr<FrameSource> inner_;
    OnYield onYield_;
    std::mutex mutex_;
    NewestOnlyStream<Frame> stream_;
    std::stop_source stop_;
};

// The simulated camera with its frames passed through a relaying source; the rest is the
// simulated camera's own.
class RelayedCameraSession : public CameraSession {
public:
    RelayedCameraSession(std::shared_ptr<SimulatedCameraSession> inner, asio::any_io_executor executor,
                         RelayingFrameSource::OnYield onYield)
        : inner_(std::move(inner)),
          source_(std::make_shared<RelayingFrameSource>(std::move(executor), inner_->makeFrameSource(),
                                                        std::move(onYield))) {}

    CameraDescriptor descriptor() const override { return inner_->descriptor(); }
    CameraLimits limits() const override { return inner_->limits(); }
    asio::awaitable<void> apply(CameraSettings settings) override { co_await inner_->apply(std::move(settings)); }
    asio::awaitable<CameraSettings> currentSettings() override { co_return co_await inner_->currentSettings(); }
    std::shared_ptr<FrameSource> makeFrameSource() override { return source_; }
    std::shared_ptr<GuideOutputProvider> guideOutput() override { return inner_->guideOutput(); }
    UnboundedStream<ConnectionEvent> connectionEvents() const override { return inner_->connectionEvents(); }
    asio::awaitable<void> close() override {
        auto source = source_;
        auto inner = inner_;
        co_await source->stop();
        co_await inner->close();
    }
    bool supportsSettings() const override { return inner_->supportsSettings(); }

protected:
    std::shared_ptr<SimulatedCameraSession> inner_;
    std::shared_ptr<RelayingFrameSource> source_;
};

}  // namespace tessarune::bench

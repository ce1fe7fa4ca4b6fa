#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CameraDescriptor.hpp"
#include "core/CameraLimits.hpp"
#include "core/CameraSettings.hpp"
#include "core/Frame.hpp"
#include "core/Streams.hpp"
#include "core/Time.hpp"
#include "core/Wakeup.hpp"
#include "hardware_interfaces/CameraProvider.hpp"
#include "hardware_interfaces/CameraSession.hpp"
#include "hardware_interfaces/FrameSource.hpp"
#include "hardware_interfaces/GuideOutputProvider.hpp"
#include "tests/support/ScriptedLineDriver.hpp"

namespace tessarune::testing {

// What the fakes below did, in order, across all of them ("open sim", "apply", "close", ...); the
// test adds entries of its own (a wrapped log sink, the line driver's calls) to order them all.
using Journal = std::vector<std::string>;

// Calls the test holds open and lets go of later; each resumes at the next poll.
class Gate {
public:
    bool closed = false;  // while closed, every call waits
    asio::awaitable<void> pass();
    void release();  // lets every waiting call go (the gate stays as it is for later calls)
    std::size_t waiting() const { return waiting_.size(); }

private:
    std::vector<std::shared_ptr<Wakeup>> waiting_;
};

// A frame source whose frames the test pushes. `start` makes a new stream (the previous one is
// finished) or throws `startError`.
class ScriptedFrameSource final : public FrameSource {
public:
    explicit ScriptedFrameSource(std::shared_ptr<Journal> journal = nullptr) : journal_(std::move(journal)) {}

    asio::awaitable<NewestOnlyStream<Frame>> start() override;
    asio::awaitable<void> stop() override;
    bool isReadingFrame() const override { return reading; }

    // Hands a frame to the running stream; false when none runs.
    bool push(Frame frame);
    // Ends the running stream with an error, or normally.
    void fail(std::exception_ptr error);
    void end();

    std::exception_ptr startError;
    std::exception_ptr stopError;  // every stop throws it (after finishing the stream)
    Gate stopGate;                 // holds every stop before it does anything
    int starts = 0;
    int stops = 0;
    bool reading = false;  // what isReadingFrame says
    bool running() const { return stream_.has_value() && !stream_->isFinished(); }

private:
    std::shared_ptr<Journal> journal_;
    std::optional<NewestOnlyStream<Frame>> stream_;
};

// One open camera. Its guide output (when it has an ST-4 port) is a SafeGuideOutput over a
// ScriptedLineDriver, so tests see every line call.
class ScriptedCameraSession final : public CameraSession {
public:
    struct Options {
        CameraDescriptor descriptor;
        CameraLimits limits{{Duration::microseconds(32), Duration::seconds(10)}, {0, 600}};
        CameraSettings settings{Duration::milliseconds(10), 0, BitDepth::eight, 1, std::nullopt};
        bool supportsSettings = true;
        Duration maxPulse = Duration::milliseconds(1500);
        Duration watchdogMargin = Duration::milliseconds(250);
    };

    // `time` and `executor` drive the guide output; no ST-4 port in the descriptor, no output.
    ScriptedCameraSession(asio::any_io_executor executor, std::shared_ptr<TimeSource> time, Options options,
                          std::shared_ptr<Journal> journal = nullptr);

    CameraDescriptor descriptor() const override { return options_.descriptor; }
    CameraLimits limits() const override { return options_.limits; }
    asio::awaitable<void> apply(CameraSettings settings) override;
    asio::awaitable<CameraSettings> currentSettings() override;
    std::shared_ptr<FrameSource> makeFrameSource() override { return source; }
    std::shared_ptr<GuideOutputProvider> guideOutput() override { return output; }
    UnboundedStream<ConnectionEvent> connectionEvents() const override { return events; }
    asio::awaitable<void> close() override;
    bool supportsSettings() const override { return options_.supportsSettings; }

    const std::shared_ptr<ScriptedLineDriver> driver = std::make_shared<ScriptedLineDriver>();
    std::shared_ptr<GuideOutputProvider> output;
    const std::shared_ptr<ScriptedFrameSource> source;
    UnboundedStream<ConnectionEvent> events;

    std::exception_ptr applyError;  // every apply throws it
    Gate applyGate;
    std::vector<CameraSettings> applied;
    Gate closeGate;
    int closes = 0;

private:
    Options options_;
    std::shared_ptr<Journal> journal_;
};

// Lists the cameras it was given and opens the sessions registered under their ids; an unknown id
// throws CameraError::notFound().
class ScriptedCameraProvider final : public CameraProvider {
public:
    explicit ScriptedCameraProvider(std::shared_ptr<Journal> journal = nullptr) : journal_(std::move(journal)) {}

    asio::awaitable<std::vector<CameraDescriptor>> availableCameras() override;
    asio::awaitable<std::shared_ptr<CameraSession>> openCamera(std::string id) override;

    void add(std::shared_ptr<ScriptedCameraSession> session);

    std::exception_ptr listError;  // availableCameras throws it
    std::exception_ptr openError;  // every open throws it
    Gate openGate;
    std::vector<std::string> opens;

private:
    std::shared_ptr<Journal> journal_;
    std::vector<std::shared_ptr<ScriptedCameraSession>> sessions_;
};

// A camera descriptor for tests: "sim" with an ST-4 port, simulated.
CameraDescriptor testCamera(std::string id = "sim", bool hasST4 = true);

}  // namespace tessarune::testing

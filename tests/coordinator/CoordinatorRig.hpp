#pragma once

// A live session on a polled io_context and the manual clock: the coordinator over a scripted
// camera (whose ST-4 lines move a simulated Moon), a scripted frame analyzer, a recording power
// activity and a real session log in a temporary folder whose writes are noted in the journal
// beside the camera's and the lines' calls.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "session/SessionCoordinator.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/support/DetectionFixtures.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/ScriptedCamera.hpp"
#include "tests/support/SessionFakes.hpp"
#include "tests/support/Operations.hpp"

namespace tessarune::testing {

// Pulse lengths come out exactly: a gain of 0.5 and the Moon moving 10 px/s under each line.
inline GuidingConfiguration rigConfiguration() {
    GuidingConfiguration c;
    c.gain = 0.5;
    c.calibrationPulse = Duration::seconds(1);
    c.calibrationStepsPerDirection = 5;
    c.targetCalibrationDisplacement = 25.0;
    return c;
}

namespace detail {
template <class T>
asio::awaitable<bool> discard(asio::awaitable<T> operation) {
    co_await std::move(operation);
    co_return true;
}
}  // namespace detail

class CoordinatorRig {
public:
    struct Options {
        bool withLogger = true;
        bool withST4 = true;
        GuidingConfiguration configuration = rigConfiguration();
        std::optional<ConfigurationStore> store{};
        // Where the coordinator's file work runs (the recorder, saving the configuration); none:
        // the rig's own context. A context the test does not poll is a disk that stalls.
        std::optional<asio::any_io_executor> fileExecutor{};
        // Where the session log's writes run; none: the rig's own context.
        std::optional<asio::any_io_executor> logFileExecutor{};
        // Wraps the session log's sink (inside the journal's).
        std::function<std::shared_ptr<LogSink>(std::shared_ptr<LogSink>)> wrapSink{};
        // Reads the camera library's version at the start; none: the version is "sdk 9".
        std::function<asio::awaitable<std::string>()> readSdkVersion{};
    };

    CoordinatorRig() : CoordinatorRig(Options{}) {}
    explicit CoordinatorRig(Options options);
    ~CoordinatorRig();

    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    TempFolder folder;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<ScriptedCameraProvider> provider = std::make_shared<ScriptedCameraProvider>(journal);
    std::shared_ptr<ScriptedCameraSession> camera;
    std::shared_ptr<ScriptedFrameAnalyzer> analyzer = std::make_shared<ScriptedFrameAnalyzer>();
    std::shared_ptr<RecordingPowerActivity> power = std::make_shared<RecordingPowerActivity>();
    std::shared_ptr<SessionLogger> logger;
    // While set, the log's writes fail with this error (as on a full disk).
    std::shared_ptr<std::optional<std::error_code>> failLogWrites = std::make_shared<std::optional<std::error_code>>();
    std::shared_ptr<SessionCoordinator> coordinator;

    // The simulated Moon, moved by the lines at 10 px/s while one is on.
    ImagePoint moon{500, 400};
    std::map<GuideDirection, ImageVector> rates{{GuideDirection::north, {0, -10}},
                                                {GuideDirection::south, {0, 10}},
                                                {GuideDirection::east, {10, 0}},
                                                {GuideDirection::west, {-10, 0}}};
    std::uint64_t nextSequence = 1;
    std::int64_t frameBinning = 1;  // of the frames made from now on

    // Runs the operation until it ends (polling; no clock moves) and gives its result.
    template <class T>
    T run(asio::awaitable<T> operation) {
        auto result = startOperation(io, std::move(operation));
        pollUntilIdle(io);
        if (!result->has_value()) throw std::runtime_error("the operation did not end");
        return std::move(**result);
    }
    void run(asio::awaitable<void> operation) { run(detail::discard(std::move(operation))); }
    // Starts the operation without waiting for it; its result appears once it has ended.
    template <class T>
    std::shared_ptr<std::optional<T>> begin(asio::awaitable<T> operation) {
        auto result = startOperation(io, std::move(operation));
        pollUntilIdle(io);
        return result;
    }
    std::shared_ptr<std::optional<bool>> begin(asio::awaitable<void> operation) {
        return begin(detail::discard(std::move(operation)));
    }

    void poll() { pollUntilIdle(io); }
    void advance(double seconds) { advanceAndRun(io, *clock, Duration::fromSeconds(seconds)); }
    AppState send(UserIntent intent) { return run(coordinator->send(std::move(intent))); }
    void start() { run(coordinator->start()); }
    void shutdown() { run(coordinator->shutdown()); }

    // A frame taken now, pushed to the camera's stream.
    Frame makeFrame();
    void frame();
    // Moves the clock in tick steps for `seconds`, with a frame every half second.
    void live(double seconds);

    // Connect, preview, detect; then the target, calibration and guiding.
    void reachDetecting();
    void reachGuiding();

    std::optional<SessionSnapshot> latest() { return coordinator->snapshots().take(); }
    SessionSnapshot snapshotNow() { return run(coordinator->snapshot()); }
    AppState state() { return run(coordinator->state()); }

    // The session log's lines (what has reached the file).
    std::vector<nlohmann::json> logLines() const;
    std::vector<std::string> logTypes() const;
    // Journal entries that start with one of the prefixes, in order.
    std::vector<std::string> journalOf(std::initializer_list<std::string> prefixes) const;

private:
    std::optional<GuideDirection> lineOn_;
    MonotonicTime lineOnSince_;
    PixelBuffer pixels_ = PixelBuffer::eight(std::vector<std::uint8_t>(1000 * 800, 0));
};

}  // namespace tessarune::testing

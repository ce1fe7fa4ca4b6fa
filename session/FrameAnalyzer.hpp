#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/BrightnessMeasurement.hpp"
#include "core/Frame.hpp"
#include "core/GuidingConfiguration.hpp"
#include "core/LunarDetection.hpp"
#include "core/SerialWorker.hpp"
#include "session/SnapshotRecords.hpp"

namespace tessarune {

// Previews are at most this wide.
inline constexpr std::int64_t previewMaxWidth = 960;

// What the analysis of one frame gives the frame task.
struct FrameAnalysis {
    LunarDetection detection;
    PreviewImage preview;
    std::optional<BrightnessMeasurement> brightness;  // only while Auto exposure or Auto gain is on

    bool operator==(const FrameAnalysis&) const = default;
};

// The slow work per frame: Moon detection (measuring focus when asked), the brightness measurement
// while Auto exposure or gain is on (on the detected disk, else on the whole frame) and the preview.
// Synchronous; never fails.
FrameAnalysis analyzeFrame(const Frame& frame, const GuidingConfiguration& configuration, bool measuresFocus);

// Where the coordinator's frame task has each frame analysed. The awaiting task resumes on its own
// executor.
class FrameAnalyzer {
public:
    virtual ~FrameAnalyzer() = default;
    virtual asio::awaitable<FrameAnalysis> analyze(Frame frame, GuidingConfiguration configuration,
                                                   bool measuresFocus) = 0;
};

// Runs every analysis on one worker thread shared by all cameras of the process, one at a time
// (the runtime's detection worker).
class WorkerFrameAnalyzer final : public FrameAnalyzer {
public:
    explicit WorkerFrameAnalyzer(std::shared_ptr<SerialWorker> worker) : worker_(std::move(worker)) {}

    asio::awaitable<FrameAnalysis> analyze(Frame frame, GuidingConfiguration configuration,
                                           bool measuresFocus) override;

private:
    std::shared_ptr<SerialWorker> worker_;
};

// Runs the analysis right where it is awaited (deterministic tests on a polled io_context).
class InlineFrameAnalyzer final : public FrameAnalyzer {
public:
    asio::awaitable<FrameAnalysis> analyze(Frame frame, GuidingConfiguration configuration,
                                           bool measuresFocus) override;
};

}  // namespace tessarune

#include "session/FrameAnalyzer.hpp"

#include "detection/BrightnessMeter.hpp"
#include "detection/LunarDetector.hpp"

namespace tessarune {

namespace {

// The preview of a frame. TODO(preview): PreviewImageMaker::make(frame, 960) once it lands; until
// then the preview carries the frame's size and sequence only.
PreviewImage previewOf(const Frame& frame) {
    PreviewImage preview;
    preview.frameSequence = frame.sequence();
    return preview;
}

}  // namespace

FrameAnalysis analyzeFrame(const Frame& frame, const GuidingConfiguration& configuration, bool measuresFocus) {
    LunarDetector detector;
    detector.measuresFocus = measuresFocus;
    FrameAnalysis analysis{detector.detect(frame, configuration), PreviewImage{}, std::nullopt};
    if (configuration.autoExposure.exposureAuto || configuration.autoExposure.gainAuto) {
        // A rejected result's partial disk is not measured on.
        std::optional<LunarDisk> disk;
        if (const auto* detected = analysis.detection.result.as<DetectionResult::Detected>()) disk = detected->disk;
        analysis.brightness = BrightnessMeter::measure(frame, disk);
    }
    analysis.preview = previewOf(frame);
    return analysis;
}

asio::awaitable<FrameAnalysis> WorkerFrameAnalyzer::analyze(Frame frame, GuidingConfiguration configuration,
                                                            bool measuresFocus) {
    auto work = [frame = std::move(frame), configuration = std::move(configuration), measuresFocus] {
        return analyzeFrame(frame, configuration, measuresFocus);
    };
    co_return co_await worker_->run(std::move(work));
}

asio::awaitable<FrameAnalysis> InlineFrameAnalyzer::analyze(Frame frame, GuidingConfiguration configuration,
                                                            bool measuresFocus) {
    co_return analyzeFrame(frame, configuration, measuresFocus);
}

}  // namespace tessarune

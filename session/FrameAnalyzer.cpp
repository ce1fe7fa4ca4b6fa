/*
 * Runs the slow per-frame work (Moon detection, an optional brightness measurement and the
 * preview) either on a shared serial worker or directly in the awaiting coroutine; both analyzers
 * hand the same inputs to analyzeFrame.
 */
#include "session/FrameAnalyzer.hpp"

#include "detection/BrightnessMeter.hpp"
#include "detection/LunarDetector.hpp"
#include "session/PreviewImageMaker.hpp"

namespace tessarune {

FrameAnalysis analyzeFrame(const Frame& frame, const GuidingConfiguration& configuration, bool measuresFocus) {
    LunarDetector detector;
    detector.measuresFocus = measuresFocus;
    FrameAnalysis analysis{detector.detect(frame, configuration), PreviewImage{}, std::nullopt};
    // Brightness is measured only when automatic exposure or gain is on; otherwise it stays empty.
    if (configuration.autoExposure.exposureAuto || configuration.autoExposure.gainAuto) {
        // A rejected result's partial disk is not measured on.
        std::optional<LunarDisk> disk;
        if (const auto* detected = analysis.detection.result.as<DetectionResult::Detected>()) disk = detected->disk;
        analysis.brightness = BrightnessMeter::measure(frame, disk);
    }
    // The preview is made whatever the detection gave, capped at previewMaxWidth (960) wide.
    analysis.preview = PreviewImageMaker::make(frame, previewMaxWidth);
    return analysis;
}

asio::awaitable<FrameAnalysis> WorkerFrameAnalyzer::analyze(Frame frame, GuidingConfiguration configuration,
                                                            bool measuresFocus) {
    // Frame and configuration are moved into the lambda, so the queued work owns its inputs while
    // it waits on the worker.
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

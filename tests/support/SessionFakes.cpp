/*
 * Implements the session fakes: a wall clock driven by the manual clock, a power-activity recorder
 * that tracks how many tokens are held, a scripted frame analyzer, and a sink that journals each
 * logged event type.
 */
#include "tests/support/SessionFakes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/support/DetectionFixtures.hpp"

namespace tessarune::testing {

WallClock manualWallClock(std::shared_ptr<ManualTimeSource> clock, Date origin) {
    // The manual clock is read on every call, so advancing it moves the wall clock: a reading of 5
    // s gives origin plus 5.
    return [clock = std::move(clock), origin] { return Date{origin.secondsSince1970 + clock->now().seconds}; };
}

std::optional<PowerActivity::Token> RecordingPowerActivity::begin(std::string reason) {
    // Tokens start at 1 and increase, and none is reused.
    const Token token = next_++;
    calls.push_back("begin " + std::to_string(token) + " " + reason);
    mostHeld_ = std::max(mostHeld_, ++held_);
    return token;
}

void RecordingPowerActivity::end(Token token) {
    calls.push_back("end " + std::to_string(token));
    --held_;
}

asio::awaitable<FrameAnalysis> ScriptedFrameAnalyzer::analyze(Frame frame, GuidingConfiguration configuration,
                                                              bool measuresFocus) {
    // Recorded before the gate, so a held analysis already shows.
    analysed.push_back(frame.sequence());
    configurations.push_back(configuration);
    co_await gate.pass();
    if (answer) co_return answer(frame, configuration, measuresFocus);
    PreviewImage preview;
    preview.frameSequence = frame.sequence();
    co_return FrameAnalysis{rejectedAt(frame.exposureStart().monotonic.seconds, frame.sequence()), preview,
                            std::nullopt};
}

std::size_t JournalingSink::write(std::string_view bytes) {
    std::size_t start = 0;
    // Each newline-separated piece is parsed without throwing. Pieces that are not objects or lack
    // "type" are skipped, and a final newline leaves no empty piece. The whole buffer then goes to
    // the inner sink, and its result is returned.
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        const auto line = nlohmann::json::parse(bytes.substr(start, end - start), nullptr, false);
        if (line.is_object() && line.contains("type")) journal_->push_back("log " + line["type"].get<std::string>());
        start = end + 1;
    }
    return inner_->write(bytes);
}

}  // namespace tessarune::testing

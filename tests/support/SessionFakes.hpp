#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.hpp"
#include "session/FrameAnalyzer.hpp"
#include "session/PowerActivity.hpp"
#include "session_log/SessionLogger.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/ScriptedCamera.hpp"

namespace tessarune::testing {

// The wall clock of a test: `origin` plus the manual clock's reading.
WallClock manualWallClock(std::shared_ptr<ManualTimeSource> clock, Date origin = Date{1767225600.0});

// Records begin and end of the power activity: "begin 1 <reason>", "end 1".
class RecordingPowerActivity final : public PowerActivity {
public:
    std::optional<Token> begin(std::string reason) override;
    void end(Token token) override;

    std::vector<std::string> calls;
    int held() const { return held_; }
    int mostHeld() const { return mostHeld_; }

private:
    Token next_ = 1;
    int held_ = 0;
    int mostHeld_ = 0;
};

// Answers every frame with what `answer` makes of it (by default a rejected detection), right where
// it is awaited; while `gate` is closed each analysis waits until the test releases it.
class ScriptedFrameAnalyzer final : public FrameAnalyzer {
public:
    asio::awaitable<FrameAnalysis> analyze(Frame frame, GuidingConfiguration configuration,
                                           bool measuresFocus) override;

    std::function<FrameAnalysis(const Frame&, const GuidingConfiguration&, bool)> answer;
    Gate gate;
    std::vector<std::uint64_t> analysed;  // frame sequences, in order
    std::vector<GuidingConfiguration> configurations;
};

// A log sink that notes every event type it writes into the journal as "log <type>".
class JournalingSink final : public LogSink {
public:
    JournalingSink(std::shared_ptr<LogSink> inner, std::shared_ptr<Journal> journal)
        : inner_(std::move(inner)), journal_(std::move(journal)) {}
    std::size_t write(std::string_view bytes) override;
    bool sync() override { return inner_->sync(); }
    void close() override {
        journal_->push_back("log closed");
        inner_->close();
    }

private:
    std::shared_ptr<LogSink> inner_;
    std::shared_ptr<Journal> journal_;
};

// Passes writes on, or fails them with `failure` while it is set (as a full disk does).
class FailableSink final : public LogSink {
public:
    FailableSink(std::shared_ptr<LogSink> inner, std::shared_ptr<std::optional<std::error_code>> failure)
        : inner_(std::move(inner)), failure_(std::move(failure)) {}
    std::size_t write(std::string_view bytes) override { return *failure_ ? 0 : inner_->write(bytes); }
    bool sync() override { return inner_->sync(); }
    void close() override { inner_->close(); }
    std::error_code lastError() const override { return failure_->value_or(inner_->lastError()); }

private:
    std::shared_ptr<LogSink> inner_;
    std::shared_ptr<std::optional<std::error_code>> failure_;
};

}  // namespace tessarune::testing

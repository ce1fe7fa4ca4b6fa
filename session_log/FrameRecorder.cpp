#include "session_log/FrameRecorder.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "session_log/FITS.hpp"

namespace tessarune {

namespace fs = std::filesystem;

namespace {

struct Attempt {
    enum class Result { written, lowSpace, failed } result = Result::written;
    std::string error;
};

// The blocking part of recording one frame: free space, folder, encoding and the atomic write.
asio::awaitable<Attempt> recordOnFileExecutor(fs::path directory, std::string instrument, std::int64_t minimum,
                                              FrameRecorder::FreeSpaceProbe freeSpace, Frame frame) {
    Attempt attempt;
    auto free = freeSpace ? freeSpace(directory.parent_path()) : std::nullopt;
    if (free && *free < minimum) {
        attempt.result = Attempt::Result::lowSpace;
        co_return attempt;
    }
    try {
        fs::create_directories(directory);
        FITS::write(frame, instrument, directory / FrameRecorder::fileName(frame.sequence()));
    } catch (const fs::filesystem_error& e) {
        attempt.result = Attempt::Result::failed;
        attempt.error = e.code().message();
    } catch (const std::exception& e) {
        attempt.result = Attempt::Result::failed;
        attempt.error = e.what();
    }
    co_return attempt;
}

}  // namespace

std::optional<std::int64_t> FrameRecorder::defaultFreeSpace(const fs::path& path) {
    std::error_code ec;
    auto info = fs::space(path, ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    if (info.available > static_cast<std::uintmax_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(info.available);
}

std::string FrameRecorder::fileName(std::uint64_t sequence) {
    std::string digits = std::to_string(sequence);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return digits + ".fits";
}

std::shared_ptr<FrameRecorder> FrameRecorder::create(asio::any_io_executor executor, const fs::path& sessionDirectory,
                                                     std::string instrument, std::int64_t minimumFreeBytes,
                                                     FreeSpaceProbe freeSpace, asio::any_io_executor fileExecutor) {
    return std::make_shared<FrameRecorder>(Token{}, std::move(executor), sessionDirectory, std::move(instrument),
                                           minimumFreeBytes, std::move(freeSpace), std::move(fileExecutor));
}

FrameRecorder::FrameRecorder(Token, asio::any_io_executor executor, fs::path sessionDirectory, std::string instrument,
                             std::int64_t minimumFreeBytes, FreeSpaceProbe freeSpace,
                             asio::any_io_executor fileExecutor)
    : strand_(asio::make_strand(executor)),
      fileExecutor_(fileExecutor ? fileExecutor : executor),
      directory_(std::move(sessionDirectory) / "frames"),
      instrument_(std::move(instrument)),
      minimumFreeBytes_(minimumFreeBytes),
      freeSpace_(std::move(freeSpace)) {}

asio::awaitable<void> FrameRecorder::setRecording(bool on) {
    co_await asio::co_spawn(strand_, setRecordingOnStrand(shared_from_this(), on), asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> FrameRecorder::record(Frame frame) {
    co_return co_await asio::co_spawn(strand_, recordOnStrand(shared_from_this(), std::move(frame)),
                                      asio::use_awaitable);
}

asio::awaitable<void> FrameRecorder::setRecordingOnStrand(std::shared_ptr<FrameRecorder> self, bool on) {
    self->recording_ = on;
    co_return;
}

asio::awaitable<std::optional<std::string>> FrameRecorder::recordOnStrand(std::shared_ptr<FrameRecorder> self,
                                                                          Frame frame) {
    if (!self->recording_) co_return std::nullopt;
    Attempt attempt = co_await asio::co_spawn(
        self->fileExecutor_,
        recordOnFileExecutor(self->directory_, self->instrument_, self->minimumFreeBytes_, self->freeSpace_,
                             std::move(frame)),
        asio::use_awaitable);
    switch (attempt.result) {
        case Attempt::Result::written:
            ++self->framesWritten_;
            co_return std::nullopt;
        case Attempt::Result::lowSpace:
            self->recording_ = false;
            co_return "Frame recording stopped: less than " + std::to_string(self->minimumFreeBytes_ / 1000000) +
                " MB of disk space left. Guiding continues.";
        case Attempt::Result::failed:
            self->recording_ = false;
            co_return "Frame recording stopped: " + attempt.error + ". Guiding continues.";
    }
    co_return std::nullopt;
}

}  // namespace tessarune

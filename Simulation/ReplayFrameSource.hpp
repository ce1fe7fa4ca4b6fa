#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/Streams.hpp"
#include "core/TaskHandle.hpp"
#include "core/Time.hpp"
#include "hardware_interfaces/FrameSource.hpp"
#include "session_log/FITS.hpp"

namespace tessarune {

// Plays back the FITS frames of a recorded session folder ("frames/*.fits", hidden names
// skipped, in file-name order) with the spacing recorded in them.
//
// Each delivered frame is stamped like a live one: its exposure started `exposure` before the
// moment it is delivered, on the replay's time source and on its wall clock. Only the waits
// between frames come from the recorded monotonic times, so a detection of a replayed frame is as
// fresh as one of a live frame.
//
// A file that cannot be read or decoded (including a header that describes no valid frame, one
// larger than any camera's or a binning below 1) ends the stream with a FileError that names it;
// stopping ends it normally. With timing `original` the stream keeps the newest frame only, like
// every camera's; with `asFastAsPossible` the frames follow each other without waiting and the
// stream keeps every one, so a consumer sees them all in order.
//
// An actor for its task and stream; the playback task itself runs on the session's executor on
// copies of what it needs and talks to the consumer only through the stream. Files are read and
// decoded on the decode executor (a small thread pool in production) and awaited.
class ReplayFrameSource final : public FrameSource, public std::enable_shared_from_this<ReplayFrameSource> {
public:
    enum class Timing { original, asFastAsPossible };

    // Lists "frames" inside `directory`. Blocks on the file system: call it off every strand.
    // Throws std::filesystem::filesystem_error when the folder cannot be listed.
    static std::shared_ptr<ReplayFrameSource> create(const std::filesystem::path& directory, Timing timing,
                                                     std::shared_ptr<TimeSource> time, asio::any_io_executor executor,
                                                     asio::any_io_executor decodeExecutor,
                                                     WallClock wallClock = systemWallClock);

    ReplayFrameSource(const ReplayFrameSource&) = delete;
    ReplayFrameSource& operator=(const ReplayFrameSource&) = delete;

    // The name of a session folder (a trailing separator is ignored), made fit to show
    // (`displaySafeText`): the replay camera's id and model and its frames' origin are made from it.
    static std::string folderName(const std::filesystem::path& directory);

    // How a replay ends when a frame file cannot be read or decoded: the file and why, read as
    // "the recorded frame 000003.fits could not be read: truncated FITS file".
    class FileError : public std::exception {
    public:
        FileError(std::filesystem::path file, std::exception_ptr cause);
        const std::filesystem::path& file() const { return file_; }
        const std::exception_ptr& cause() const { return cause_; }
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        std::filesystem::path file_;
        std::exception_ptr cause_;
        std::string text_;
    };

    // Reads and decodes one frame file of the session `sessionID`. Throws the read error, a
    // FITS::FITSError, and FITS::FITSError::invalidHeader for a header that describes no valid
    // frame (naming the check that failed) or a binning below 1.
    static FITS::Decoded decodeFile(const std::filesystem::path& file, const std::string& sessionID);

    std::size_t frameCount() const { return files_.size(); }
    const std::vector<std::filesystem::path>& files() const { return files_; }
    const std::string& sessionID() const { return sessionID_; }
    Timing timing() const { return timing_; }

    // Every frame as recorded, in replay order (blocking; for tools and tests). The first file
    // that fails ends it with that file's error.
    std::vector<Frame> loadAll() const;

    // Replays from the first file; a running replay is stopped first and its stream finished.
    asio::awaitable<NewestOnlyStream<Frame>> start() override;
    asio::awaitable<void> stop() override;
    // While a playback reads and decodes a file (queued on the decode executor included), not
    // while it waits for the recorded spacing.
    bool isReadingFrame() const override { return *reading_ > 0; }

private:
    ReplayFrameSource(std::vector<std::filesystem::path> files, std::string sessionID, Timing timing,
                      std::shared_ptr<TimeSource> time, asio::any_io_executor executor,
                      asio::any_io_executor decodeExecutor, WallClock wallClock);

    static asio::awaitable<NewestOnlyStream<Frame>> startOnStrand(std::shared_ptr<ReplayFrameSource> self);
    static asio::awaitable<void> stopOnStrand(std::shared_ptr<ReplayFrameSource> self);

    const std::vector<std::filesystem::path> files_;
    const std::string sessionID_;
    const Timing timing_;
    const std::shared_ptr<TimeSource> time_;
    const asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    const asio::any_io_executor decodeExecutor_;
    const WallClock wallClock_;

    // How many playbacks are reading a file now (a stopped one may still finish its read).
    const std::shared_ptr<std::atomic<int>> reading_ = std::make_shared<std::atomic<int>>(0);

    // On the strand only.
    TaskHandle task_;
    std::optional<NewestOnlyStream<Frame>> continuation_;
};

}  // namespace tessarune

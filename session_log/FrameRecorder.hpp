#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Frame.hpp"

namespace tessarune {

// Stores a session's frames as FITS files "frames/%06llu.fits" in the session folder while
// recording is on (an actor). Before every frame it checks the volume's free space and turns
// recording off with a message when it runs low; a failed write also turns recording off with a
// message, so guiding never depends on recording. It never turns itself on again. A frame file is
// never replaced: a frame whose file name is taken already stops recording. Frames are written
// only into a session folder that holds its log: the recorder makes the "frames" folder but never
// the session folder, and stops recording when that folder or its log has gone.
//
// Frames are recorded one at a time, in the order `record` is called, also when the file executor
// has several threads; `setRecording` waits its turn among them, so it takes effect between frames
// (a frame that fails after `setRecording(true)` was called cannot switch recording off again).
class FrameRecorder : public std::enable_shared_from_this<FrameRecorder> {
public:
    // The free bytes of the volume holding a path; nothing when they cannot be read.
    using FreeSpaceProbe = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;

    // std::filesystem::space(path).available.
    static std::optional<std::int64_t> defaultFreeSpace(const std::filesystem::path& path);

    // Creates nothing on disk. The free-space query, encoding and writing run on a strand of
    // `fileExecutor` (give it a thread of its own in production; empty means the recorder's own
    // executor).
    static std::shared_ptr<FrameRecorder> create(asio::any_io_executor executor,
                                                 const std::filesystem::path& sessionDirectory,
                                                 std::string instrument, std::int64_t minimumFreeBytes,
                                                 FreeSpaceProbe freeSpace = defaultFreeSpace,
                                                 asio::any_io_executor fileExecutor = {});

    const std::filesystem::path& directory() const { return directory_; }
    bool isRecording() const { return recording_.load(); }
    std::int64_t framesWritten() const { return framesWritten_.load(); }

    asio::awaitable<void> setRecording(bool on);
    // The free-space floor for the frames offered from now on.
    asio::awaitable<void> setMinimumFreeBytes(std::int64_t bytes);
    // Nothing when the frame was written or recording is off; otherwise why recording stopped.
    // `pixelSizeMicrons` is the camera's unbinned pixel size for the file's header (0 = unknown).
    asio::awaitable<std::optional<std::string>> record(Frame frame, double pixelSizeMicrons);

    // "000042.fits": the sequence number in at least six digits.
    static std::string fileName(std::uint64_t sequence);

private:
    struct Token {};

public:
    FrameRecorder(Token, asio::any_io_executor executor, std::filesystem::path sessionDirectory, std::string instrument,
                  std::int64_t minimumFreeBytes, FreeSpaceProbe freeSpace, asio::any_io_executor fileExecutor);

private:
    static asio::awaitable<void> setRecordingOnStrand(std::shared_ptr<FrameRecorder> self, bool on);
    static asio::awaitable<void> setMinimumOnStrand(std::shared_ptr<FrameRecorder> self, std::int64_t bytes);
    static asio::awaitable<std::optional<std::string>> recordOnStrand(std::shared_ptr<FrameRecorder> self,
                                                                      Frame frame, double pixelSizeMicrons);
    asio::awaitable<std::optional<std::string>> recordInTurn(Frame frame, double pixelSizeMicrons);

    // One record or setRecording at a time, in the order they reached the strand.
    asio::awaitable<void> waitForTurn();
    void passTurn();

    asio::strand<asio::any_io_executor> strand_;
    asio::strand<asio::any_io_executor> fileStrand_;
    const std::filesystem::path directory_;
    const std::string instrument_;
    std::int64_t minimumFreeBytes_;
    const FreeSpaceProbe freeSpace_;
    std::atomic<bool> recording_{false};
    std::atomic<std::int64_t> framesWritten_{0};
    bool turnTaken_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waitingForTurn_;  // never expire; cancelled to wake
};

}  // namespace tessarune

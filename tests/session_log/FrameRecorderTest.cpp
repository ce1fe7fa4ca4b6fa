#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "session_log/FITS.hpp"
#include "session_log/FrameRecorder.hpp"
#include "tests/session_log/TempFolder.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

Frame frame(std::uint64_t sequence, std::uint8_t value = 7) {
    return *Frame::make(sequence, Timestamp{MonotonicTime{1.0}, Date{0.0}}, Duration::milliseconds(10), 0, 2, 2,
                        PixelBuffer::eight({value, value, value, value}), FrameOrigin::simulated("s"), 1,
                        std::nullopt);
}

class FrameRecorderTest : public ::testing::Test {
protected:
    std::shared_ptr<FrameRecorder> make(std::int64_t minimum) {
        return FrameRecorder::create(io.get_executor(), base.path(), "guide camera", minimum,
                                     [this](const fs::path& p) {
                                         probed = p;
                                         return free;
                                     });
    }

    template <class T>
    T await(asio::awaitable<T> operation) {
        std::optional<T> result;
        asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            result = std::move(value);
        });
        io.restart();
        io.run();
        return std::move(*result);
    }
    void await(asio::awaitable<void> operation) {
        asio::co_spawn(io, std::move(operation), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.restart();
        io.run();
    }

    TempFolder base;
    asio::io_context io;
    std::optional<std::int64_t> free;
    fs::path probed;
};

}  // namespace

TEST_F(FrameRecorderTest, WritesNothingWhileOff) {
    auto recorder = make(0);
    EXPECT_EQ(recorder->directory(), base.path() / "frames");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(await(recorder->record(frame(1))), std::nullopt);
    EXPECT_FALSE(fs::exists(base / "frames"));
    EXPECT_EQ(recorder->framesWritten(), 0);
}

TEST_F(FrameRecorderTest, NamesFilesAfterTheSequenceAndReplacesThem) {
    EXPECT_EQ(FrameRecorder::fileName(42), "000042.fits");
    EXPECT_EQ(FrameRecorder::fileName(0), "000000.fits");
    EXPECT_EQ(FrameRecorder::fileName(1234567), "1234567.fits");
    auto recorder = make(1000);
    await(recorder->setRecording(true));
    EXPECT_EQ(await(recorder->record(frame(42, 1))), std::nullopt);
    EXPECT_EQ(await(recorder->record(frame(42, 2))), std::nullopt);
    EXPECT_EQ(probed, base.path()) << "the free space of the session folder's volume";
    EXPECT_EQ(recorder->framesWritten(), 2);
    auto decoded = FITS::decode(base / "frames" / "000042.fits", "s");
    EXPECT_EQ(decoded.frame.pixels(), PixelBuffer::eight({2, 2, 2, 2}));
    EXPECT_EQ(decoded.metadata.instrument, "guide camera");
}

TEST_F(FrameRecorderTest, StopsWhenTheDiskRunsLow) {
    auto recorder = make(1'500'000);
    await(recorder->setRecording(true));
    free = 1'500'000;
    EXPECT_EQ(await(recorder->record(frame(1))), std::nullopt);
    free = std::nullopt;  // unknown free space does not stop recording
    EXPECT_EQ(await(recorder->record(frame(2))), std::nullopt);
    free = 1'499'999;
    EXPECT_EQ(await(recorder->record(frame(3))),
              "Frame recording stopped: less than 1 MB of disk space left. Guiding continues.");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->framesWritten(), 2);
    EXPECT_FALSE(fs::exists(base / "frames" / "000003.fits"));
    EXPECT_EQ(await(recorder->record(frame(4))), std::nullopt) << "off now";
}

TEST_F(FrameRecorderTest, StopsWhenAWriteFailsAndResumesWhenTurnedOnAgain) {
    auto recorder = make(0);
    writeText(base / "frames", "a file where the folder should be");
    await(recorder->setRecording(true));
    auto message = await(recorder->record(frame(5)));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, "Frame recording stopped: " + std::make_error_code(std::errc::not_a_directory).message() +
                            ". Guiding continues.");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->framesWritten(), 0);

    fs::remove(base / "frames");
    await(recorder->setRecording(true));
    EXPECT_EQ(await(recorder->record(frame(6))), std::nullopt);
    EXPECT_EQ(recorder->framesWritten(), 1);
    EXPECT_TRUE(fs::exists(base / "frames" / "000006.fits"));
}

TEST(FrameRecorderFreeSpace, ReadsTheVolume) {
    TempFolder base;
    auto free = FrameRecorder::defaultFreeSpace(base.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0);
    EXPECT_EQ(FrameRecorder::defaultFreeSpace(base / "missing" / "folder"), std::nullopt);
}

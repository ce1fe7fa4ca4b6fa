/*
 * Exercises FrameRecorder, which, while recording is on, writes each offered frame as a FITS file
 * named after its sequence into a frames folder beside the session log. When a file already
 * exists, free space is under the floor, the log or a folder has gone, or a write fails, it turns
 * recording off and returns a user-facing message. The fixture creates the session log in a
 * temporary folder and builds recorders whose free-space probe answers with the fixture's free and
 * records the probed path. The await helpers run each coroutine to completion on one io_context. A
 * derived fixture moves file work to a second context that runs only when polled, so tests can
 * watch ordering step by step.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "session_log/FITS.hpp"
#include "session_log/FrameRecorder.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/support/ManualTimeSource.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

// Builds a 2×2 eight-bit frame whose four pixels all hold value, so a decoded file shows which
// frame wrote it; make's result is dereferenced unchecked, so these arguments are taken as ones it
// accepts.
Frame frame(std::uint64_t sequence, std::uint8_t value = 7) {
    return *Frame::make(sequence, Timestamp{MonotonicTime{1.0}, Date{0.0}}, Duration::milliseconds(10), 0, 2, 2,
                        PixelBuffer::eight({value, value, value, value}), FrameOrigin::simulated("s"), 1,
                        std::nullopt);
}

class FrameRecorderTest : public ::testing::Test {
protected:
    // The session folder holds its log, as the logger makes it.
    void SetUp() override { writeText(base / "session.jsonl", ""); }

    // Builds a recorder on the fixture's context for the session folder, with minimum as the
    // free-space floor in bytes; its probe stores the asked path in probed and answers with free,
    // which starts empty and which tests set before a record to steer the low-space check.
    std::shared_ptr<FrameRecorder> make(std::int64_t minimum) {
        return FrameRecorder::create(io.get_executor(), base.path(), "guide camera", minimum,
                                     [this](const fs::path& p) {
                                         probed = p;
                                         return free;
                                     });
    }

    // Spawns the operation on io and runs the context until it has no work, then returns the value
    // the completion stored; restart is needed because the previous run left the context stopped,
    // and an exception from the coroutine is rethrown out of run into the test.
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
    // Same as the value form, for operations that return nothing.
    void await(asio::awaitable<void> operation) {
        asio::co_spawn(io, std::move(operation), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.restart();
        io.run();
    }

    TempFolder base;
    asio::io_context io;
    // Answer of make's probe; empty means free space is unknown, which does not stop recording.
    std::optional<std::int64_t> free;
    // Last path make's probe was asked about, checked to be the session folder itself and not the
    // frames folder.
    fs::path probed;
};

}  // namespace

// With recording off, record gives no message, never creates the frames folder and counts nothing,
// though the folder path is already fixed as frames under the session folder.
TEST_F(FrameRecorderTest, WritesNothingWhileOff) {
    auto recorder = make(0);
    EXPECT_EQ(recorder->directory(), base.path() / "frames");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(await(recorder->record(frame(1), 0.0)), std::nullopt);
    EXPECT_FALSE(fs::exists(base / "frames"));
    EXPECT_EQ(recorder->framesWritten(), 0);
}

// fileName pads the sequence with zeros to six digits and leaves longer numbers whole: 42 gives
// 000042.fits, 1234567 stays seven digits.
TEST_F(FrameRecorderTest, NamesFilesAfterTheSequenceAndNeverReplacesOne) {
    EXPECT_EQ(FrameRecorder::fileName(42), "000042.fits");
    EXPECT_EQ(FrameRecorder::fileName(0), "000000.fits");
    EXPECT_EQ(FrameRecorder::fileName(1234567), "1234567.fits");
    // A floor of 1000 bytes with free left empty (unknown) lets the first write go ahead.
    auto recorder = make(1000);
    await(recorder->setRecording(true));
    EXPECT_EQ(await(recorder->record(frame(42, 1), 3.76)), std::nullopt);
    EXPECT_EQ(probed, base.path()) << "the free space of the session folder's volume";
    const fs::path file = base / "frames" / "000042.fits";
    const std::string firstBytes = readText(file);

    // A second frame 42 finds its name taken: recording stops and the first file keeps its bytes.
    EXPECT_EQ(await(recorder->record(frame(42, 2), 3.76)),
              "Frame recording stopped: frame file 000042.fits already exists. Guiding continues.");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->framesWritten(), 1);
    EXPECT_EQ(readText(file), firstBytes);
    // Decoding shows the file holds the first frame's pixels (value 1), not the second's, together
    // with the instrument name and the pixel size passed to record.
    auto decoded = FITS::decode(file, "s");
    EXPECT_EQ(decoded.frame.pixels(), PixelBuffer::eight({1, 1, 1, 1}));
    EXPECT_EQ(decoded.metadata.instrument, "guide camera");
    EXPECT_EQ(decoded.metadata.pixelSizeMicrons, 3.76);
    // The listing must hold exactly the final file name and nothing else.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base / "frames")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"000042.fits"}) << "no temporary file remains";
}

// The floor set by setMinimumFreeBytes applies from the next record: with 1.5 MB free a 1 MB floor
// passes, a 2 MB floor stops recording, and after lowering it to 1.5 MB recording must be switched
// on again before it writes.
TEST_F(FrameRecorderTest, TheFreeSpaceFloorCanChangeWhileRecording) {
    auto recorder = make(1'000'000);
    await(recorder->setRecording(true));
    free = 1'500'000;
    EXPECT_EQ(await(recorder->record(frame(1), 0.0)), std::nullopt);
    await(recorder->setMinimumFreeBytes(2'000'000));
    EXPECT_EQ(await(recorder->record(frame(2), 0.0)),
              "Frame recording stopped: less than 2 MB of disk space left. Guiding continues.");
    EXPECT_EQ(recorder->framesWritten(), 1);
    await(recorder->setMinimumFreeBytes(1'500'000));
    await(recorder->setRecording(true));
    EXPECT_EQ(await(recorder->record(frame(3), 0.0)), std::nullopt) << "exactly the floor is enough";
    EXPECT_EQ(recorder->framesWritten(), 2);
}

// The check is free below floor: 1 500 000 free against a 1 500 000 floor writes, 1 499 999 stops;
// the message truncates the floor to whole megabytes, so 1 500 000 reads as 1 MB.
TEST_F(FrameRecorderTest, StopsWhenTheDiskRunsLow) {
    auto recorder = make(1'500'000);
    await(recorder->setRecording(true));
    free = 1'500'000;
    EXPECT_EQ(await(recorder->record(frame(1), 0.0)), std::nullopt);
    free = std::nullopt;  // unknown free space does not stop recording
    EXPECT_EQ(await(recorder->record(frame(2), 0.0)), std::nullopt);
    free = 1'499'999;
    EXPECT_EQ(await(recorder->record(frame(3), 0.0)),
              "Frame recording stopped: less than 1 MB of disk space left. Guiding continues.");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->framesWritten(), 2);
    EXPECT_FALSE(fs::exists(base / "frames" / "000003.fits"));
    // Once stopped, record returns no message and writes nothing, as when never switched on.
    EXPECT_EQ(await(recorder->record(frame(4), 0.0)), std::nullopt) << "off now";
}

// A floor below a megabyte is named in a unit that shows it, never as "less than 0 MB".
TEST_F(FrameRecorderTest, TheLowSpaceMessageNamesTheFloorInAUnitThatShowsIt) {
    // Each row pairs a floor in bytes with how the message shows it: bytes under 1000, kB under 1
    // 000 000, MB from there, each truncated, so 999 999 shows as 999 kB and 2 000 000 000 as 2000
    // MB; one byte is singular.
    struct Row {
        std::int64_t floor;
        const char* amount;
    };
    const Row rows[] = {{1, "1 byte"}, {999, "999 bytes"}, {1'000, "1 kB"}, {999'999, "999 kB"},
                        {1'000'000, "1 MB"}, {2'000'000'000, "2000 MB"}};
    // Each row uses a new sequence so no row can meet a name taken by an earlier one.
    std::uint64_t sequence = 1;
    for (const Row& row : rows) {
        auto recorder = make(row.floor);
        await(recorder->setRecording(true));
        // One byte under the floor, the smallest shortfall that stops recording.
        free = row.floor - 1;
        EXPECT_EQ(await(recorder->record(frame(sequence++), 0.0)),
                  "Frame recording stopped: less than " + std::string(row.amount) +
                      " of disk space left. Guiding continues.");
    }
}

// A plain file named frames makes the write fail: recording turns off with a message naming that
// cause and nothing is counted; once the file is removed, switching on again lets the next frame
// through.
TEST_F(FrameRecorderTest, StopsWhenAWriteFailsAndResumesWhenTurnedOnAgain) {
    auto recorder = make(0);
    writeText(base / "frames", "a file where the folder should be");
    await(recorder->setRecording(true));
    auto message = await(recorder->record(frame(5), 0.0));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, "Frame recording stopped: a file stands where the frames folder belongs. Guiding continues.");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->framesWritten(), 0);

    fs::remove(base / "frames");
    await(recorder->setRecording(true));
    EXPECT_EQ(await(recorder->record(frame(6), 0.0)), std::nullopt);
    EXPECT_EQ(recorder->framesWritten(), 1);
    EXPECT_TRUE(fs::exists(base / "frames" / "000006.fits"));
}

// Frames are written only beside the session's log: a session folder deleted while the session
// runs (or one whose log was deleted) is not made again by the recorder; recording stops instead.
TEST_F(FrameRecorderTest, NeverWritesFramesIntoAFolderWithoutItsLog) {
    auto recorder = make(0);
    await(recorder->setRecording(true));
    EXPECT_EQ(await(recorder->record(frame(1), 0.0)), std::nullopt);

    // With the log and the frames folder both removed, the next record stops instead of making the
    // frames folder again.
    fs::remove(base / "session.jsonl");
    fs::remove_all(base / "frames");
    EXPECT_EQ(await(recorder->record(frame(2), 0.0)),
              "Frame recording stopped: the session's log was deleted or renamed. Guiding continues.");
    EXPECT_FALSE(fs::exists(base / "frames"));

    // A session folder nested under base, for a recorder created with an empty probe argument.
    const fs::path session = base / "Sessions" / "2025-01-02T21-03-04Z_3fa9c1";
    writeText(session / "session.jsonl", "");
    auto inSession = FrameRecorder::create(io.get_executor(), session, "guide camera", 0, {});
    await(inSession->setRecording(true));
    // Deleting the whole tree gives a different message than a missing log: the session folder
    // itself is gone.
    fs::remove_all(base / "Sessions");
    EXPECT_EQ(await(inSession->record(frame(3), 0.0)),
              "Frame recording stopped: the session folder was moved or deleted. Guiding continues.");
    EXPECT_FALSE(fs::exists(base / "Sessions")) << "nothing made again";
    EXPECT_FALSE(inSession->isRecording());

    // A log in the folder again (the logger starts a new one): recording may go on there.
    writeText(session / "session.jsonl", "");
    // Recording resumes only after being switched on again, and the frames folder is then created
    // under the session folder.
    await(inSession->setRecording(true));
    EXPECT_EQ(await(inSession->record(frame(4), 0.0)), std::nullopt);
    EXPECT_TRUE(fs::exists(session / "frames" / "000004.fits"));
}

// A failed write says what happened in the user's words, also when the folder went away between
// the recorder's look at it and the write: what is gone is looked at again.
TEST_F(FrameRecorderTest, SaysWhatIsGoneInTheUsersWords) {
    // The session folder moved away (here while the free space is asked, after frames were written).
    const fs::path session = base / "Sessions" / "2025-01-02T21-03-04Z_3fa9c1";
    writeText(session / "session.jsonl", "");
    // moveNow lets the probe rename the session folder away in the middle of record, after earlier
    // writes found it in place, so the cause is judged by looking at the folder again.
    bool moveNow = false;
    auto recorder = FrameRecorder::create(io.get_executor(), session, "guide camera", 0,
                                          [&](const fs::path&) -> std::optional<std::int64_t> {
                                              if (moveNow) fs::rename(session, base / "moved");
                                              return std::nullopt;
                                          });
    await(recorder->setRecording(true));
    EXPECT_EQ(await(recorder->record(frame(1), 0.0)), std::nullopt);
    moveNow = true;
    EXPECT_EQ(await(recorder->record(frame(2), 0.0)),
              "Frame recording stopped: the session folder was moved or deleted. Guiding continues.");
    EXPECT_FALSE(fs::exists(session));

    // The frames folder gone under a write that found it there (it names a folder that was
    // deleted: writing into it fails as missing).
    const fs::path gone = base / "gone frames";
    // A directory is opened, then deleted, and frames becomes a symlink to the open descriptor's
    // /proc/self/fd entry; the frames path thus resolves to a removed directory, file creation
    // there fails as missing, and the message must name the frames folder rather than the session
    // folder.
    fs::create_directory(gone);
    const int fd = ::open(gone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::remove(gone);
    fs::remove_all(base / "frames");
    fs::create_directory_symlink("/proc/self/fd/" + std::to_string(fd), base / "frames");
    auto inBase = make(0);
    await(inBase->setRecording(true));
    EXPECT_EQ(await(inBase->record(frame(3), 0.0)),
              "Frame recording stopped: the frames folder was moved or deleted. Guiding continues.");
    ::close(fd);
}

// The file work runs on a context the test holds: nothing of it happens until the test polls it.
class HeldFileRecorderTest : public FrameRecorderTest {
protected:
    // Like make with a floor of 0, but file work runs on fileIo, which moves only when a test
    // polls it, and the probe counts its calls so a test sees how many frames' file work has
    // begun.
    std::shared_ptr<FrameRecorder> makeHeld() {
        return FrameRecorder::create(io.get_executor(), base.path(), "guide camera", 0,
                                     [this](const fs::path&) {
                                         ++probes;
                                         return free;
                                     },
                                     fileIo.get_executor());
    }
    // Spawns without running anything; the shared result fills in when the operation completes
    // under later polling, so a test can check progress in between.
    template <class T>
    std::shared_ptr<std::optional<T>> start(asio::awaitable<T> operation) {
        auto result = std::make_shared<std::optional<T>>();
        asio::co_spawn(io, std::move(operation), [result](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            result->emplace(std::move(value));
        });
        return result;
    }
    // Same for operations without a value: the flag turns true on completion.
    std::shared_ptr<bool> start(asio::awaitable<void> operation) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, std::move(operation), [done](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            *done = true;
        });
        return done;
    }
    // Both contexts until neither has anything ready.
    void settle() {
        // Work finished on one context can make work ready on the other, so both are polled in
        // turns until a round finds nothing on either.
        while (pollUntilIdle(io) + pollUntilIdle(fileIo) > 0) {
        }
    }

    asio::io_context fileIo;
    int probes = 0;
};

// Three records started together: after one poll of each context only the first frame has reached
// the probe and none has finished, so each frame's file work waits behind the previous one;
// settling then finishes all three, each writing its file.
TEST_F(HeldFileRecorderTest, FramesAreRecordedOneAtATimeInTheOrderOffered) {
    auto recorder = makeHeld();
    start(recorder->setRecording(true));
    pollUntilIdle(io);
    auto first = start(recorder->record(frame(1), 0.0));
    auto second = start(recorder->record(frame(2), 0.0));
    auto third = start(recorder->record(frame(3), 0.0));
    pollUntilIdle(io);
    pollUntilIdle(fileIo);
    EXPECT_EQ(probes, 1) << "the second frame's work waits until the first has ended";
    EXPECT_FALSE(first->has_value());
    settle();
    EXPECT_EQ(probes, 3);
    ASSERT_TRUE(first->has_value() && second->has_value() && third->has_value());
    EXPECT_EQ(**first, std::nullopt);
    EXPECT_EQ(**third, std::nullopt);
    EXPECT_EQ(recorder->framesWritten(), 3);
}

// A setRecording(true) made while a failing write is still queued on fileIo is applied after that
// frame's failure has turned recording off, so recording ends up on.
TEST_F(HeldFileRecorderTest, RecordingSwitchedOnDuringAFailingWriteStaysOn) {
    auto recorder = makeHeld();
    start(recorder->setRecording(true));
    pollUntilIdle(io);
    writeText(base / "frames", "a file where the folder should be");
    auto failing = start(recorder->record(frame(1), 0.0));
    pollUntilIdle(io);  // the frame's work is queued on the held file context
    auto on = start(recorder->setRecording(true));
    pollUntilIdle(io);
    settle();
    EXPECT_TRUE(*on);
    // The failing record still returns a message.
    ASSERT_TRUE(failing->has_value() && **failing);
    EXPECT_TRUE((**failing)->starts_with("Frame recording stopped: "));
    EXPECT_TRUE(recorder->isRecording()) << "the later switch takes effect after the failed frame";

    // With the file removed the next frame writes, and framesWritten counts only this one, as the
    // first frame failed.
    fs::remove(base / "frames");
    auto next = start(recorder->record(frame(2), 0.0));
    settle();
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ(**next, std::nullopt);
    EXPECT_EQ(recorder->framesWritten(), 1);
}

// defaultFreeSpace gives a positive byte count for an existing folder and no value for a path that
// does not exist.
TEST(FrameRecorderFreeSpace, ReadsTheVolume) {
    TempFolder base;
    auto free = FrameRecorder::defaultFreeSpace(base.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0);
    EXPECT_EQ(FrameRecorder::defaultFreeSpace(base / "missing" / "folder"), std::nullopt);
}

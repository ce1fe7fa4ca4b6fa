/*
 * Tests the replay camera: a provider and session over a session folder whose frames subfolder
 * holds FITS files, and a frame source that plays them back as a stream. Recording writes frames
 * into a temporary folder. Replay builds a provider, a manual clock set to 30 s for this launch,
 * and a wall clock derived from it, all on one io_context that the test polls, so any clock-driven
 * wait passes only when run advances the clock. Frames are consumed through record, whose Received
 * log keeps values, arrival times and how the stream ended.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Simulation/ReplayCameraProvider.hpp"
#include "core/GuidePulse.hpp"
#include "hardware_interfaces/CameraError.hpp"
#include "session_log/FITS.hpp"
#include "tests/Simulation/CameraTestSupport.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/support/ManualTimeSource.hpp"
#include "tests/support/Operations.hpp"

namespace tessarune {
namespace {

using testing::errorOf;
using testing::Received;
using testing::record;
using testing::sequences;
using testing::textOf;
using testing::valueOf;
using Timing = ReplayFrameSource::Timing;

// The wall clock's reading when this launch's monotonic clock is at zero. wall() adds the manual
// clock's seconds, so wall stamps can be checked against arrival times.
constexpr double replayWallAtLaunch = 1'760'000'000.0;
// The session folder's name; the tests expect the camera id, model and frame origin to be built
// from it.
const std::string sessionName = "2025-01-02T21-03-04Z_3fa9c1";

// A recorded frame: 8×6 pixels that tell frames apart, taken on an earlier launch's clock.
Frame recordedFrame(std::uint64_t sequence, double monotonic, std::int64_t binning = 1) {
    // 8×6 = 48 samples, with sample i set to (sequence·7 + i) mod 256. Consecutive frames then
    // differ by 7 in every pixel, so any mix-up of frames is visible.
    PixelBuffer::Eight samples(48);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(sequence * 7 + i);
    // The recorded wall time is a fixed offset plus the monotonic time, and every exposure lasts
    // 20 ms; the live-stamping test subtracts those 20 ms from arrival times.
    return *Frame::make(sequence, Timestamp{MonotonicTime{monotonic}, Date{1'700'000'000.0 + monotonic}},
                        Duration::milliseconds(20), 150, 8, 6, PixelBuffer::eight(std::move(samples)),
                        FrameOrigin::hardware("ASI120MM"), binning, std::nullopt);
}

// The encoded bytes are returned as a string so tests can splice header cards and cut files before
// writing them.
std::string encoded(const Frame& frame) {
    auto bytes = FITS::encode(frame, "ASI120MM");
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The file's header with one card's value replaced.
std::string withCard(std::string file, const std::string& keyword, const std::string& value) {
    // FITS cards are 80 characters long, and a value card starts with its keyword padded to 8
    // columns and then '='. The search steps one card at a time from byte 0, replaces the first
    // match with a number card and leaves the rest of the file untouched.
    const std::string key = keyword + std::string(8 - keyword.size(), ' ') + "=";
    for (std::size_t at = 0; at + 80 <= file.size(); at += 80) {
        if (file.compare(at, key.size(), key) == 0) {
            file.replace(at, 80, FITS::card(keyword, FITS::CardValue::number, value));
            return file;
        }
    }
    // A missing card fails the test, but the file is still returned unchanged so the remaining
    // checks run.
    ADD_FAILURE() << "no card " << keyword;
    return file;
}

// The file with comment cards put before END, so that END is the last card of header block
// `endBlock` (1-based); the pixels follow as before.
std::string withHeaderEndingInBlock(const std::string& file, std::size_t endBlock) {
    // Header blocks are 2880 bytes, or 36 cards. Comment cards are appended until one slot is left
    // in block endBlock, and END fills that slot. Example: endBlock 101 places END at byte
    // 101·2880 − 80.
    const std::size_t end = file.find("END     ");
    std::string header = file.substr(0, end);
    const std::string comment = "COMMENT " + std::string(72, ' ');
    while (header.size() < endBlock * 2880 - 80) header += comment;
    header += file.substr(end, 80);
    // Rounding the old END's end up to the next 2880-byte boundary finds where the pixels began,
    // and they are appended after the new header unchanged.
    return header + file.substr((end + 80 + 2879) / 2880 * 2880);
}

struct Recording {
    // Creating frames up front means the folder exists even in a test that adds no files.
    Recording() { std::filesystem::create_directories(frames()); }

    std::filesystem::path session() const { return folder / sessionName; }
    std::filesystem::path frames() const { return session() / "frames"; }
    void add(const std::string& name, const Frame& frame) { writeText(frames() / name, encoded(frame)); }
    void add(const std::string& name, const std::string& bytes) { writeText(frames() / name, bytes); }
    // Files named after their sequence numbers, with the given recorded times.
    void addSeries(const std::vector<double>& times) {
        // File i+1 gets times[i] and its zero-padded number as a name, so name order and sequence
        // order agree.
        for (std::size_t i = 0; i < times.size(); ++i) add(FrameRecorderName(i + 1), recordedFrame(i + 1, times[i]));
    }
    // Pads to six digits, so 1 becomes 000001.fits; longer numbers are kept as they are.
    static std::string FrameRecorderName(std::uint64_t n) {
        std::string digits = std::to_string(n);
        return std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits + ".fits";
    }

    TempFolder folder;
};

struct Replay {
    // Both executors are io's, so decoding and the stream's waits both run only when the test
    // polls io. Members are declared so that io, clock and recording exist before provider is
    // built from them.
    Replay() : provider(recording.session(), clock, GuidingConfiguration{}, io.get_executor(), io.get_executor(), wall()) {
        // The clock is set after the provider is built, well away from the recorded times, so any
        // stamp copied from a file would stand out.
        clock->advanceTo(MonotonicTime{30.0});  // this launch's clock, far from the recorded one
    }
    // Consumers still waiting on open streams end here, so that none is left suspended.
    ~Replay() {
        // Stopping the token lets consumers that wait in next(token) return. Polling then runs
        // them to completion before io and the streams are destroyed.
        consumers.request_stop();
        pollUntilIdle(io);
    }

    WallClock wall() const {
        // The lambda captures the shared clock pointer, so it stays valid for as long as anyone
        // holds it.
        return [clock = clock] { return Date{replayWallAtLaunch + clock->now().seconds}; };
    }
    std::shared_ptr<ReplayFrameSource> source(Timing timing) {
        return ReplayFrameSource::create(recording.session(), timing, clock, io.get_executor(), io.get_executor(),
                                         wall());
    }
    std::shared_ptr<ReplayCameraSession> open() {
        // The cast gives null if openCamera returns another kind of session, which the tests check
        // with ASSERT_NE.
        auto session = valueOf(io, provider.openCamera(provider.cameraID()));
        return std::dynamic_pointer_cast<ReplayCameraSession>(session);
    }
    std::exception_ptr openError(std::string id) {
        // The coroutine lambda takes the provider and id as parameters rather than captures, so
        // both live in the coroutine frame after the temporary lambda is destroyed.
        return errorOf(io, [](ReplayCameraProvider& p, std::string camera) -> asio::awaitable<void> {
            co_await p.openCamera(camera);
        }(provider, std::move(id)));
    }
    std::shared_ptr<Received<Frame>> play(const std::shared_ptr<FrameSource>& source) {
        // start() returns the stream, and record drains it against this launch's clock. The first
        // poll delivers every frame that needs no clock advance.
        auto frames = valueOf(io, source->start());
        auto got = record<Frame>(io, frames, clock, consumers.get_token());
        pollUntilIdle(io);
        return got;
    }
    void run(double seconds) { advanceAndRun(io, *clock, Duration::fromSeconds(seconds)); }

    asio::io_context io;
    std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
    Recording recording;
    ReplayCameraProvider provider;
    std::stop_source consumers;
};

// ---- Provider and session

TEST(ReplayCameraProvider, NamesTheCameraAfterTheSessionFolder) {
    // The id is "replay:" plus the folder's last name, and the model is "Replay " plus the same
    // name. A trailing slash is ignored and spaces are kept. These providers are built without a
    // wall clock.
    struct Case {
        std::filesystem::path folder;
        std::string id;
        std::string model;
    };
    const std::vector<Case> cases{
        {"/data/Sessions/2025-01-02T21-03-04Z_3fa9c1", "replay:2025-01-02T21-03-04Z_3fa9c1",
         "Replay 2025-01-02T21-03-04Z_3fa9c1"},
        {"/data/Sessions/night one/", "replay:night one", "Replay night one"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        ReplayCameraProvider provider(c.folder, std::make_shared<ManualTimeSource>(), GuidingConfiguration{},
                                      io.get_executor(), io.get_executor());
        EXPECT_EQ(provider.cameraID(), c.id);
        const CameraDescriptor expected{c.id, c.model, 0, 0, 4.0, true, true};
        EXPECT_EQ(valueOf(io, provider.availableCameras()), std::vector<CameraDescriptor>{expected});
    }
}

TEST(ReplayCameraProvider, RefusesOtherIdsAndSessionsWithoutFrames) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // in "frames"; none at all removes the folder
        bool removeFolder;
        std::string id;
        std::string error;  // its start
    };
    const std::string id = "replay:" + sessionName;
    // Only the start of each message is compared. A foreign id, including the simulated camera's,
    // gives the not-found description; a missing frames folder surfaces the filesystem's error; an
    // empty folder, or one with only upper-case, .fit or dot-prefixed names, counts as having no
    // frames.
    const std::vector<Case> cases{
        {"another id", {"000001.fits"}, false, "replay:other", description(CameraError::notFound())},
        {"the simulated camera's id", {"000001.fits"}, false, "simulated-asi220mm-mini",
         description(CameraError::notFound())},
        {"no frames folder", {}, true, id, "filesystem error"},
        {"empty frames folder", {}, false, id,
         "The camera could not be opened (the session has no recorded frames)."},
        {"only other extensions and hidden files", {"000001.FITS", "000002.fit", "._000003.fits", ".fits"}, false, id,
         "The camera could not be opened (the session has no recorded frames)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Replay replay;
        // Each listed name holds a valid frame, so only the name decides whether a file counts.
        for (const auto& name : c.files) replay.recording.add(name, recordedFrame(1, 10.0));
        if (c.removeFolder) std::filesystem::remove_all(replay.recording.frames());
        EXPECT_EQ(textOf(replay.openError(c.id)).substr(0, c.error.size()), c.error);
    }
}

TEST(ReplayCameraProvider, OpenedSessionTakesThePixelSizeOfTheFirstFile) {
    struct Case {
        std::string name;
        double firstPixelSize;   // 0 writes no ZRPIXSZ card
        double secondPixelSize;  // a later file never decides
        double expected;
        bool headerOnly;  // the first file ends after its header
        std::size_t endBlock = 1;  // the header block that holds the first file's END card
    };
    // The pixel size comes only from the first file's header, and 4.0 is used when that file has
    // no pixel-size card.
    const std::vector<Case> cases{
        {"first file names 2.9 um", 2.9, 5.2, 2.9, false},
        {"first file names none", 0.0, 5.2, 4.0, false},
        // Opening reads the header alone: the pixels play no part.
        {"first file's pixels cut off", 2.9, 5.2, 2.9, true},
        // Nor is a header read past its bound: the card is never reached.
        {"first file's END past the header bound", 2.9, 5.2, 4.0, false, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Replay replay;
        FITS::write(recordedFrame(1, 10.0), "ASI120MM", replay.recording.frames() / "000001.fits", c.firstPixelSize);
        // Cutting the file to 2880 bytes keeps exactly the first header block and drops the
        // pixels.
        if (c.headerOnly) std::filesystem::resize_file(replay.recording.frames() / "000001.fits", 2880);
        if (c.endBlock > 1) {
            const auto first = replay.recording.frames() / "000001.fits";
            // The pixel-size card stays in block 1, but END now sits in block 101. The header as a
            // whole is given up, the default 4.0 applies, and opening still succeeds.
            writeText(first, withHeaderEndingInBlock(readText(first), c.endBlock));
        }
        FITS::write(recordedFrame(2, 11.0), "ASI120MM", replay.recording.frames() / "000002.fits", c.secondPixelSize);
        // The listing is taken before opening, to show that opening leaves it unchanged.
        const CameraDescriptor listed = replay.provider.descriptor();
        auto session = replay.open();
        ASSERT_NE(session, nullptr);
        CameraDescriptor expected = listed;
        expected.pixelSizeMicrons = c.expected;
        EXPECT_EQ(session->descriptor(), expected);
        // The listing keeps its fixed values.
        EXPECT_EQ(replay.provider.descriptor().pixelSizeMicrons, 4.0);
        EXPECT_EQ(valueOf(replay.io, replay.provider.availableCameras()), std::vector<CameraDescriptor>{listed});
    }
}

TEST(ReplayCameraSession, SettingsAreFixedAndOpeningReleasesNothing) {
    Replay replay;
    replay.recording.addSeries({10.0});
    auto session = replay.open();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->descriptor(), replay.provider.descriptor());
    EXPECT_FALSE(session->supportsSettings());
    EXPECT_EQ(session->limits(), (CameraLimits{{Duration::microseconds(1), Duration::seconds(3600)}, {0, 10000}}));
    // Replay reports fixed settings: 5 ms, gain 0, 8-bit, binning 1. Any change is rejected with a
    // settings error and leaves them as they were.
    const CameraSettings fixed{Duration::milliseconds(5), 0, BitDepth::eight, 1, std::nullopt};
    EXPECT_EQ(valueOf(replay.io, session->currentSettings()), fixed);
    CameraSettings wanted = fixed;
    wanted.gain = 10;
    EXPECT_EQ(textOf(errorOf(replay.io, session->apply(wanted))),
              "Setting rejected: camera settings cannot be changed during replay");
    EXPECT_EQ(valueOf(replay.io, session->currentSettings()), fixed);
    // makeFrameSource returns the same source on every call.
    EXPECT_EQ(session->makeFrameSource(), session->makeFrameSource());

    // A release generation of 0 shows that opening released nothing.
    EXPECT_EQ(valueOf(replay.io, session->output()->releaseGeneration()), 0u);
    // Pulses are carried out on simulated lines; the recorded frames do not move.
    auto pulse = *GuidePulse::make(1, GuideDirection::west, Duration::milliseconds(200), PulseOrigin::manualTest,
                                   Duration::seconds(1));
    // The 200 ms pulse completes once the clock has been advanced 0.5 s.
    auto outcome = testing::startOperation(replay.io, session->guideOutput()->pulse(pulse, {}));
    replay.run(0.5);
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE((*outcome)->is<PulseOutcome::Completed>());
}

// ---- Frame source

TEST(ReplayFrameSource, ReplaysFrameFilesInNameOrderSkippingOthers) {
    Replay replay;
    replay.recording.add("000002.fits", recordedFrame(2, 10.5));
    replay.recording.add("000010.fits", recordedFrame(10, 14.5));
    replay.recording.add("000001.fits", recordedFrame(1, 10.0));
    replay.recording.add("000003.FITS", recordedFrame(3, 11.0));
    replay.recording.add("000004.fit", recordedFrame(4, 11.5));
    // A FAT copy's companion file sorts first and would end the replay on its first frame.
    replay.recording.add("._000001.fits", std::string(4096, '\0'));
    replay.recording.add(".hidden.fits", recordedFrame(99, 9.0));

    // Only lower-case .fits names that do not start with a dot count, which leaves 3 of the 7
    // files. They sort by name, so 000010 plays after 000002.
    auto source = replay.source(Timing::asFastAsPossible);
    EXPECT_EQ(source->frameCount(), 3u);
    EXPECT_EQ(source->sessionID(), sessionName);
    EXPECT_EQ(sequences(source->loadAll()), (std::vector<std::uint64_t>{1, 2, 10}));

    auto session = replay.open();
    auto got = replay.play(session->makeFrameSource());
    // With asFastAsPossible timing, the 10 s advance is more than the replay needs.
    replay.run(10.0);
    EXPECT_EQ(sequences(got->values), (std::vector<std::uint64_t>{1, 2, 10}));
    EXPECT_EQ(got->ending, "finished");
}

// Waits keep the recorded spacing, while every frame is stamped as if taken now on this launch's
// clocks, so that detections of replayed frames are not taken for old ones.
TEST(ReplayFrameSource, KeepsTheRecordedSpacingAndStampsFramesAsLive) {
    Replay replay;
    // The recorded gaps are +0.5, −0.3 and +1.0 s. Each wait is measured from the previous frame's
    // recorded time, and a negative gap means no wait: 30, 30.5, 30.5, then 31.5 rather than 31.2.
    replay.recording.addSeries({100.0, 100.5, 100.2, 101.2});
    auto source = replay.source(Timing::original);
    auto got = replay.play(source);
    replay.run(5.0);
    ASSERT_EQ(sequences(got->values), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    // The first frame comes at once; an earlier recorded time follows without waiting.
    EXPECT_EQ(got->arrivals, (std::vector<double>{30.0, 30.5, 30.5, 31.5}));
    for (std::size_t i = 0; i < got->values.size(); ++i) {
        SCOPED_TRACE(i);
        const Frame& frame = got->values[i];
        const Frame recorded = recordedFrame(i + 1, 0.0);
        // Each exposure is restamped to end at arrival: start = arrival − 20 ms on the monotonic
        // clock, with the wall stamp derived from the same value.
        EXPECT_DOUBLE_EQ(frame.exposureStart().monotonic.seconds, got->arrivals[i] - 0.020);
        EXPECT_DOUBLE_EQ(frame.exposureStart().wall.secondsSince1970, replayWallAtLaunch + got->arrivals[i] - 0.020);
        EXPECT_EQ(frame.exposureDuration(), Duration::milliseconds(20));
        EXPECT_EQ(frame.gain(), 150);
        // The pixels are the recorded ones, while the origin changes from the recording camera to
        // replay of this session.
        EXPECT_EQ(frame.pixels(), recorded.pixels());
        EXPECT_EQ(frame.origin(), FrameOrigin::replay(sessionName));
    }
    EXPECT_EQ(got->ending, "finished");
}

TEST(ReplayFrameSource, AsFastAsPossibleDeliversEveryFrameInOrderToASlowConsumer) {
    Replay replay;
    std::vector<double> times;
    // Twelve frames, 0.5 s apart.
    for (int i = 0; i < 12; ++i) times.push_back(200.0 + 0.5 * i);
    replay.recording.addSeries(times);
    auto source = replay.source(Timing::asFastAsPossible);
    auto frames = valueOf(replay.io, source->start());
    pollUntilIdle(replay.io);  // the whole recording is played before anyone reads
    auto got = record<Frame>(replay.io, frames, replay.clock, replay.consumers.get_token());
    pollUntilIdle(replay.io);
    EXPECT_EQ(sequences(got->values), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(got->ending, "finished");
    for (double arrival : got->arrivals) EXPECT_EQ(arrival, 30.0);  // no waiting

    // The same lagging consumer of the original timing sees only the newest frame.
    auto lagging = replay.source(Timing::original);
    auto newest = valueOf(replay.io, lagging->start());
    replay.run(10.0);
    auto late = record<Frame>(replay.io, newest, replay.clock, replay.consumers.get_token());
    pollUntilIdle(replay.io);
    EXPECT_EQ(sequences(late->values), std::vector<std::uint64_t>{12});
}

TEST(ReplayFrameSource, ARecordingOfOneFrameDeliversItAndEnds) {
    // A single frame needs no wait, so the first poll delivers it and ends the stream.
    Replay replay;
    replay.recording.addSeries({42.0});
    auto source = replay.source(Timing::original);
    auto got = replay.play(source);
    EXPECT_EQ(sequences(got->values), std::vector<std::uint64_t>{1});
    EXPECT_EQ(got->ending, "finished");
}

// The source says it reads a frame from the moment it asks for a file to be decoded until the
// frame is decoded; the recorded spacing it then waits is not reading.
TEST(ReplayFrameSource, IsReadingAFrameOnlyWhileAFileIsDecoded) {
    Replay replay;
    replay.recording.addSeries({10.0, 12.0});
    // The separate context holds decode work until the test polls it, which lets the test see the
    // source's state between a decode request and its result.
    asio::io_context decoding;  // the decode pool, run only when the test says so
    auto source = ReplayFrameSource::create(replay.recording.session(), Timing::original, replay.clock,
                                            replay.io.get_executor(), decoding.get_executor(), replay.wall());
    EXPECT_FALSE(source->isReadingFrame());
    auto got = replay.play(source);
    EXPECT_TRUE(source->isReadingFrame());
    EXPECT_TRUE(got->values.empty());
    pollUntilIdle(decoding);
    pollUntilIdle(replay.io);
    EXPECT_EQ(sequences(got->values), std::vector<std::uint64_t>{1});
    // The next file is sent for decoding as soon as frame 1 is delivered, before the recorded
    // spacing passes.
    EXPECT_TRUE(source->isReadingFrame()) << "the second file is queued";
    pollUntilIdle(decoding);
    pollUntilIdle(replay.io);
    EXPECT_FALSE(source->isReadingFrame()) << "waiting for the recorded spacing";
    // The 2 s recorded spacing elapses here, and frame 2 follows.
    replay.run(2.0);
    EXPECT_EQ(sequences(got->values), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(got->ending, "finished");
    EXPECT_FALSE(source->isReadingFrame());
}

TEST(ReplayFrameSource, StoppingDuringAWaitEndsTheStreamNormally) {
    Replay replay;
    replay.recording.addSeries({10.0, 20.0, 30.0});
    auto source = replay.source(Timing::original);
    auto got = replay.play(source);
    // At 4 s frame 2, due 10 s after frame 1, is still waiting. Stopping ends the stream as
    // finished rather than as an error, and leaves no sleeper on the clock.
    replay.run(4.0);
    EXPECT_FALSE(errorOf(replay.io, source->stop()));
    EXPECT_EQ(got->ending, "finished");
    replay.run(30.0);
    EXPECT_EQ(sequences(got->values), std::vector<std::uint64_t>{1});
    EXPECT_EQ(replay.clock->sleeperCount(), 0u);
}

TEST(ReplayFrameSource, EveryStartReplaysFromTheFirstFileAndEndsTheReplacedStream) {
    Replay replay;
    replay.recording.addSeries({10.0, 11.0, 12.0});
    auto source = replay.source(Timing::original);
    auto first = replay.play(source);
    replay.run(1.0);
    EXPECT_EQ(sequences(first->values), (std::vector<std::uint64_t>{1, 2}));
    // A second start restarts from file 1; the first stream ends as finished and gets nothing
    // more.
    auto second = replay.play(source);
    EXPECT_EQ(first->ending, "finished");
    replay.run(3.0);
    EXPECT_EQ(sequences(first->values), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(sequences(second->values), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(second->ending, "finished");
}

// A bad file ends the replay, after the frames before it, with an error that names the file and
// the cause. A frame larger than any camera's (here a sparse file of 268 MB) is refused from its
// header, without reading its pixels.
TEST(ReplayFrameSource, ABadThirdFileEndsTheStreamNamingTheFileAndItsCauseAfterTwoFrames) {
    const std::string good = encoded(recordedFrame(3, 11.0));
    // Only the header block is kept, with 16385×16385 dimensions. Below, the file is grown with
    // zeros to header plus 16385² one-byte samples, so its size matches the header and the
    // dimension limit alone refuses it.
    const std::string huge = withCard(withCard(good.substr(0, 2880), "NAXIS1", "16385"), "NAXIS2", "16385");
    struct Case {
        std::string name;
        std::string bytes;
        std::uintmax_t size;  // the file is grown to this size (with zeros) when larger than the bytes
        std::string error;
    };
    // Each case's error follows the prefix that names the file. Truncated headers and truncated
    // pixels give the same message, and an END beyond block 100 is refused whether or not the
    // header ever ends.
    const std::vector<Case> cases{
        {"truncated", good.substr(0, 100), 0, "truncated FITS file"},
        {"pixels cut short", good.substr(0, 2880 + 10), 0, "truncated FITS file"},
        {"no image width", withCard(good, "NAXIS1", "0"), 0, "invalid FITS header: invalidDimensions"},
        {"binning 0", withCard(good, "XBINNING", "0"), 0, "invalid FITS header: XBINNING 0 is not a positive binning"},
        {"binning -2", withCard(good, "XBINNING", "-2"), 0,
         "invalid FITS header: XBINNING -2 is not a positive binning"},
        {"32-bit samples", withCard(good, "BITPIX", "32"), 0, "unsupported FITS BITPIX 32"},
        {"larger than any camera frame", huge, 2880 + std::uintmax_t{16385} * 16385,
         "invalid FITS header: 16385 × 16385 pixels is larger than any camera frame"},
        // A header is not read past its bound, whatever follows.
        {"END past the header bound", withHeaderEndingInBlock(good, 101), 0,
         "invalid FITS header: no END card in the first 100 header blocks"},
        {"a header that never ends", withHeaderEndingInBlock(good, 300).substr(0, 299 * 2880), 0,
         "invalid FITS header: no END card in the first 100 header blocks"},
    };
    // Each case runs under both timings, each time in a fresh Replay. Two seconds covers the 0.5 s
    // gap to the failing third file.
    for (Timing timing : {Timing::original, Timing::asFastAsPossible}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Replay replay;
            replay.recording.addSeries({10.0, 10.5});
            replay.recording.add("000003.fits", c.bytes);
            const auto third = replay.recording.frames() / "000003.fits";
            if (c.size > c.bytes.size()) std::filesystem::resize_file(third, c.size);
            auto source = replay.source(timing);
            auto got = replay.play(source);
            replay.run(2.0);
            EXPECT_EQ(sequences(got->values), (std::vector<std::uint64_t>{1, 2}));
            EXPECT_EQ(got->ending, "error: the recorded frame 000003.fits could not be read: " + c.error);
            // loadAll throws the FITS error itself, not the message the stream wraps around it.
            EXPECT_THROW(source->loadAll(), FITS::FITSError);
        }
    }
}

}  // namespace
}  // namespace tessarune

/*
 * Tests how session logs are read, listed and pruned. The JSON-lines parser keeps only object
 * records and counts the other non-blank lines. SessionInfo::read summarises a session folder from
 * its log and frames, even when the log is long, damaged or not a regular file. SessionListing
 * rereads only changed folders and still lists a folder whose read failed. SessionRetention lists
 * and prunes the Sessions folder. Every test builds its folders in a TempFolder through
 * makeSessionFolder, so each log sits at Sessions/<id>/session.jsonl under the test's own base
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <optional>
#include <thread>

#include "core/SeededGenerator.hpp"
#include "session_log/SessionExporter.hpp"
#include "session_log/SessionRetention.hpp"
#include "tests/session_log/TempFolder.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

// The two records carry seq 0 and 9, which are not consecutive, yet SummarisesAFolder expects an
// event count of 2 for a short log holding both.
const std::string start = R"({"seq":0,"t":"2025-01-02T21:03:04.123Z","type":"sessionStarted","v":1})";
const std::string ended = R"({"seq":9,"t":"2025-01-02T22:00:00.500Z","type":"sessionEnded","v":1})";

// writeText would create the folder too; creating it first also covers a log of any content,
// including an empty one.
fs::path makeSessionFolder(const TempFolder& base, const std::string& id, const std::string& log) {
    fs::path dir = base.path() / "Sessions" / id;
    fs::create_directories(dir);
    writeText(dir / "session.jsonl", log);
    return dir;
}

// Reduces a listing to its ids so that order and membership can be compared in one expectation.
std::vector<std::string> idsOf(const std::vector<SessionInfo>& sessions) {
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s.id);
    return ids;
}

// Gives the count as an optional 64-bit value, so that a known count and an unknown one
// (std::nullopt) compare the same way in the case tables.
std::optional<std::int64_t> countOf(const SessionInfo& info) { return info.eventCount; }

// The day is zero-padded to two digits and its last digit ends the suffix: day 7 gives day field
// 07 and a name ending in c7, day 10 gives 10 and c0. Names therefore sort as text in day order,
// which the newest-first expectations rely on.
std::string sessionName(int day) {
    return "2025-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T21-03-04Z_3fa9c" +
           std::to_string(day % 10);
}

}  // namespace

// Of the nine lines, the sessionStarted record and the valid UTF-8 object are kept. Text, an
// array, a number, an object with a cut UTF-8 sequence, 5000 open brackets and a torn last line
// are skipped. The blank line counts as neither, giving 2 records and 6 skipped lines.
TEST(JSONLines, SkipsAndCountsWhatIsNotAnObject) {
    auto lines = SessionExporter::parseJSONLines(start + "\n\n" + "not json\n" + "[1,2]\n" + "42\n" +
                                                 "{\"s\":\"\xC3\"}\n" + "{\"ok\":\"caf\xC3\xA9\"}\n" +
                                                 std::string(5000, '[') + "\n" + R"({"torn":)" );
    EXPECT_EQ(lines.records.size(), 2u);
    EXPECT_EQ(lines.skippedLines, 6);
    // The two-byte UTF-8 sequence must come back as the same raw bytes.
    EXPECT_EQ(lines.records[1]["ok"], "caf\xC3\xA9");

    // Blank lines between valid records leave the skipped count at zero.
    auto clean = SessionExporter::parseJSONLines(start + "\n\n" + ended + "\n");
    EXPECT_EQ(clean.records.size(), 2u);
    EXPECT_EQ(clean.skippedLines, 0);
}

// Seed 11 makes the 3000 damaged logs the same on every run. Each round applies random
// replacements, deletions of up to ten bytes and insertions to a valid three-line log. The
// alphabet mixes JSON syntax with bytes that are not valid UTF-8.
TEST(JSONLines, DamagedLogsNeverCrashTheReader) {
    SeededGenerator random(11);
    std::string sample = start + "\n" +
                         R"({"cx":1.5,"frame":3,"nested":{"a":[1,{"b":null}]},"s":"x\"y","type":"detection"})" +
                         "\n" + ended + "\n";
    // The subtractions of 1 below leave out the string literal's terminating NUL.
    const char alphabet[] = "{}[]\":,\\\n0123456789.eE+-truefalsn \xC3\xA9\xFF\x80";
    std::int64_t total = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = sample;
        for (int k = 0; k < 1 + int(random.next() % 6); ++k) {
            std::size_t at = random.next() % text.size();
            switch (random.next() % 3) {
                case 0: text[at] = alphabet[random.next() % (sizeof alphabet - 1)]; break;
                case 1: text.erase(at, 1 + random.next() % 10); break;
                default: text.insert(at, 1, alphabet[random.next() % (sizeof alphabet - 1)]);
            }
            // An erase can empty the text, and the next `% text.size()` would then divide by zero.
            if (text.empty()) text = "x";
        }
        auto lines = SessionExporter::parseJSONLines(text);
        total += static_cast<std::int64_t>(lines.records.size()) + lines.skippedLines;
        // Whatever the damage, every record that comes back must be a JSON object.
        for (const auto& r : lines.records) ASSERT_TRUE(r.is_object());
    }
    // A positive total shows the parser still saw lines rather than silently returning nothing.
    EXPECT_GT(total, 0);
}

// Of the three files in frames, only 000001.fits is expected to count: the upper-case extension
// and the hidden temporary file are not frames. The log's text, array and blank lines do not add
// to the event count of 2.
TEST(SessionInfo, SummarisesAFolder) {
    TempFolder base;
    auto dir = makeSessionFolder(base, sessionName(2), start + "\nnot json\n[1]\n\n" + ended + "\n");
    writeText(dir / "frames" / "000001.fits", "x");
    writeText(dir / "frames" / "000002.FITS", "x");
    writeText(dir / "frames" / ".000003.fits.a1b2c3.tmp", "x");
    auto info = SessionInfo::read(dir);
    EXPECT_EQ(info.id, sessionName(2));
    EXPECT_EQ(info.directory, dir);
    // The expected start is the start record's "t" value as seconds since the Unix epoch, fraction
    // included.
    EXPECT_EQ(info.start, Date{1735851784.123});
    EXPECT_EQ(info.end, Date{1735855200.5});
    EXPECT_EQ(info.eventCount, 2);
    EXPECT_EQ(info.frameCount, 1);
    EXPECT_TRUE(info.endedCleanly);

    // Neither record is a sessionStarted or sessionEnded, and the second gives "t" as a number.
    // Both lines are still counted, even though the last one has no line feed.
    auto other = makeSessionFolder(base, "other",
                             R"({"t":"2025-01-02T21:03:04Z","type":"x"})" "\n" R"({"t":5,"type":"detection"})");
    info = SessionInfo::read(other);
    EXPECT_EQ(info.start, std::nullopt);
    EXPECT_EQ(info.end, std::nullopt);
    EXPECT_EQ(info.eventCount, 2);
    EXPECT_FALSE(info.endedCleanly);

    // A folder without a log, outside any Sessions folder, reads as its name and path with no
    // times, zero events and frames, and not ended.
    fs::create_directories(base / "empty");
    EXPECT_EQ(SessionInfo::read(base / "empty"),
              (SessionInfo{"empty", base / "empty", std::nullopt, std::nullopt, 0, 0, false}));
}

namespace {

// A long night's log: the start, `middle` bytes of lines of any kind, the last records.
std::string longLog(const std::string& middle, const std::string& last, bool tornEnd) {
    // Sequence numbers run from 0 here to 40000 on the detection, and `last` is expected to carry
    // 40001.
    std::string log = R"({"config":{"gain":0.7},"seq":0,"t":"2025-01-02T21:03:04.123Z","type":"sessionStarted","v":1})" "\n";
    log += middle;
    log += R"({"frame":1,"seq":40000,"t":"2025-01-03T04:59:59.000Z","type":"detection","v":1})" "\n";
    log += last + "\n";
    // A record cut off without a line feed, as a writer stopped mid-line leaves it.
    if (tornEnd) log += R"({"frame":2,"seq":40002,"t":"2025-01-03T05:00:)";
    return log;
}

}  // namespace

// Of a long log only the two ends are read: what lies between never changes the summary, and a
// last line cut short by a write in progress (or a kill) is passed over.
TEST(SessionInfo, ALongLogIsSummarisedFromItsEnds) {
    TempFolder base;
    std::string garbage;
    while (garbage.size() < 3 * 1024 * 1024) garbage += "not json \xFF\x80 at all {\"half\":\n[1,2,3]\n\n";
    const std::string ended = R"({"reason":"quit","seq":40001,"t":"2025-01-03T05:00:00.500Z","type":"sessionEnded","v":1})";
    struct Case {
        const char* situation;
        std::string log;
        bool endedCleanly;
        std::optional<Date> end;
    };
    const Case cases[] = {
        {"ended cleanly", longLog(garbage, ended, false), true, Date{1735880400.5}},
        {"killed mid-write", longLog(garbage, ended, true), true, Date{1735880400.5}},
        {"still running",
         longLog(garbage, R"({"frame":2,"seq":40001,"t":"2025-01-03T05:00:00.250Z","type":"detection","v":1})", true),
         false, Date{1735880400.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        const fs::path dir = makeSessionFolder(base, sessionName(7), c.log);
        const SessionInfo info = SessionInfo::read(dir);
        EXPECT_EQ(info.start, Date{1735851784.123});
        EXPECT_EQ(info.end, c.end);
        EXPECT_EQ(info.endedCleanly, c.endedCleanly);
        // The count is taken from the span of sequence numbers, not from the lines: 40001 − 0 + 1
        // = 40002.
        EXPECT_EQ(countOf(info), 40002) << "the span of the sequence numbers";
    }

    // A long file without sequence numbers: its object lines are counted.
    std::string plain;
    // About 2 MB of records without a "seq" field, so no span exists and the object lines must be
    // counted; the torn last line is not among them.
    for (int i = 0; i < 20000; ++i) plain += R"({"t":"2025-01-02T21:03:04.123Z","type":"detection","padding":"................"})" "\n";
    plain += "torn {\n";
    const fs::path dir = makeSessionFolder(base, sessionName(8), plain);
    EXPECT_EQ(SessionInfo::read(dir).eventCount, 20000);
}

namespace {

// The sequence text is spliced in raw, so callers can write negative numbers or numbers beyond the
// 64-bit range.
std::string record(const std::string& seq, const std::string& type, const std::string& time = "2025-01-02T21:03:04.123Z") {
    return R"({"mono":1.5,"seq":)" + seq + R"(,"t":")" + time + R"(","type":")" + type + R"(","v":1})" "\n";
}

// Ordinary detection lines numbered from `from`, at least `bytes` of them; `lines` counts them.
std::string detections(std::int64_t from, std::size_t bytes, std::int64_t& lines) {
    std::string text;
    for (std::int64_t seq = from; text.size() < bytes; ++seq, ++lines) {
        text += R"({"cx":960.5,"cy":540.25,"frame":)" + std::to_string(seq) + R"(,"mono":12.25,"ok":true,"seq":)" +
                std::to_string(seq) + R"(,"t":"2025-01-02T21:04:00.000Z","type":"detection","v":1})" "\n";
    }
    return text;
}

// The same seed always gives the same bytes. Without lineFeeds, each '\n' becomes NUL, so the
// result holds no line break at all.
std::string noise(std::size_t bytes, std::uint64_t seed, bool lineFeeds) {
    SeededGenerator random(seed);
    std::string text(bytes, '\0');
    for (char& c : text) {
        c = static_cast<char>(random.next() % 256);
        if (c == '\n' && !lineFeeds) c = '\0';
    }
    return text;
}


// These are the times written by record()'s default time and by the sessionEnded records below.
const std::optional<Date> started = Date{1735851784.123};
const std::optional<Date> finished = Date{1735855200.5};

}  // namespace

// A damaged log is read only within a bounded distance of its two ends: a long run without a line
// feed (what a power cut leaves at the end of a file being appended to, or a binary file) leaves
// the end unknown; the session is then listed as not ended cleanly, with what is known.
TEST(SessionInfo, ADamagedLogIsSummarisedFromBoundedEnds) {
    TempFolder base;
    const std::string endLine = record("99", "sessionEnded", "2025-01-02T22:00:00.500Z");
    std::int64_t lines = 0;
    struct Case {
        const char* situation;
        std::string log;
        std::optional<Date> start, end;
        bool endedCleanly;
        std::optional<std::int64_t> eventCount;
    };
    // The "zeros at the end" case holds a complete sessionEnded line, but 3 MB of NULs without a
    // line feed follow it, so the end is expected to be unknown. The short binary file is expected
    // to yield a count of 0 rather than an unknown one. The one-line case expects the span 0…2,
    // giving 3.
    const Case cases[] = {
        {"megabytes without a line feed at the end",
         record("0", "sessionStarted") + detections(1, 100'000, lines) + noise(4'000'000, 1, false), started,
         std::nullopt, false, std::nullopt},
        {"zeros at the end", record("0", "sessionStarted") + endLine + std::string(3'000'000, '\0'), started,
         std::nullopt, false, std::nullopt},
        {"megabytes without a line feed at the start",
         noise(4'000'000, 2, false) + "\n" + detections(1, 100'000, lines) + endLine, std::nullopt, finished, true,
         std::nullopt},
        {"no line feed at all", noise(3'000'000, 3, false), std::nullopt, std::nullopt, false, std::nullopt},
        {"a binary file", noise(3'000'000, 4, true), std::nullopt, std::nullopt, false, std::nullopt},
        {"a short binary file", noise(100'000, 5, true), std::nullopt, std::nullopt, false, 0},
        {"one line of megabytes between the ends",
         record("0", "sessionStarted") + R"({"padding":")" + std::string(3'000'000, 'x') + "\"}\n" +
             record("2", "sessionEnded", "2025-01-02T22:00:00.500Z"),
         started, finished, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        const fs::path dir = makeSessionFolder(base, sessionName(4), c.log);
        const SessionInfo info = SessionInfo::read(dir);
        EXPECT_EQ(info.start, c.start);
        EXPECT_EQ(info.end, c.end);
        EXPECT_EQ(info.endedCleanly, c.endedCleanly);
        EXPECT_EQ(countOf(info), c.eventCount);
    }
}

// However long the unfinished end, the same few bytes are read: a sparse file of gigabytes (on a
// file system that has them) is listed at once.
TEST(SessionInfo, AnEndOfGigabytesWithoutALineFeedIsNotReadThrough) {
    TempFolder base;
    const fs::path dir = makeSessionFolder(base, sessionName(4), record("0", "sessionStarted"));
    // 8LL << 30 is 8 GiB. Extending the one-line log leaves a tail of zero bytes with no line
    // feed, and a file system without sparse files skips the test.
    if (::truncate((dir / "session.jsonl").c_str(), 8LL << 30) != 0) GTEST_SKIP() << "no sparse files here";
    const SessionInfo info = SessionInfo::read(dir);
    EXPECT_EQ(info.start, started);
    EXPECT_EQ(info.end, std::nullopt);
    EXPECT_FALSE(info.endedCleanly);
    // The start is still found, but the end and the count stay unknown.
    EXPECT_EQ(countOf(info), std::nullopt);
}

// The count is never negative nor more than the file can hold: a span of sequence numbers that is
// not believable (reversed, overflowing, or more events than lines fit in the file) is not used;
// the lines are counted where the whole log was read, and otherwise the count is unknown.
TEST(SessionInfo, TheEventCountNeverTrustsAnUnbelievableSequenceSpan) {
    TempFolder base;
    struct Case {
        const char* situation;
        std::string first, last;
        std::size_t middleBytes;
        // This only changes the failure message; the expected value is the line total either way.
        bool counted;  // the lines are counted; otherwise the span is used or the count is unknown
        bool unknown;
    };
    // 2^64−1 does not fit a signed 64-bit value; "negative" starts the span at −5. Short logs (400
    // KB) fall back to counting lines, while 3 MB logs with such spans expect an unknown count.
    const Case cases[] = {
        {"0 to 2^63-1", "0", "9223372036854775807", 400'000, true, false},
        {"0 to 10^15", "0", "1000000000000000", 400'000, true, false},
        {"0 to 2^64-1", "0", "18446744073709551615", 400'000, true, false},
        {"reversed", "9223372036854775807", "0", 400'000, true, false},
        {"negative", "-5", "", 400'000, true, false},
        {"a believable span", "0", "", 400'000, false, false},
        {"a long log, a believable span", "0", "", 3'000'000, false, false},
        {"a long log, 0 to 2^63-1", "0", "9223372036854775807", 3'000'000, false, true},
        {"a long log, more events than lines fit", "0", "100000", 3'000'000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        // Starts at 1 for the sessionStarted line that detections() does not count.
        std::int64_t lines = 1;
        std::string log = record(c.first, "sessionStarted") + detections(1, c.middleBytes, lines);
        const std::string last = c.last.empty() ? std::to_string(lines) : c.last;
        log += record(last, "sessionEnded", "2025-01-02T22:00:00.500Z");
        ++lines;
        const fs::path dir = makeSessionFolder(base, sessionName(5), log);
        const SessionInfo info = SessionInfo::read(dir);
        EXPECT_EQ(info.start, started);
        EXPECT_EQ(info.end, finished);
        EXPECT_TRUE(info.endedCleanly);
        if (c.unknown) {
            EXPECT_EQ(countOf(info), std::nullopt);
        } else {
            EXPECT_EQ(countOf(info), lines) << (c.counted ? "the lines counted" : "the span");
        }
    }
}

// Listing again reads only the sessions whose log or frames folder changed.
TEST(SessionListing, RereadsOnlyWhatChanged) {
    // The reader passed to SessionListing records every folder it is asked to summarise, so the
    // test can see which folders were read again.
    TempFolder base;
    std::vector<std::string> reads;
    SessionListing listing([&](const fs::path& dir) {
        reads.push_back(dir.filename().string());
        return SessionInfo::read(dir);
    });
    const fs::path a = makeSessionFolder(base, sessionName(2), start + "\n");
    const fs::path b = makeSessionFolder(base, sessionName(3), start + "\n");
    const auto first = listing.sessions(base.path());
    // Both folders are read on the first listing, newest first.
    EXPECT_EQ(reads, (std::vector<std::string>{sessionName(3), sessionName(2)}));

    reads.clear();
    // An unchanged folder set must give an equal listing without calling the reader.
    EXPECT_EQ(listing.sessions(base.path()), first);
    EXPECT_TRUE(reads.empty()) << "nothing changed, nothing read";

    writeText(b / "session.jsonl", start + "\n" + ended + "\n");  // the running session's log grows
    // This also creates a's frames folder.
    writeText(a / "frames" / "000001.fits", "x");                 // a frame of the other is recorded
    const auto second = listing.sessions(base.path());
    // Both the grown log and the new frames folder count as changes.
    EXPECT_EQ(reads, (std::vector<std::string>{sessionName(3), sessionName(2)}));
    EXPECT_TRUE(second[0].endedCleanly);
    EXPECT_EQ(second[1].frameCount, 1);

    reads.clear();
    writeText(a / "frames" / "000002.fits", "x");
    EXPECT_EQ(listing.sessions(base.path())[1].frameCount, 2);
    // A second frame in an existing frames folder rereads that session only.
    EXPECT_EQ(reads, std::vector<std::string>{sessionName(2)});

    fs::remove_all(b);
    reads.clear();
    EXPECT_EQ(idsOf(listing.sessions(base.path())), std::vector<std::string>{sessionName(2)});
    // A removed folder drops out of the listing without any read.
    EXPECT_TRUE(reads.empty());
}

// A session folder whose summary fails is listed with what is known of it (its name and folder)
// and read again at the next listing; the other sessions are listed as ever.
TEST(SessionListing, OneFolderThatFailsHidesNoOther) {
    TempFolder base;
    for (int day : {2, 3, 4}) makeSessionFolder(base, sessionName(day), start + "\n" + ended + "\n");
    int failures = 0;
    SessionListing listing([&](const fs::path& dir) {
        if (dir.filename() == sessionName(3)) {
            ++failures;
            // Any exception from the reader stands for a failed summary here.
            throw std::bad_alloc();
        }
        return SessionInfo::read(dir);
    });
    for (int round = 1; round <= 2; ++round) {
        const auto sessions = listing.sessions(base.path());
        ASSERT_EQ(idsOf(sessions), (std::vector<std::string>{sessionName(4), sessionName(3), sessionName(2)}));
        EXPECT_TRUE(sessions[0].endedCleanly);
        EXPECT_TRUE(sessions[2].endedCleanly);
        const fs::path failed = base.path() / "Sessions" / sessionName(3);
        // Unlike an empty folder's read, whose count is 0, a failed read leaves the event count
        // unknown.
        EXPECT_EQ(sessions[1], (SessionInfo{sessionName(3), failed, std::nullopt, std::nullopt, std::nullopt, 0, false}));
        // failures equals the round number, so the failed folder is not remembered between
        // listings but read again each time.
        EXPECT_EQ(failures, round);
    }
}

// The application lists on its worker threads while the running session's log grows.
TEST(SessionListing, ListingsOnSeveralThreadsWhileALogGrows) {
    TempFolder base;
    const fs::path running = makeSessionFolder(base, sessionName(9), start + "\n");
    makeSessionFolder(base, sessionName(8), start + "\n" + ended + "\n");
    SessionListing listing;
    std::atomic<bool> writing{true};
    // Each of the 1999 records is flushed on its own, so listings can see the log at any length in
    // between.
    std::thread writer([&] {
        std::ofstream log(running / "session.jsonl", std::ios::app | std::ios::binary);
        for (int i = 1; i < 2000; ++i) {
            log << R"({"seq":)" << i << R"(,"t":"2025-01-09T21:03:05.000Z","type":"detection","v":1})" "\n";
            log.flush();
        }
        writing = false;
    });
    // Two threads share one listing and call it concurrently until the writer is done; the
    // finished session must stay ended cleanly throughout.
    auto list = [&] {
        while (writing) {
            const auto sessions = listing.sessions(base.path());
            ASSERT_EQ(sessions.size(), 2u);
            EXPECT_TRUE(sessions[1].endedCleanly);
        }
    };
    std::thread first(list), second(list);
    writer.join();
    first.join();
    second.join();
    // seq 0 from the start record through 1999 from the writer give 2000 events.
    EXPECT_EQ(listing.sessions(base.path())[0].eventCount, 2000);
}

TEST(SessionRetention, ListsFoldersNewestFirstAsText) {
    TempFolder base;
    // A base folder without a Sessions folder lists as empty.
    EXPECT_TRUE(SessionRetention::sessions(base.path()).empty()) << "no Sessions folder";
    for (int day : {9, 10, 2}) makeSessionFolder(base, sessionName(day), start + "\n");
    writeText(base / "Sessions" / "notes.txt", "x");
    fs::create_directories(base / "Sessions" / ".hidden");
    // Folders come in descending text order: day 10, then 9, then 2, and ".hidden" last because
    // '.' sorts before the digits. The file notes.txt is not listed, while a folder whose name is
    // not of the session form is.
    EXPECT_EQ(idsOf(SessionRetention::sessions(base.path())),
              (std::vector<std::string>{sessionName(10), sessionName(9), sessionName(2), ".hidden"}));
}

// A log that is not a regular file is never read: a FIFO would hang the listing at launch, a
// device would be read without end.
TEST(SessionRetention, ALogThatIsNotARegularFileListsWithoutRecordsAndCannotBeExported) {
    TempFolder base;
    const fs::path fifo = base.path() / "Sessions" / sessionName(3);
    const fs::path device = base.path() / "Sessions" / sessionName(4);
    fs::create_directories(fifo);
    fs::create_directories(device);
    // mkfifo creates a named pipe in place of the log; the other folder's log is a symbolic link
    // to a device.
    ASSERT_EQ(::mkfifo((fifo / "session.jsonl").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", device / "session.jsonl");
    makeSessionFolder(base, sessionName(5), start + "\n");

    auto sessions = SessionRetention::sessions(base.path());
    ASSERT_EQ(idsOf(sessions), (std::vector<std::string>{sessionName(5), sessionName(4), sessionName(3)}));
    EXPECT_EQ(sessions[0].eventCount, 1);
    // Both the pipe and the device list with zero events, just as a short log with no records
    // would.
    EXPECT_EQ(sessions[1].eventCount, 0);
    EXPECT_EQ(sessions[2].eventCount, 0);
    for (const auto& folder : {fifo, device})
        EXPECT_THROW(SessionExporter::exportSession(folder, base / "out", false), fs::filesystem_error) << folder;
}

// Both the sessions kept and the names returned are counted newest first. Keep values of 0 and −5
// behave like 1: day 5, the newest, stays.
TEST(SessionRetention, PruneKeepsTheNewestAndTheRunningSession) {
    struct Case {
        std::int64_t keep;
        std::optional<int> activeDay;
        std::vector<int> deletedDays;
    };
    const Case cases[] = {
        {3, std::nullopt, {2, 1}},
        {0, std::nullopt, {4, 3, 2, 1}},
        {1, std::nullopt, {4, 3, 2, 1}},
        {-5, std::nullopt, {4, 3, 2, 1}},
        {10, std::nullopt, {}},
        // The running session stays even when it is old, and takes no other session's place.
        {3, 1, {2}},
        {2, 5, {3, 2, 1}},
    };
    for (const auto& c : cases) {
        TempFolder base;
        for (int day = 1; day <= 5; ++day) makeSessionFolder(base, sessionName(day), start + "\n");
        std::optional<fs::path> active;
        // Spelled differently from the listing: compared as standardised paths.
        if (c.activeDay) active = base.path() / "Sessions" / "." / sessionName(*c.activeDay) / "";
        auto deleted = SessionRetention::prune(base.path(), c.keep, active);
        std::vector<std::string> expected;
        for (int day : c.deletedDays) expected.push_back(sessionName(day));
        EXPECT_EQ(deleted, expected) << "keep " << c.keep;
        for (int day = 1; day <= 5; ++day) {
            bool gone = std::find(c.deletedDays.begin(), c.deletedDays.end(), day) != c.deletedDays.end();
            EXPECT_EQ(fs::exists(base / "Sessions" / sessionName(day)), !gone) << "keep " << c.keep << " day " << day;
        }
    }
}

// With keep 1, only days 1 and 2 may go. The decoys are an upper-case suffix, a name with a space,
// a plain file and a folder link whose name has the session form; all must survive, and the file
// behind the links must stay untouched.
TEST(SessionRetention, PruneTouchesOnlySessionFoldersAndNeverFollowsLinks) {
    TempFolder base;
    TempFolder outside;
    writeText(outside / "precious.txt", "keep me");
    for (int day = 1; day <= 3; ++day) makeSessionFolder(base, sessionName(day), start + "\n");
    // Not session folders: other names, a file, a link to a folder elsewhere.
    fs::create_directories(base / "Sessions" / "2025-01-01T00-00-00Z_ABCDEF");
    fs::create_directories(base / "Sessions" / "my notes");
    writeText(base / "Sessions" / "2025-01-00T00-00-00Z_000000", "a file");
    fs::create_directory_symlink(outside.path(), base / "Sessions" / "2024-12-31T00-00-00Z_aaaaaa");
    // A link inside an old session is removed, not followed.
    fs::create_directory_symlink(outside.path(), base / "Sessions" / sessionName(1) / "link");

    auto deleted = SessionRetention::prune(base.path(), 1, std::nullopt);
    EXPECT_EQ(deleted, (std::vector<std::string>{sessionName(2), sessionName(1)}));
    EXPECT_TRUE(fs::exists(base / "Sessions" / sessionName(3)));
    EXPECT_TRUE(fs::exists(base / "Sessions" / "2025-01-01T00-00-00Z_ABCDEF"));
    EXPECT_TRUE(fs::exists(base / "Sessions" / "my notes"));
    EXPECT_TRUE(fs::exists(base / "Sessions" / "2025-01-00T00-00-00Z_000000"));
    EXPECT_TRUE(fs::is_symlink(base / "Sessions" / "2024-12-31T00-00-00Z_aaaaaa"));
    EXPECT_EQ(readText(outside / "precious.txt"), "keep me");

    // The expectations below require lower-case hex, dashes in the time and a six-character
    // suffix.
    EXPECT_TRUE(SessionRetention::isSessionFolderName("2025-01-02T21-03-04Z_3fa9c1"));
    EXPECT_FALSE(SessionRetention::isSessionFolderName("2025-01-02T21-03-04Z_3FA9C1"));
    EXPECT_FALSE(SessionRetention::isSessionFolderName("2025-01-02T21:03:04Z_3fa9c1"));
    EXPECT_FALSE(SessionRetention::isSessionFolderName("2025-01-02T21-03-04Z_3fa9c12"));
}

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "session_log/SessionExporter.hpp"
#include "session_log/SessionLogger.hpp"
#include "tests/session_log/TempFolder.hpp"
#include "tests/support/ManualTimeSource.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

// A clock the test sets by hand; the logger only reads it.
class SetClock final : public TimeSource {
public:
    MonotonicTime now() const override { return now_; }
    asio::awaitable<bool> sleep(Duration, std::stop_token) override { co_return true; }
    void set(double seconds) { now_ = MonotonicTime{seconds}; }

private:
    MonotonicTime now_{100.0};
};

// Watches the logger's writes, and can make them stop part-way or fail.
class WatchingSink final : public LogSink {
public:
    explicit WatchingSink(std::shared_ptr<LogSink> inner) : inner_(std::move(inner)) {}
    std::size_t write(std::string_view bytes) override {
        writes.emplace_back(bytes);
        if (acceptBytes) {
            std::size_t n = std::min(*acceptBytes, bytes.size());
            acceptBytes.reset();
            return inner_->write(bytes.substr(0, n));
        }
        if (failing) return 0;
        return inner_->write(bytes);
    }
    bool sync() override {
        ++syncs;
        return inner_->sync();
    }
    void close() override {
        ++closes;
        inner_->close();
    }
    std::error_code lastError() const override { return failing ? failure : inner_->lastError(); }

    std::vector<std::string> writes;
    std::error_code failure;                 // what a failing write reports
    int syncs = 0;
    int closes = 0;
    std::optional<std::size_t> acceptBytes;  // the next write stops after this many bytes
    bool failing = false;                    // writes fail without writing anything

private:
    std::shared_ptr<LogSink> inner_;
};

constexpr Date day{1735851784.123};  // 2025-01-02T21:03:04.123Z

class SessionLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<SetClock>();
        SessionLogger::Options options;
        options.bufferLimit = bufferLimit;
        options.wrapSink = [this](std::shared_ptr<LogSink> file) {
            sink = std::make_shared<WatchingSink>(std::move(file));
            return sink;
        };
        logger = SessionLogger::create(io.get_executor(), StorageLocations(base.path()), clock, day, options);
    }

    void run(asio::awaitable<void> operation) {
        asio::co_spawn(io, std::move(operation), asio::detached);
        io.restart();
        io.run();
    }
    void log(SessionEvent event) { run(logger->log(std::move(event), day)); }
    std::string file() const { return readText(logger->logFile()); }
    std::vector<std::string> fileLines() const {
        std::vector<std::string> lines;
        std::string text = file(), line;
        for (char ch : text) {
            if (ch == '\n') lines.push_back(std::exchange(line, {}));
            else line.push_back(ch);
        }
        EXPECT_TRUE(line.empty()) << "the file ends with a whole line";
        return lines;
    }

    static SessionEvent detection(int frame) { return SessionEvent{"detection", {{"frame", frame}}, false}; }

    std::size_t bufferLimit = PendingLines::defaultLimit;
    TempFolder base;
    asio::io_context io;
    std::shared_ptr<SetClock> clock;
    std::shared_ptr<WatchingSink> sink;
    std::shared_ptr<SessionLogger> logger;
};

}  // namespace

TEST_F(SessionLoggerTest, CreatesTheSessionFolderAndAnEmptyLog) {
    EXPECT_TRUE(std::regex_match(logger->sessionID(), std::regex("2025-01-02T21-03-04Z_[0-9a-f]{6}")))
        << logger->sessionID();
    EXPECT_EQ(logger->sessionDirectory(), base.path() / "Sessions" / logger->sessionID());
    EXPECT_EQ(logger->logFile(), logger->sessionDirectory() / "session.jsonl");
    EXPECT_TRUE(fs::exists(logger->logFile()));
    EXPECT_EQ(file(), "");
    EXPECT_EQ(SessionLogger::makeSessionID(day, "3FA9C1E2-0000"), "2025-01-02T21-03-04Z_3fa9c1");

    // A storage folder that is a file: the session folder cannot be created.
    writeText(base / "blocked", "x");
    EXPECT_THROW(SessionLogger::create(io.get_executor(), StorageLocations(base / "blocked"), clock, day),
                 fs::filesystem_error);
}

TEST_F(SessionLoggerTest, CriticalEventsAreWrittenAndSyncedAtOnceWithEverythingBeforeThem) {
    clock->set(100.0625);
    log(detection(1));
    log(detection(2));
    EXPECT_EQ(file(), "") << "non-critical lines wait";
    EXPECT_EQ(logger->eventCount(), 2);
    log(SessionEvent::calibrationStarted());
    ASSERT_EQ(sink->writes.size(), 1u) << "one write carries all pending lines";
    EXPECT_EQ(sink->syncs, 1);
    EXPECT_EQ(file(),
              R"({"frame":1,"mono":0.063,"seq":0,"t":"2025-01-02T21:03:04.123Z","type":"detection","v":1})" "\n"
              R"({"frame":2,"mono":0.063,"seq":1,"t":"2025-01-02T21:03:04.123Z","type":"detection","v":1})" "\n"
              R"({"mono":0.063,"seq":2,"t":"2025-01-02T21:03:04.123Z","type":"calibrationStarted","v":1})" "\n");
}

TEST_F(SessionLoggerTest, OrdinaryEventsAreWrittenOnceTheOldestIsASecondOld) {
    clock->set(101.0);
    log(detection(1));
    clock->set(101.5);
    log(detection(2));
    run(logger->flushIfDue());
    EXPECT_TRUE(sink->writes.empty());
    clock->set(101.999);
    run(logger->flushIfDue());
    EXPECT_TRUE(sink->writes.empty());
    clock->set(102.0);  // a tick one second after the first line
    run(logger->flushIfDue());
    ASSERT_EQ(sink->writes.size(), 1u);
    EXPECT_EQ(sink->syncs, 0) << "a timed flush does not synchronise";
    EXPECT_EQ(fileLines().size(), 2u);
    run(logger->flushIfDue());
    EXPECT_EQ(sink->writes.size(), 1u) << "nothing pending";

    // Without ticks, the next event a second after the oldest pending one writes them all.
    clock->set(110.0);
    log(detection(3));
    clock->set(110.9);
    log(detection(4));
    EXPECT_EQ(sink->writes.size(), 1u);
    clock->set(111.0);
    log(detection(5));
    EXPECT_EQ(sink->writes.size(), 2u);
    EXPECT_EQ(fileLines().size(), 5u);

    // An explicit flush writes now.
    log(detection(6));
    run(logger->flush(false));
    EXPECT_EQ(fileLines().size(), 6u);
    EXPECT_EQ(sink->syncs, 0);
}

TEST_F(SessionLoggerTest, APartialWriteIsContinuedNeverRepeated) {
    log(detection(1));
    log(detection(2));
    sink->acceptBytes = 50;  // stops inside the first line
    log(SessionEvent::sessionEnded("x"));
    EXPECT_EQ(file().size(), 50u);
    EXPECT_EQ(sink->syncs, 0) << "no sync after a failed write";
    sink->acceptBytes = 130;  // stops inside the second line
    run(logger->flush(true));
    sink->failing = true;
    run(logger->flush(true));
    sink->failing = false;
    log(detection(3));
    run(logger->flush(true));
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto record = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(record["seq"], i);
    }
    EXPECT_EQ(sink->writes[1], sink->writes[0].substr(50)) << "the retry starts where the write stopped";
}

// A log that cannot be written is news for the user: once when the writes start failing, once when
// they succeed again, with how long nothing reached the file and how many lines were lost.
TEST_F(SessionLoggerTest, FailingWritesAreReportedOnceAndTheirEndOnce) {
    std::vector<SessionLogStatus> reports;
    run(logger->observeStatus([&](SessionLogStatus status) { reports.push_back(std::move(status)); }));
    log(SessionEvent::sessionEnded("written"));
    EXPECT_TRUE(reports.empty());

    sink->failing = true;
    sink->failure = std::make_error_code(std::errc::no_space_on_device);
    clock->set(110.0);
    log(SessionEvent::sessionEnded("kept"));
    clock->set(115.0);
    log(detection(1));
    log(SessionEvent::sessionEnded("kept too"));
    EXPECT_EQ(reports, std::vector<SessionLogStatus>{SessionLogStatus::cannotWrite("the disk is full")});

    sink->failing = false;
    clock->set(122.5);
    log(SessionEvent::sessionEnded("again"));
    EXPECT_EQ(reports, (std::vector<SessionLogStatus>{SessionLogStatus::cannotWrite("the disk is full"),
                                                      SessionLogStatus::writingAgain(Duration::milliseconds(12500), 0)}));
    EXPECT_EQ(fileLines().size(), 5u) << "the kept lines follow";

    // A write that stops part-way failed too; its reason may be unknown.
    sink->acceptBytes = 10;
    log(SessionEvent::sessionEnded("cut"));
    EXPECT_EQ(reports.back(), SessionLogStatus::cannotWrite("the log file could not be written"));
}

// The session folder deleted while the session runs: the next write finds the file gone and starts
// a new one in a new folder of the same name, instead of writing into the deleted file.
TEST_F(SessionLoggerTest, ALogFileDeletedWithItsFolderIsStartedAgain) {
    std::vector<SessionLogStatus> reports;
    run(logger->observeStatus([&](SessionLogStatus status) { reports.push_back(std::move(status)); }));
    log(SessionEvent::sessionEnded("before"));
    fs::remove_all(base.path() / "Sessions");
    log(detection(1));
    log(SessionEvent::sessionEnded("after"));
    EXPECT_EQ(reports, std::vector<SessionLogStatus>{SessionLogStatus::restarted(SessionLogGone::folder)});
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 3u) << "the restart record, then the lines not yet written";
    EXPECT_EQ(nlohmann::json::parse(lines[0])["type"], "sessionLogRestarted");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["seq"], 1);
    EXPECT_EQ(nlohmann::json::parse(lines[2])["seq"], 2);

    // Only the file deleted: the same.
    fs::remove(logger->logFile());
    log(SessionEvent::sessionEnded("later"));
    EXPECT_EQ(reports.back(), SessionLogStatus::restarted(SessionLogGone::log));
    EXPECT_EQ(fileLines().size(), 2u);
}

// A file started again begins with its restart record: the keys of the session's start as last
// given, what was gone and a message, numbered and dated like every event. The lines still pending
// follow it; the rest of a line begun in the file that went is not carried over. Repeated
// deletions each give a file that begins with its own restart record.
TEST_F(SessionLoggerTest, ARestartedFileBeginsWithItsRestartRecord) {
    std::vector<SessionLogStatus> reports;
    run(logger->observeStatus([&](SessionLogStatus status) { reports.push_back(std::move(status)); }));
    GuidingConfiguration configuration;
    configuration.gain = 0.4;
    run(logger->setRestartHead(SessionEvent::sessionStarted("1.2", "sdk 9", "Linux 6.1", "app", configuration)));
    log(SessionEvent::sessionEnded("before"));
    log(detection(1));
    log(detection(2));
    const fs::path session = logger->sessionDirectory();

    auto checkHead = [&](const nlohmann::json& head, const char* gone, std::int64_t seq, double gain) {
        EXPECT_EQ(head["type"], "sessionLogRestarted");
        EXPECT_EQ(head["seq"], seq);
        EXPECT_EQ(head["v"], 1);
        EXPECT_EQ(head["gone"], gone);
        EXPECT_EQ(head["app_version"], "1.2");
        EXPECT_EQ(head["sdk_version"], "sdk 9");
        EXPECT_EQ(head["os_version"], "Linux 6.1");
        EXPECT_EQ(head["source"], "app");
        ASSERT_TRUE(head["config"].is_object());
        EXPECT_EQ(head["config"]["gain"], gain);
        EXPECT_TRUE(head["message"].is_string());
    };

    // The folder moved away.
    fs::rename(session, base.path() / "elsewhere");
    log(SessionEvent::sessionEnded("after"));
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 4u);
    checkHead(nlohmann::json::parse(lines[0]), "folder", 4, 0.4);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["seq"], 1) << "the pending lines follow";
    EXPECT_EQ(nlohmann::json::parse(lines[2])["seq"], 2);
    EXPECT_EQ(nlohmann::json::parse(lines[3])["seq"], 3);
    EXPECT_EQ(sink->syncs, 1) << "the new file is synchronised";
    EXPECT_EQ(reports, std::vector<SessionLogStatus>{SessionLogStatus::restarted(SessionLogGone::folder)});

    // Only the log renamed; a changed configuration is what the next head carries.
    configuration.gain = 0.3;
    run(logger->setRestartHead(SessionEvent::sessionStarted("1.2", "sdk 9", "Linux 6.1", "app", configuration)));
    log(detection(3));
    fs::rename(logger->logFile(), session / "renamed.jsonl");
    log(SessionEvent::sessionEnded("again"));
    lines = fileLines();
    ASSERT_EQ(lines.size(), 3u);
    const auto head = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(head["gone"], "log");
    EXPECT_EQ(head["config"]["gain"], 0.3);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["seq"], 5);
    EXPECT_EQ(reports.back(), SessionLogStatus::restarted(SessionLogGone::log));

    // A write that stopped part-way into a file that then went: its rest is no line of the new file.
    sink->acceptBytes = 10;
    log(SessionEvent::sessionEnded("cut"));
    fs::remove_all(session);
    log(SessionEvent::sessionEnded("whole"));
    lines = fileLines();
    ASSERT_EQ(lines.size(), 2u);
    checkHead(nlohmann::json::parse(lines[0]), "folder", 10, 0.3);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["seq"], 9);

    // Deleted again and again: each new file begins with its own restart record.
    for (int round = 0; round < 3; ++round) {
        fs::remove_all(session);
        log(detection(10 + round));
        run(logger->flush(false));
        lines = fileLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(nlohmann::json::parse(lines[0])["type"], "sessionLogRestarted");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("sessionLogRestarted") != std::string::npos; }),
                  1);
    }
}

TEST(PendingLines, ANewFileDropsTheRestOfABegunLineAndAnUnwrittenHead) {
    PendingLines pending;
    pending.append("aaaaaaaaa\n", false);
    pending.append("bbbbbbbbb\n", false);
    pending.beginWrite();
    pending.endWrite(4);  // the first line begun in the old file
    pending.startNewFile("head one\n");
    EXPECT_EQ(pending.contiguous(), "head one\nbbbbbbbbb\n");
    pending.startNewFile("head two\n");  // the first new file never received its head
    EXPECT_EQ(pending.contiguous(), "head two\nbbbbbbbbb\n");
    pending.beginWrite();
    pending.endWrite(3);
    pending.startNewFile("");
    EXPECT_EQ(pending.contiguous(), "bbbbbbbbb\n");
    EXPECT_EQ(pending.bytes(), 10u);
}

TEST_F(SessionLoggerTest, ClosingWritesSyncsAndStopsWriting) {
    log(detection(1));
    run(logger->close());
    EXPECT_EQ(fileLines().size(), 1u);
    EXPECT_EQ(sink->syncs, 1);
    EXPECT_EQ(sink->closes, 1);
    log(SessionEvent::sessionEnded("late"));
    log(detection(2));
    run(logger->flush(true));
    run(logger->close());
    EXPECT_EQ(logger->eventCount(), 3);
    EXPECT_EQ(fileLines().size(), 1u);
    EXPECT_EQ(sink->closes, 1);
}

class SmallBufferLoggerTest : public SessionLoggerTest {
protected:
    SmallBufferLoggerTest() { bufferLimit = 400; }
};

TEST_F(SmallBufferLoggerTest, TheBufferDropsOldOrdinaryLinesNeverCriticalOnes) {
    sink->failing = true;
    log(SessionEvent::sessionEnded("first"));  // critical, cannot be written
    for (int frame = 1; frame <= 20; ++frame) log(detection(frame));
    log(SessionEvent::sessionEnded("second"));
    for (int frame = 21; frame <= 22; ++frame) log(detection(frame));
    sink->failing = false;
    run(logger->flush(true));

    auto lines = fileLines();
    std::vector<std::int64_t> seqs;
    for (const auto& line : lines) seqs.push_back(nlohmann::json::parse(line)["seq"].get<std::int64_t>());
    // Both critical lines survive; of the detections only the newest that fit the bound remain.
    ASSERT_GE(seqs.size(), 3u);
    EXPECT_EQ(seqs.front(), 0);
    EXPECT_NE(std::find(seqs.begin(), seqs.end(), 21), seqs.end());
    EXPECT_EQ(seqs.back(), 23);
    EXPECT_LE(file().size(), 400u + 100u);
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    EXPECT_LT(seqs.size(), 24u);
}

TEST(PendingLines, ConsumeAndBound) {
    PendingLines pending(20);
    pending.append("aaaaaaaaa\n", false);  // 10
    pending.append("bbbbbbbbb\n", true);   // 10
    pending.consume(4);                     // "aaaa" written: the rest of that line is pinned
    EXPECT_EQ(pending.contiguous(), "aaaaa\nbbbbbbbbb\n");
    pending.append("ccccccccc\n", false);  // over the bound, but nothing may be dropped but c itself
    EXPECT_EQ(pending.contiguous(), "aaaaa\nbbbbbbbbb\n");
    EXPECT_EQ(pending.droppedLines(), 1);
    pending.consume(6);
    pending.append("ddd\n", false);
    EXPECT_EQ(pending.contiguous(), "bbbbbbbbb\nddd\n");
    pending.consume(100);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(pending.bytes(), 0u);
}

TEST_F(SessionLoggerTest, TheLogReadsBackAsItsEvents) {
    for (int frame = 0; frame < 5; ++frame) log(detection(frame));
    log(SessionEvent::sessionEnded("quit"));
    auto lines = SessionExporter::readJSONLines(logger->logFile());
    EXPECT_EQ(lines.records.size(), 6u);
    EXPECT_EQ(lines.skippedLines, 0);
}

TEST_F(SessionLoggerTest, ConcurrentCallsShareWritesWithoutRepeatingLines) {
    // Three callers at once: while the first write is on the file executor, the others add their
    // lines and wait for the next round.
    for (int frame = 0; frame < 3; ++frame)
        asio::co_spawn(io, logger->log(SessionEvent{"guidePulse", {{"id", frame}}, true}, day), asio::detached);
    asio::co_spawn(io, logger->flush(true), asio::detached);
    io.restart();
    io.run();
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(nlohmann::json::parse(lines[i])["seq"], i);
    EXPECT_LE(sink->writes.size(), 3u);
    EXPECT_GE(sink->syncs, 1);
}

SessionEvent numbered(int caller, int i) { return SessionEvent{"e", {{"caller", caller}, {"i", i}}, i % 10 == 0}; }

asio::awaitable<void> logMany(std::shared_ptr<SessionLogger> logger, int caller, int events) {
    for (int i = 0; i < events; ++i) co_await logger->log(numbered(caller, i), day);
}

// Real threads: callers on two threads, file work on a thread of its own. Every line arrives once,
// whole, in sequence order.
TEST(SessionLoggerThreads, ManyCallersOneOrderedFile) {
    TempFolder base;
    asio::io_context io;
    asio::thread_pool fileThread(1);
    auto clock = std::make_shared<SetClock>();
    SessionLogger::Options options;
    options.fileExecutor = fileThread.get_executor();
    auto logger = SessionLogger::create(io.get_executor(), StorageLocations(base.path()), clock, day, options);
    constexpr int callers = 4, events = 150;
    for (int c = 0; c < callers; ++c) {
        asio::co_spawn(io, logMany(logger, c, events), asio::detached);
    }
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    asio::co_spawn(io, logger->close(), asio::detached);
    io.restart();
    io.run();
    fileThread.join();

    auto lines = SessionExporter::readJSONLines(logger->logFile());
    ASSERT_EQ(lines.records.size(), std::size_t(callers * events));
    EXPECT_EQ(lines.skippedLines, 0);
    for (std::size_t i = 0; i < lines.records.size(); ++i) ASSERT_EQ(lines.records[i]["seq"], i);
    EXPECT_EQ(logger->eventCount(), callers * events);
}

// ---- The logger's file work held, failing or running on several threads.

namespace {

SessionEvent detectionEvent(int frame) { return SessionEvent{"detection", {{"frame", frame}}, false}; }

// A logger whose file work runs on a context the test holds: a write stays in flight until the
// test polls that context.
class HeldFileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<SetClock>();
        SessionLogger::Options options;
        options.bufferLimit = 400;
        options.fileExecutor = fileIo.get_executor();
        options.wrapSink = [this](std::shared_ptr<LogSink> file) {
            sink = std::make_shared<WatchingSink>(std::move(file));
            return sink;
        };
        logger = SessionLogger::create(io.get_executor(), StorageLocations(base.path()), clock, day, options);
    }
    // Starts an operation; the flag is set once it has ended.
    std::shared_ptr<bool> start(asio::awaitable<void> operation) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, std::move(operation), [done](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            *done = true;
        });
        pollUntilIdle(io);
        return done;
    }
    void settle() {
        while (pollUntilIdle(io) + pollUntilIdle(fileIo) > 0) {
        }
    }

    TempFolder base;
    asio::io_context io;
    asio::io_context fileIo;
    std::shared_ptr<SetClock> clock;
    std::shared_ptr<WatchingSink> sink;
    std::shared_ptr<SessionLogger> logger;
};

}  // namespace

TEST_F(HeldFileLoggerTest, LinesInFlightAreOutOfTheBoundsReach) {
    for (int frame = 1; frame <= 3; ++frame) start(logger->log(detectionEvent(frame), day));
    start(logger->log(SessionEvent::calibrationStarted(), day));  // its write is now held
    // Lines enough to pass the 400-byte bound while the write is held, then a critical one.
    for (int frame = 4; frame <= 9; ++frame) start(logger->log(detectionEvent(frame), day));
    auto critical = start(logger->log(SessionEvent::sessionEnded("held"), day));
    EXPECT_FALSE(*critical) << "waits for the write in flight";
    settle();
    EXPECT_TRUE(*critical);

    auto lines = SessionExporter::readJSONLines(logger->logFile());
    EXPECT_EQ(lines.skippedLines, 0) << readText(logger->logFile());
    std::vector<std::int64_t> seqs;
    for (const auto& record : lines.records) seqs.push_back(record["seq"].get<std::int64_t>());
    ASSERT_GE(seqs.size(), 5u);
    EXPECT_EQ((std::vector<std::int64_t>(seqs.begin(), seqs.begin() + 4)), (std::vector<std::int64_t>{0, 1, 2, 3}))
        << "the lines of the held write arrive whole";
    EXPECT_EQ(seqs.back(), 10) << "the critical event logged meanwhile reaches the file";
    EXPECT_EQ(lines.records.back()["type"], "sessionEnded");
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
}

TEST(PendingLines, AWriteInFlightKeepsItsLinesAndPutsTheRestBack) {
    PendingLines pending(25);
    pending.append("aaaaaaaaa\n", false);
    pending.append("bbbbbbbbb\n", false);
    EXPECT_EQ(pending.beginWrite(), "aaaaaaaaa\nbbbbbbbbb\n");
    pending.append("ccccccccc\n", false);  // over the bound: only the line outside the write may go
    pending.append("ddd\n", true);
    EXPECT_EQ(pending.droppedLines(), 1);
    pending.endWrite(14);  // the first line and part of the second reached the file
    EXPECT_EQ(pending.contiguous(), "bbbbb\nddd\n");
    EXPECT_EQ(pending.beginWrite(), "bbbbb\nddd\n");
    pending.endWrite(10);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(pending.bytes(), 0u);
}

namespace {

// Throws from the chosen step instead of answering.
class ThrowingSink final : public LogSink {
public:
    explicit ThrowingSink(std::shared_ptr<LogSink> inner) : inner_(std::move(inner)) {}
    std::size_t write(std::string_view bytes) override {
        if (throwOnWrite) {
            throwOnWrite = false;
            throw std::runtime_error("disk gone");
        }
        ++writes;
        return inner_->write(bytes);
    }
    bool sync() override {
        if (throwOnSync) {
            throwOnSync = false;
            throw std::bad_alloc();
        }
        return inner_->sync();
    }
    void close() override {
        inner_->close();
        throw std::runtime_error("cannot close");
    }
    bool throwOnWrite = false;
    bool throwOnSync = false;
    int writes = 0;

private:
    std::shared_ptr<LogSink> inner_;
};

}  // namespace

TEST(SessionLoggerFailures, AThrowingSinkNeitherReachesTheCallerNorStopsTheLogger) {
    TempFolder base;
    asio::io_context io;
    auto clock = std::make_shared<SetClock>();
    std::shared_ptr<ThrowingSink> sink;
    SessionLogger::Options options;
    options.wrapSink = [&sink](std::shared_ptr<LogSink> file) {
        sink = std::make_shared<ThrowingSink>(std::move(file));
        return sink;
    };
    auto logger = SessionLogger::create(io.get_executor(), StorageLocations(base.path()), clock, day, options);
    int ended = 0, escaped = 0;
    auto run = [&](asio::awaitable<void> operation) {
        asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) {
            ++ended;
            if (e) ++escaped;
        });
        pollUntilIdle(io);
    };

    sink->throwOnWrite = true;
    run(logger->log(SessionEvent::sessionEnded("first"), day));  // a write that throws: kept
    sink->throwOnSync = true;
    run(logger->log(SessionEvent::sessionEnded("second"), day));  // written, then the sync throws
    run(logger->log(SessionEvent::sessionEnded("third"), day));
    run(logger->close());  // the close throws too
    EXPECT_EQ(ended, 4) << "no operation hangs";
    EXPECT_EQ(escaped, 0) << "no operation throws to its caller";

    auto lines = SessionExporter::readJSONLines(logger->logFile());
    ASSERT_EQ(lines.records.size(), 3u) << "no line lost, none written twice";
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lines.records[i]["seq"], i);
}

namespace {

// Holds every write until released and notes a close that comes while a write runs.
class OverlapSink final : public LogSink {
public:
    std::size_t write(std::string_view bytes) override {
        std::unique_lock lock(mutex);
        ++writesStarted;
        inWrite = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released > 0; });
        --released;
        inWrite = false;
        return bytes.size();
    }
    bool sync() override { return true; }
    void close() override {
        std::lock_guard lock(mutex);
        if (inWrite) closedDuringWrite = true;
        ++closes;
        changed.notify_all();
    }
    // Lets one held write end.
    void releaseOne() {
        std::lock_guard lock(mutex);
        ++released;
        changed.notify_all();
    }
    bool waitForWrites(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return writesStarted >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> writesStarted = 0;
    int released = 0;
    int closes = 0;
    bool inWrite = false;
    bool closedDuringWrite = false;
};

}  // namespace

// Polls `io` until `done()` holds, yielding while the file threads work (bounded: false after 10 s).
// The io_context may have no work of its own meanwhile: the callers wait for the file threads.
bool pollUntil(asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (pollUntilIdle(io) == 0) std::this_thread::yield();
    }
    return true;
}

// Two file threads: a write round that starts after the one close waited for must still end
// before the file is closed.
TEST(SessionLoggerThreads, CloseWaitsForTheRunningWriter) {
    TempFolder base;
    asio::io_context io;
    asio::thread_pool fileThreads(2);
    auto clock = std::make_shared<SetClock>();
    auto sink = std::make_shared<OverlapSink>();
    SessionLogger::Options options;
    options.fileExecutor = fileThreads.get_executor();
    options.wrapSink = [sink](std::shared_ptr<LogSink>) { return sink; };
    auto logger = SessionLogger::create(io.get_executor(), StorageLocations(base.path()), clock, day, options);
    int ended = 0;
    auto start = [&](asio::awaitable<void> operation) {
        asio::co_spawn(io, std::move(operation), [&](std::exception_ptr) { ++ended; });
        pollUntilIdle(io);
    };

    start(logger->log(SessionEvent::sessionEnded("one"), day));  // round 1, held
    ASSERT_TRUE(sink->waitForWrites(1));
    start(logger->log(detectionEvent(1), day));  // buffered for round 2
    start(logger->close());  // its request is served by round 2
    sink->releaseOne();
    ASSERT_TRUE(pollUntil(io, [&] { return sink->writesStarted >= 2; }));
    start(logger->log(SessionEvent::sessionEnded("two"), day));  // round 3 follows round 2 at once
    sink->releaseOne();
    ASSERT_TRUE(pollUntil(io, [&] { return sink->writesStarted >= 3; }));
    pollUntilIdle(io);  // whatever close does now that round 2 has served it
    // A job behind everything close may have handed to the file threads: one thread is free, so
    // once it has run, any close handed over meanwhile has run too.
    std::promise<void> marker;
    asio::post(fileThreads, [&marker] { marker.set_value(); });
    ASSERT_EQ(marker.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    {
        std::lock_guard lock(sink->mutex);
        EXPECT_FALSE(sink->closedDuringWrite) << "the file was closed under a write";
    }
    sink->releaseOne();
    ASSERT_TRUE(pollUntil(io, [&] { return ended == 4; }));
    fileThreads.join();
    EXPECT_EQ(sink->writesStarted, 3);
    EXPECT_EQ(sink->closes, 1);
    EXPECT_FALSE(sink->closedDuringWrite);
}

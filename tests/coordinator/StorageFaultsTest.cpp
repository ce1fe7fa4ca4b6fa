// A session whose storage fails under it: a disk that fills up, a session folder deleted while the
// session runs. Guiding goes on, the user is told once per change, and no frame is written into a
// folder without its log.

#include <gtest/gtest.h>

#include <algorithm>

#include "CoordinatorRig.hpp"

namespace tessarune::testing {
namespace {

std::vector<std::string> messageTexts(const SessionSnapshot& snapshot) {
    std::vector<std::string> texts;
    for (const auto& m : snapshot.messages) texts.push_back(m.text);
    return texts;
}

std::size_t countOf(const std::vector<std::string>& texts, const std::string& start) {
    return static_cast<std::size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(start, 0) == 0; }));
}

const std::string cannotWrite = "The session log cannot be written (the disk is full).";
const std::string writtenAgain = "The session log is written again.";

TEST(CoordinatorStorageFaults, AFullDiskAtLaunchIsToldOnceAndItsEndOnce) {
    CoordinatorRig rig;
    *rig.failLogWrites = std::make_error_code(std::errc::no_space_on_device);
    rig.reachDetecting();
    rig.send(UserIntent::setFrameRecording(false));  // critical events that cannot be written either
    rig.live(5.0);
    std::vector<std::string> texts = messageTexts(rig.snapshotNow());
    EXPECT_EQ(countOf(texts, cannotWrite), 1u);
    EXPECT_EQ(countOf(texts, writtenAgain), 0u);
    EXPECT_EQ(std::filesystem::file_size(rig.logger->logFile()), 0u);

    rig.failLogWrites->reset();  // space was freed
    rig.live(2.0);
    texts = messageTexts(rig.snapshotNow());
    EXPECT_EQ(countOf(texts, cannotWrite), 1u);
    EXPECT_EQ(countOf(texts, writtenAgain), 1u);
    EXPECT_EQ(rig.state(), AppState::detecting());
    rig.shutdown();

    // Nothing of the session was lost, and the log says how long it could not be written.
    const auto lines = rig.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["type"], "sessionStarted");
    EXPECT_EQ(lines.back()["type"], "sessionEnded");
    const auto gap = std::find_if(lines.begin(), lines.end(), [](const nlohmann::json& l) {
        return l["type"] == "warning" && l["code"] == "sessionLogGap";
    });
    ASSERT_NE(gap, lines.end());
    EXPECT_EQ((*gap)["message"].get<std::string>().rfind("The session log could not be written for ", 0), 0u);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["seq"], i) << "every event, in order";
}

TEST(CoordinatorStorageFaults, ADeletedSessionFolderGetsANewLogAndNoFramesWithoutOne) {
    CoordinatorRig rig;
    rig.reachDetecting();
    rig.send(UserIntent::setFrameRecording(true));
    rig.frame();
    const std::filesystem::path session = rig.logger->sessionDirectory();
    ASSERT_TRUE(std::filesystem::exists(session / "frames"));

    std::filesystem::remove_all(rig.folder.path());  // the whole data folder
    rig.frame();
    rig.live(2.0);
    const SessionSnapshot after = rig.snapshotNow();
    const std::vector<std::string> texts = messageTexts(after);
    EXPECT_EQ(countOf(texts, "Frame recording stopped: the session folder was moved or deleted. Guiding continues."),
              1u);
    EXPECT_EQ(countOf(texts, "The session folder was moved or deleted while the session ran."), 1u);
    EXPECT_FALSE(after.isRecordingFrames);
    EXPECT_EQ(after.state, AppState::detecting());

    // The folder is back with a log of its own that records the gap, and without frames.
    ASSERT_TRUE(std::filesystem::exists(rig.logger->logFile()));
    EXPECT_FALSE(std::filesystem::exists(session / "frames"));
    const std::vector<std::string> types = rig.logTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "sessionLogRestarted");

    // Recording again: the frames go beside the new log.
    rig.send(UserIntent::setFrameRecording(true));
    rig.frame();
    EXPECT_TRUE(std::filesystem::exists(session / "frames" / FrameRecorder::fileName(rig.nextSequence - 1)));
    rig.shutdown();
    const auto lines = rig.logLines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const nlohmann::json& l) { return l["type"] == "sessionLogRestarted"; }),
              lines.end());
    EXPECT_EQ(lines.back()["type"], "sessionEnded");
}

// Every file the log starts again in begins with its restart record, which carries what the first
// record of a log carries (versions, source, the configuration in force) and says what was gone;
// the events still pending follow it. The user is told what was gone: the folder, or only the log.
TEST(CoordinatorStorageFaults, ARestartedLogBeginsWithItsRestartRecord) {
    CoordinatorRig rig;
    rig.reachDetecting();
    GuidingConfiguration changed = rig.snapshotNow().configuration;
    changed.gain = 0.4;
    rig.send(UserIntent::updateConfiguration(changed));
    const std::filesystem::path session = rig.logger->sessionDirectory();

    struct Round {
        bool folder;  // the whole session folder gone, or only its log
        const char* gone;
        const char* message;
    };
    const Round rounds[] = {
        {true, "folder", "The session folder was moved or deleted while the session ran."},
        {false, "log", "The session log was deleted or renamed while the session ran."},
        {true, "folder", "The session folder was moved or deleted while the session ran."},
        {false, "log", "The session log was deleted or renamed while the session ran."},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.gone);
        rig.frame();  // a detection that waits in the buffer
        const std::size_t toldBefore = countOf(messageTexts(rig.snapshotNow()), round.message);
        if (round.folder) {
            std::filesystem::rename(session, rig.folder.path() / "moved away");
            std::filesystem::remove_all(rig.folder.path() / "moved away");
        } else {
            std::filesystem::rename(rig.logger->logFile(), session / "renamed.jsonl");
        }
        rig.frame();
        rig.live(2.0);

        const auto lines = rig.logLines();
        ASSERT_GE(lines.size(), 2u);
        const nlohmann::json& head = lines.front();
        EXPECT_EQ(head["type"], "sessionLogRestarted");
        EXPECT_EQ(head["gone"], round.gone);
        EXPECT_EQ(head["app_version"], "1.2.3");
        EXPECT_EQ(head["sdk_version"], "sdk 9");
        EXPECT_EQ(head["os_version"], "Test OS");
        EXPECT_EQ(head["source"], "app");
        ASSERT_TRUE(head["config"].is_object());
        EXPECT_EQ(head["config"]["gain"], 0.4) << "the configuration in force";
        EXPECT_EQ(lines[1]["type"], "detection") << "the pending events follow";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const nlohmann::json& l) { return l["type"] == "sessionLogRestarted"; }),
                  1);
        EXPECT_EQ(countOf(messageTexts(rig.snapshotNow()), round.message), toldBefore + 1);
        if (!round.folder) std::filesystem::remove(session / "renamed.jsonl");
    }
    rig.shutdown();
    const auto lines = rig.logLines();
    EXPECT_EQ(lines.front()["type"], "sessionLogRestarted");
    EXPECT_EQ(lines.back()["type"], "sessionEnded");
}

}  // namespace
}  // namespace tessarune::testing

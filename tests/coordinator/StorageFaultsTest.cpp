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
    EXPECT_EQ(countOf(texts, "Frame recording stopped: the session folder was deleted. Guiding continues."), 1u);
    EXPECT_EQ(countOf(texts, "The session folder was deleted while the session ran."), 1u);
    EXPECT_FALSE(after.isRecordingFrames);
    EXPECT_EQ(after.state, AppState::detecting());

    // The folder is back with a log of its own that records the gap, and without frames.
    ASSERT_TRUE(std::filesystem::exists(rig.logger->logFile()));
    EXPECT_FALSE(std::filesystem::exists(session / "frames"));
    const std::vector<std::string> types = rig.logTypes();
    EXPECT_NE(std::find(types.begin(), types.end(), "warning"), types.end());

    // Recording again: the frames go beside the new log.
    rig.send(UserIntent::setFrameRecording(true));
    rig.frame();
    EXPECT_TRUE(std::filesystem::exists(session / "frames" / FrameRecorder::fileName(rig.nextSequence - 1)));
    rig.shutdown();
    const auto lines = rig.logLines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const nlohmann::json& l) { return l.value("code", "") == "sessionLogRestarted"; }),
              lines.end());
    EXPECT_EQ(lines.back()["type"], "sessionEnded");
}

}  // namespace
}  // namespace tessarune::testing

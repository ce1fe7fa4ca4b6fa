#include "session_log/ExportFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "session_log/SessionExporter.hpp"
#include "tests/session_log/TempFolder.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

// Every entry below `folder` (links not followed) with the text of each file: "a.txt=text",
// "sub/", "link->target"; "(missing)" when there is no such folder.
std::vector<std::string> folderContents(const fs::path& folder) {
    if (!fs::is_directory(folder)) return {"(missing)"};
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) entries.push_back(name + "->" + fs::read_symlink(entry.path()).string());
        else if (entry.is_directory()) entries.push_back(name + "/");
        else entries.push_back(name + "=" + readText(entry.path()));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The recorded frames an export copies.
struct ExportFolderTest : ::testing::Test {
    ExportFolderTest() {
        writeText(frames / "000017.fits", "seventeen");
        writeText(frames / "000018.fits", "eighteen");
    }

    TempFolder base;
    const fs::path frames = base / "frames";
};

}  // namespace

// The frames go into a hidden, marked folder that takes the name "frames" in place of an earlier
// export's, holding the frames alone; a cancel while copying leaves nothing behind, and a folder
// that someone put a file of their own into keeps that file.
TEST_F(ExportFolderTest, PublishesTheFramesAloneAndACancelLeavesNothing) {
    const fs::path destination = base / "out";
    writeText(destination / "frames" / "000099.fits", "an earlier export's frame");
    {
        ExportFolder folder(destination);
        EXPECT_EQ(folder.path().parent_path(), destination);
        EXPECT_EQ(folderContents(folder.path()),
                  (std::vector<std::string>{
                      ".tessarune-export=Temporary folder of a Tessarune export; removed by the next export to this "
                      "folder.\n"}));
        folder.copyFrame(frames / "000017.fits", {});
        folder.copyFrame(frames / "000018.fits", {});
        EXPECT_EQ(folder.publish(), destination / "frames");
    }
    EXPECT_EQ(folderContents(destination),
              (std::vector<std::string>{"frames/", "frames/000017.fits=seventeen", "frames/000018.fits=eighteen"}));

    const fs::path other = base / "other";
    fs::create_directories(other);
    {
        ExportFolder folder(other);
        folder.copyFrame(frames / "000017.fits", {});
        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(folder.copyFrame(frames / "000018.fits", stop.get_token()), ExportCancelled);
    }
    EXPECT_EQ(folderContents(other), std::vector<std::string>{});

    fs::path kept;
    {
        ExportFolder folder(other);
        folder.copyFrame(frames / "000017.fits", {});
        kept = folder.path();
        writeText(kept / "notes.txt", "not the export's");
    }
    const std::string keptName = kept.filename().string();
    EXPECT_EQ(folderContents(other),
              (std::vector<std::string>{keptName + "/", keptName + "/notes.txt=not the export's"}));
}

// While the frames are copied, the hidden folder is renamed away and its name given to a link to a
// user's folder, or to a user's folder itself. The export goes on in its own folder wherever it
// went, and what now has the name is never written into, emptied, removed or published.
TEST_F(ExportFolderTest, WhatTakesTheFolderNameMeanwhileIsLeftAlone) {
    enum class Replacement { linkToUserFolder, userFolder };
    enum class Step { copyAnotherFrame, discard, publish };
    for (const Replacement replacement : {Replacement::linkToUserFolder, Replacement::userFolder}) {
        for (const Step step : {Step::copyAnotherFrame, Step::discard, Step::publish}) {
            SCOPED_TRACE(testing::Message() << "replacement " << static_cast<int>(replacement) << ", step "
                                            << static_cast<int>(step));
            TempFolder scratch;
            const fs::path out = scratch / "out";
            const fs::path user = scratch / "photos";
            writeText(user / "notes.txt", "the user's notes");
            writeText(user / "000001.fits", "the user's own frame");
            const std::vector<std::string> userFiles{"000001.fits=the user's own frame", "notes.txt=the user's notes"};
            writeText(out / "frames" / "000099.fits", "an earlier export's frame");

            std::optional<ExportFolder> folder(std::in_place, out);
            const fs::path hidden = folder->path();
            folder->copyFrame(frames / "000017.fits", {});
            fs::rename(hidden, scratch / "moved away");
            fs::path userNow = user;
            if (replacement == Replacement::linkToUserFolder) {
                fs::create_directory_symlink(user, hidden);
            } else {
                fs::rename(user, hidden);
                userNow = hidden;
            }

            std::string failure = "none";
            try {
                switch (step) {
                    case Step::copyAnotherFrame: folder->copyFrame(frames / "000018.fits", {}); break;
                    case Step::discard: folder.reset(); break;
                    case Step::publish: folder->publish(); break;
                }
            } catch (const ExportError& e) {
                failure = e.userText();
            } catch (const std::exception& e) {
                failure = std::string("not an ExportError: ") + e.what();
            }
            EXPECT_EQ(folderContents(userNow), userFiles) << "right after the step";
            folder.reset();

            EXPECT_EQ(failure, step == Step::publish
                                   ? "the export's temporary folder was moved or replaced while the frames were copied"
                                   : "none");
            EXPECT_EQ(folderContents(userNow), userFiles) << "once the export has gone";
            if (replacement == Replacement::linkToUserFolder) {
                EXPECT_TRUE(fs::is_symlink(hidden));
            } else {
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(hidden)));
            }
            EXPECT_FALSE(fs::is_symlink(out / "frames"));
            EXPECT_EQ(folderContents(out / "frames"), std::vector<std::string>{"000099.fits=an earlier export's frame"})
                << "an earlier export's frames stay when nothing is published";
        }
    }
}

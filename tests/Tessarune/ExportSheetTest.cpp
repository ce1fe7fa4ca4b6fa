/*
 * Tests ExportSheet with an AppModelFixture whose worker executor is a test-owned
 * asio::io_context. Session listings and exports therefore stay pending until finishExport runs
 * that context. SetUp seeds one finished session, with a two-event log and one frame file, beside
 * the running session. A scripted FolderChooser answers every prompt with a temporary destination,
 * or with nothing. The tests read the session table, the buttons and the result label by object
 * name, and check the columns, the exported folder contents and how the sheet resets when shown
 * again.
 */
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "Tessarune/ExportSheet.hpp"
#include "tests/Tessarune/AppModelFixture.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

// Answers with a set folder (none: the user cancels) and remembers the prompts.
class ScriptedChooser final : public FolderChooser {
public:
    std::optional<fs::path> answer;
    QStringList prompts;
    // Calls back before chooseFolder returns, so the export is started within the button click
    // itself.
    void chooseFolder(QWidget*, const QString& prompt, Chosen chosen) override {
        prompts << prompt;
        chosen(answer);
    }
};

// Folder name of the seeded session; rows are matched to it through the UserRole data of their
// first cell.
const std::string recordedID = "2025-01-02T21-03-04Z_3fa9c1";

class ExportSheetTest : public ::testing::Test, public AppModelFixture {
protected:
    void SetUp() override {
        // Exports wait on this context until the test runs it.
        workerExecutor = exportWorker.get_executor();
        // The callback is handed the base folder and writes one session under Sessions, with a
        // start and an end event and one frame file.
        launch([](const fs::path& base) {
            fs::path dir = base / "Sessions" / recordedID;
            writeText(dir / "session.jsonl",
                      R"({"seq":0,"t":"2025-01-02T21:03:04.000Z","type":"sessionStarted","v":1})" "\n"
                      R"({"reason":"quit","seq":1,"t":"2025-01-02T22:04:09.000Z","type":"sessionEnded","v":1})" "\n");
            writeText(dir / "frames" / "000001.fits", "frame");
        });
        auto made = std::make_unique<ScriptedChooser>();
        // The raw pointer is taken before ownership moves into the sheet, which keeps the chooser
        // alive for the rest of the test.
        chooser = made.get();
        chooser->answer = destination.path();
        sheet = std::make_unique<ExportSheet>(*model, std::move(made));
        sheet->show();
        finishExport();  // the sessions are listed on the held workers too
    }

    QTableWidget* table() const { return sheet->findChild<QTableWidget*>("sessionTable"); }
    QPushButton* button(const char* name) const { return sheet->findChild<QPushButton*>(name); }
    QLabel* result() const { return sheet->findChild<QLabel*>("exportResult"); }
    // Returns -1 when no row carries the id, which select turns into a test failure.
    int rowOf(const std::string& id) const {
        for (int r = 0; r < table()->rowCount(); ++r)
            if (table()->item(r, 0)->data(Qt::UserRole).toString().toStdString() == id) return r;
        return -1;
    }
    QStringList row(int r) const {
        QStringList out;
        for (int c = 0; c < table()->columnCount(); ++c) out << table()->item(r, c)->text();
        return out;
    }
    void select(const std::string& id) {
        const int r = rowOf(id);
        ASSERT_GE(r, 0);
        // Clicks the centre of the row's first cell, so the selection goes through the view as a
        // user click would.
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, table()->visualItemRect(table()->item(r, 0)).center());
    }
    // Runs the held export (or listing) to its end and delivers its status line.
    void finishExport() {
        // run() returns once the context has no work left, and restart() is needed before it can
        // run again for the next held job.
        exportWorker.run();
        exportWorker.restart();
        settle();
    }

    // Declared before sheet, so the sheet is destroyed first while the context its work was posted
    // to still exists.
    asio::io_context exportWorker;
    TempFolder destination;
    ScriptedChooser* chooser = nullptr;
    std::unique_ptr<ExportSheet> sheet;
};

}  // namespace

TEST_F(ExportSheetTest, ListsTheSessionsInSixColumns) {
    QStringList headers;
    for (int c = 0; c < table()->columnCount(); ++c) headers << table()->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{"Session", "Start", "Duration", "Events", "Frames", "Ended"}));
    ASSERT_EQ(table()->rowCount(), 2);

    const std::string current = model->currentSessionDirectory()->filename().string();
    const QStringList running = row(rowOf(current));
    // The running session is marked "(current)". With nothing logged yet, its start and duration
    // are dashes, and it counts as ending abruptly.
    EXPECT_EQ(running[0].toStdString(), current + " (current)");
    EXPECT_EQ(running[1], "\u2014");  // nothing logged yet
    EXPECT_EQ(running[2], "\u2014");
    EXPECT_EQ(running[3], "0");
    EXPECT_EQ(running[5], "abruptly / running");

    const QStringList recorded = row(rowOf(recordedID));
    EXPECT_EQ(recorded[0].toStdString(), recordedID);
    EXPECT_NE(recorded[1], "\u2014");
    // The span between the two seeded events, shown as hours, minutes and seconds.
    EXPECT_EQ(recorded[2], "1:01:05");
    // Events counts both log lines and Frames counts the single frame file.
    EXPECT_EQ(recorded[3], "2");
    EXPECT_EQ(recorded[4], "1");
    EXPECT_EQ(recorded[5], "normally");

    // A damaged log whose number of events is not known: the count is not shown.
    const SessionInfo damaged{recordedID, "/data", Date{0.0}, std::nullopt, std::nullopt, 3, false};
    const QStringList damagedRow = ExportSheet::rowTexts(damaged, false, QLocale::c());
    ASSERT_EQ(damagedRow.size(), 6);
    EXPECT_EQ(damagedRow[2], "\u2014");
    EXPECT_EQ(damagedRow[3], "\u2014");
    EXPECT_EQ(damagedRow[4], "3");
    EXPECT_EQ(damagedRow[5], "abruptly / running");

    // An end before the start gives a dash rather than a negative span.
    EXPECT_EQ(ExportSheet::durationText(Date{100.0}, Date{90.0}), "\u2014");
    // Hours go past 24 and fractional seconds are dropped: 36 hours and 59.9 seconds shows as
    // 36:00:59.
    EXPECT_EQ(ExportSheet::durationText(Date{0.0}, Date{36.0 * 3600 + 59.9}), "36:00:59");
    // A missing start also gives a dash.
    EXPECT_EQ(ExportSheet::durationText(std::nullopt, Date{1.0}), "\u2014");
}

TEST_F(ExportSheetTest, ExportsTheSelectedSessionIntoItsOwnFolder) {
    EXPECT_FALSE(button("exportButton")->isEnabled());
    EXPECT_TRUE(result()->isHidden());
    select(recordedID);
    ASSERT_EQ(sheet->selection(), recordedID);
    EXPECT_TRUE(button("exportButton")->isEnabled());

    QTest::mouseClick(button("exportButton"), Qt::LeftButton);
    // The chooser answers at once, so by the time the click returns the export is held on the
    // worker and both buttons are disabled.
    EXPECT_EQ(chooser->prompts, (QStringList{"Export Here"}));
    EXPECT_TRUE(sheet->isExporting());
    EXPECT_FALSE(button("exportButton")->isEnabled());
    EXPECT_FALSE(button("refreshButton")->isEnabled());

    // The main thread keeps serving while the export is held: a stop reaches the session first.
    model->stopGuiding();
    ASSERT_EQ(backend->intents(), (std::vector<UserIntent>{UserIntent::stopGuiding()}));
    const fs::path folder = destination.path() / ("Tessarune-" + recordedID);
    // Nothing is written until the worker runs.
    EXPECT_FALSE(fs::exists(folder));

    finishExport();
    EXPECT_FALSE(sheet->isExporting());
    EXPECT_EQ(result()->text().toStdString(), "Exported 4 item(s) to Tessarune-" + recordedID + ".");
    EXPECT_FALSE(result()->isHidden());
    EXPECT_TRUE(fs::exists(folder / "session.jsonl"));
    // Frames are left out unless includeFrames is checked.
    EXPECT_FALSE(fs::exists(folder / "frames"));
    EXPECT_TRUE(button("exportButton")->isEnabled());

    // With the frames, into the same folder again.
    sheet->findChild<QCheckBox*>("includeFrames")->click();
    QTest::mouseClick(button("exportButton"), Qt::LeftButton);
    finishExport();
    EXPECT_EQ(result()->text().toStdString(), "Exported 5 item(s) to Tessarune-" + recordedID + ".");
    EXPECT_TRUE(fs::exists(folder / "frames" / "000001.fits"));
}

TEST_F(ExportSheetTest, ACancelledChooserOrAVanishedSessionWritesNothing) {
    select(recordedID);
    // The reset answer makes the chooser report a cancel, so no export is held and the destination
    // stays empty.
    chooser->answer.reset();
    QTest::mouseClick(button("exportButton"), Qt::LeftButton);
    EXPECT_FALSE(sheet->isExporting());
    finishExport();
    EXPECT_TRUE(fs::is_empty(destination.path()));
    EXPECT_TRUE(result()->isHidden());

    // After a refresh the selected session is gone: "Export…" does nothing.
    fs::remove_all(model->locations().baseDirectory / "Sessions" / recordedID);
    chooser->answer = destination.path();
    QTest::mouseClick(button("refreshButton"), Qt::LeftButton);
    EXPECT_EQ(table()->rowCount(), 2) << "the known list stays until the fresh one arrives";
    finishExport();
    EXPECT_EQ(table()->rowCount(), 1);
    // The vanished session can no longer be exported, so the click does not even prompt and
    // prompts stays at one.
    QTest::mouseClick(button("exportButton"), Qt::LeftButton);
    EXPECT_EQ(chooser->prompts.size(), 1);
    EXPECT_FALSE(sheet->isExporting());
}

TEST_F(ExportSheetTest, ClosingTheSheetDoesNotCancelTheExport) {
    select(recordedID);
    QTest::mouseClick(button("exportButton"), Qt::LeftButton);
    // Close hides the sheet, but the held export stays queued on the worker and still completes.
    QTest::mouseClick(button("closeButton"), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    finishExport();
    EXPECT_TRUE(fs::exists(destination.path() / ("Tessarune-" + recordedID) / "session.jsonl"));

    // Shown again, the sheet starts afresh.
    sheet->show();
    settle();
    // No selection remains, which is also why the export button is disabled.
    EXPECT_FALSE(sheet->selection());
    EXPECT_TRUE(result()->isHidden());
    EXPECT_FALSE(sheet->findChild<QCheckBox*>("includeFrames")->isChecked());
    EXPECT_FALSE(button("exportButton")->isEnabled());
}

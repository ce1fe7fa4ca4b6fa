/*
 * Tests the Simulation menu built on the fixture's model. Its scenario submenu lists the built-in
 * scenarios with the current one checked, and a pick is forwarded to the model and backend. Its
 * replay submenu lists recorded sessions under the Sessions directory each time it opens, reading
 * them off the main thread. A replay pick is passed to the backend, which then re-requests the
 * camera list.
 */
#include <QAction>
#include <gtest/gtest.h>

#include "Tessarune/SimulationMenu.hpp"
#include "tests/Tessarune/AppModelFixture.hpp"

using namespace tessarune;
namespace fs = std::filesystem;

namespace {

class SimulationMenuTest : public ::testing::Test, public AppModelFixture {
protected:
    void SetUp() override {
        launch();
        // The menu is built on *model, so launch() must run first.
        menu = std::make_unique<SimulationMenu>(*model);
    }

    // A recorded session with `frames` frame files.
    void record(const std::string& id, int frames) {
        // A session directory holds session.jsonl and a frames folder. Only sessions with at least
        // one frame file are offered.
        fs::path dir = model->locations().baseDirectory / "Sessions" / id;
        writeText(dir / "session.jsonl", R"({"seq":0,"t":"2025-01-02T21:03:04.123Z","type":"sessionStarted","v":1})" "\n");
        for (int i = 1; i <= frames; ++i) {
            char name[32];
            // Frame files are named with six zero-padded digits: frame 1 becomes 000001.fits.
            std::snprintf(name, sizeof name, "%06d.fits", i);
            writeText(dir / "frames" / name, "frame");
        }
    }
    QStringList shownTitles() const {
        QStringList out;
        for (QAction* a : menu->replayMenu()->actions()) out << a->text();
        return out;
    }
    // Opens the submenu and lets the fresh listing arrive.
    QStringList replayTitles() {
        // Emitting aboutToShow directly stands for the user opening the submenu. settle() then
        // lets the background listing arrive.
        emit menu->replayMenu()->aboutToShow();
        settle();
        return shownTitles();
    }
    QAction* replayAction(const QString& title) {
        for (QAction* a : menu->replayMenu()->actions())
            if (a->text() == title) return a;
        return nullptr;
    }

    std::unique_ptr<SimulationMenu> menu;
};

}  // namespace

TEST_F(SimulationMenuTest, ListsTheScenariosWithTheCurrentOneChecked) {
    EXPECT_EQ(menu->title(), "Simulation");
    EXPECT_EQ(menu->scenarioMenu()->title(), "Scenario");
    const QList<QAction*> rows = menu->scenarioMenu()->actions();
    // One action per built-in scenario, in builtIn() order, with only "Constant drift" checked at
    // start.
    ASSERT_EQ(rows.size(), 20);
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]->text().toStdString(), SimulationScenario::builtIn()[static_cast<std::size_t>(i)].name);
        EXPECT_EQ(rows[i]->isChecked(), rows[i]->text() == "Constant drift");
    }
    EXPECT_EQ(menu->summaryAction()->text().toStdString(), SimulationScenario::constantDrift().summary);
}

TEST_F(SimulationMenuTest, AScenarioPickChangesTheScenarioButNotTheCameraList) {
    const std::size_t cameraRequests = backend->cameraRequests.size();
    const SimulationScenario& other = SimulationScenario::builtIn()[3];
    menu->scenarioMenu()->actions()[3]->trigger();
    settle();
    EXPECT_EQ(model->scenario(), other);
    ASSERT_FALSE(backend->scenarios.empty());
    EXPECT_EQ(backend->scenarios.back(), other);
    EXPECT_TRUE(menu->scenarioMenu()->actions()[3]->isChecked());
    int checked = 0;
    for (QAction* a : menu->scenarioMenu()->actions()) checked += a->isChecked();
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(menu->summaryAction()->text().toStdString(), other.summary);
    // Changing the scenario sends no new camera request, unlike a replay pick.
    EXPECT_EQ(backend->cameraRequests.size(), cameraRequests);
}

TEST_F(SimulationMenuTest, ReplaySessionsAreReadEachTimeTheSubmenuOpens) {
    EXPECT_EQ(menu->replayMenu()->title(), "Replay Recorded Session");
    EXPECT_EQ(replayTitles(), (QStringList{"No sessions with recorded frames"}));
    EXPECT_FALSE(menu->replayMenu()->actions().front()->isEnabled());

    record("2025-01-02T21-03-04Z_3fa9c1", 2);
    record("2025-01-03T21-03-04Z_aaaaaa", 0);  // never offered
    record("2025-01-04T21-03-04Z_bbbbbb", 1);
    // The submenu opens at once with what is known; the sessions are read off the main thread.
    emit menu->replayMenu()->aboutToShow();
    EXPECT_EQ(shownTitles(), (QStringList{"No sessions with recorded frames"}));
    settle();
    // Newest session first. The session with zero frames is left out, and each title carries its
    // frame count.
    EXPECT_EQ(shownTitles(), (QStringList{"2025-01-04T21-03-04Z_bbbbbb (1 frames)", "2025-01-02T21-03-04Z_3fa9c1 (2 frames)"}));
    EXPECT_EQ(replayTitles(), (QStringList{"2025-01-04T21-03-04Z_bbbbbb (1 frames)", "2025-01-02T21-03-04Z_3fa9c1 (2 frames)"}));

    // A pick replaces the replay camera and lists the cameras again, also for the same session.
    const std::size_t cameraRequests = backend->cameraRequests.size();
    // The same session is picked twice. Each pick is still sent, giving two replay choices and two
    // more camera requests.
    for (int i = 0; i < 2; ++i) {
        QAction* pick = replayAction("2025-01-02T21-03-04Z_3fa9c1 (2 frames)");
        ASSERT_NE(pick, nullptr);
        pick->trigger();
        settle();
    }
    ASSERT_EQ(backend->replayChoices.size(), 2u);
    EXPECT_EQ(backend->replayChoices.back(), model->locations().baseDirectory / "Sessions" / "2025-01-02T21-03-04Z_3fa9c1");
    EXPECT_EQ(model->replaySession()->id, "2025-01-02T21-03-04Z_3fa9c1");
    EXPECT_EQ(backend->cameraRequests.size(), cameraRequests + 2);
}

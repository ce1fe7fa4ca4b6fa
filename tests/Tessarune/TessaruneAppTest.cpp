/*
 * Tests the application object with its timing and process exit injected through Options. runAfter
 * only records delayed work, cutOff counts forced ends, and makeUpdateController builds a counting
 * controller that exposes its context. The tests check the window and menus, the shortcuts (above
 * all Stop Guiding), the About dialog and project page address, update notices, the busy state and
 * the quit sequence. A separate test checks that termination signals reach the event loop. The
 * last two tests run a child process to check the real two-second cut-off and a prompt orderly
 * end.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessarune/AppNotifications.hpp"
#include "Tessarune/ExportSheet.hpp"
#include "Tessarune/MainWindow.hpp"
#include "Tessarune/QuitSignals.hpp"
#include "Tessarune/SettingsView.hpp"
#include "Tessarune/TessaruneApp.hpp"
#include "Tessarune/Updater.hpp"
#include "tests/Tessarune/AppModelFixture.hpp"

namespace tessarune {
namespace {

using namespace std::chrono_literals;

// An update controller that only counts what it is asked and keeps its context.
class CountingController : public UpdaterController {
public:
    // The context is held by value so tests can call its tell and orderlyQuit. userChecks_ refers
    // to the fixture's counter, which outlives the controller.
    CountingController(Context context, int& userChecks) : context(std::move(context)), userChecks_(userChecks) {}
    void start() override {}
    void checkForUpdates() override { ++userChecks_; }
    Context context;

private:
    int& userChecks_;
};

// The application on a recording backend, with the quit's timer and the process's end in the
// test's hands.
class TessaruneAppTest : public ::testing::Test, public AppModelFixture {
protected:
    void SetUp() override {
        TessaruneApp::Options options;
        // Delayed work is recorded with its delay and never scheduled. Tests run it by hand to
        // stand for the timer firing.
        options.runAfter = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            timers.push_back({delay, std::move(work)});
        };
        options.cutOff = [this] { ++cutOffs; };
        options.makeUpdateController = [this](UpdaterController::Context context) {
            auto made = std::make_unique<CountingController>(std::move(context), userChecks);
            // Only a raw pointer is kept. The returned unique_ptr passes ownership to the
            // application.
            controller = made.get();
            return made;
        };
        app = std::make_unique<TessaruneApp>(environment(), std::move(options));
        // Created after the app exists, so it counts only finished signals from this instance.
        finished = std::make_unique<QSignalSpy>(app.get(), &TessaruneApp::finished);
        settle();
    }

    void TearDown() override {
        // The spy is dropped before the app it watches. settle() then lets deferred deletions run
        // between tests.
        finished.reset();
        app.reset();
        settle();
    }

    QAction* action(const char* name) const { return app->window()->findChild<QAction*>(QString::fromLatin1(name)); }

    void showActive(QWidget* window) {
        window->show();
        window->raise();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }

    // The intents sent with their priorities, from `from` on.
    std::vector<std::pair<UserIntent, IntentPriority>> sentSince(std::size_t from) const {
        std::vector<std::pair<UserIntent, IntentPriority>> out;
        for (std::size_t i = from; i < backend->sent.size(); ++i)
            out.emplace_back(backend->sent[i].intent, backend->sent[i].priority);
        return out;
    }

    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> work;
    };
    std::vector<Timer> timers;
    int cutOffs = 0;
    int userChecks = 0;
    CountingController* controller = nullptr;
    std::unique_ptr<TessaruneApp> app;
    std::unique_ptr<QSignalSpy> finished;
};

// --- the window and its menus -----------------------------------------------------------------

TEST_F(TessaruneAppTest, MainWindowHasTitleMinimumSizeAndTheContent) {
    QMainWindow* window = app->window();
    EXPECT_EQ(window->windowTitle(), "Tessarune");
    EXPECT_EQ(window->objectName(), "main");
    EXPECT_GE(window->minimumWidth(), 1100);
    EXPECT_GE(window->minimumHeight(), 720);
    EXPECT_EQ(window->centralWidget(), app->content());
    ASSERT_NE(app->settingsWindow(), nullptr);
    EXPECT_FALSE(app->settingsWindow()->isVisible());
    EXPECT_EQ(backend->startCount, 1);
}

TEST_F(TessaruneAppTest, MenusHoldTheirItemsInOrderWithTheirShortcuts) {
    struct Item {
        const char* objectName;
        const char* text;
        QKeySequence keys;
    };
    struct Menu {
        const char* title;
        std::vector<Item> items;
    };
    const std::vector<Menu> expected{
        {"Tessarune",
         {{"aboutAction", "About Tessarune", {}},
          {"checkForUpdatesAction", "Check for Updates…", {}},
          {"settingsAction", "Settings…", QKeySequence("Ctrl+,")},
          {"quitAction", "Quit", QKeySequence("Ctrl+Q")}}},
        {"File", {{"exportAction", "Export Session Log…", QKeySequence("Ctrl+Shift+E")}}},
        {"Guiding", {{"stopGuidingAction", "Stop Guiding", QKeySequence("Ctrl+.")}}},
        {"Help", {{"safetyAction", "Safety Limitations", {}}}},
    };

    std::vector<QMenu*> menus;
    for (QAction* entry : app->window()->menuBar()->actions()) {
        // Only menu bar entries with a submenu count as menus.
        if (entry->menu()) menus.push_back(entry->menu());
    }
    ASSERT_EQ(menus.size(), expected.size());
    for (std::size_t m = 0; m < expected.size(); ++m) {
        SCOPED_TRACE(expected[m].title);
        EXPECT_EQ(menus[m]->title(), expected[m].title);
        std::vector<QAction*> items;
        for (QAction* a : menus[m]->actions()) {
            // Separators are skipped, so only real items are matched against the expected list.
            if (!a->isSeparator()) items.push_back(a);
        }
        ASSERT_EQ(items.size(), expected[m].items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(expected[m].items[i].text);
            EXPECT_EQ(items[i]->objectName(), expected[m].items[i].objectName);
            EXPECT_EQ(items[i]->text(), QString::fromUtf8(expected[m].items[i].text));
            EXPECT_EQ(items[i]->shortcut(), expected[m].items[i].keys);
        }
    }
    // An application-wide context keeps Stop Guiding working from any window of the application.
    EXPECT_EQ(action("stopGuidingAction")->shortcutContext(), Qt::ApplicationShortcut);
}

TEST_F(TessaruneAppTest, NoMenuItemIsEverDisabled) {
    // std::nullopt stands for the state before any snapshot has been published.
    const std::vector<std::optional<AppState>> states{
        std::nullopt,
        AppState::disconnected(),
        AppState::ready(),
        AppState::calibrating(),
        AppState::guiding(),
        AppState::stopped(StopReason::user()),
        AppState::error(AppError::cameraDisconnected("USB")),
    };
    for (const auto& state : states) {
        if (state) publish(*state);
        for (QAction* entry : app->window()->menuBar()->actions()) {
            ASSERT_NE(entry->menu(), nullptr);
            EXPECT_TRUE(entry->isEnabled()) << entry->text().toStdString();
            for (QAction* a : entry->menu()->actions()) {
                EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
            }
        }
    }
}

TEST_F(TessaruneAppTest, EachMenuItemDoesItsOneThing) {
    QSignalSpy posted(&AppNotifications::instance(), &AppNotifications::posted);

    action("checkForUpdatesAction")->trigger();
    EXPECT_EQ(userChecks, 1);

    action("exportAction")->trigger();
    action("safetyAction")->trigger();
    ASSERT_EQ(posted.count(), 2);
    EXPECT_EQ(posted.at(0).at(0).toString(), "Tessarune.showExport");
    EXPECT_EQ(posted.at(1).at(0).toString(), "Tessarune.showSafetyHelp");

    action("settingsAction")->trigger();
    EXPECT_TRUE(app->settingsWindow()->isVisible());

    action("aboutAction")->trigger();
    ASSERT_NE(app->aboutDialog(), nullptr);
    EXPECT_TRUE(app->aboutDialog()->isVisible());

    const std::size_t before = backend->sent.size();
    action("stopGuidingAction")->trigger();
    const auto sent = sentSince(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, UserIntent::stopGuiding());
    // Stop Guiding is sent with priority ahead, and it does not shut the session down. Only Quit
    // does that.
    EXPECT_EQ(sent[0].second, IntentPriority::ahead);
    EXPECT_TRUE(backend->shutdowns.empty());

    action("quitAction")->trigger();
    EXPECT_EQ(backend->shutdowns.size(), 1u);
    EXPECT_TRUE(app->isQuitting());
}

// --- shortcuts ----------------------------------------------------------------------------------

TEST_F(TessaruneAppTest, StopGuidingKeySendsOneStopAheadInEveryStateAndWindow) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app->window()));

    // Where the key is pressed: the main window, the settings window, a modal sheet over the main
    // window (which shadows the menu bar's shortcut).
    struct Place {
        const char* name;
        std::function<QWidget*()> open;
        std::function<void(QWidget*)> close;
    };
    // A window-modal dialog over the main window blocks the menu bar's window-bound shortcuts, so
    // this place checks that Stop Guiding still gets through.
    std::vector<Place> places{
        {"main window", [&] { return static_cast<QWidget*>(app->window()); }, [](QWidget*) {}},
        {"settings window",
         [&] {
             app->showSettings();
             return static_cast<QWidget*>(app->settingsWindow());
         },
         [](QWidget* w) { w->hide(); }},
        {"modal sheet",
         [&] {
             auto* sheet = new QDialog(app->window());
             sheet->setWindowModality(Qt::WindowModal);
             sheet->open();
             return static_cast<QWidget*>(sheet);
         },
         [](QWidget* w) { delete w; }},
    };
    const std::vector<std::optional<AppState>> states{
        std::nullopt,           AppState::disconnected(), AppState::detecting(),
        AppState::calibrating(), AppState::guiding(),     AppState::error(AppError::cameraDisconnected("USB")),
    };
    for (const auto& state : states) {
        if (state) publish(*state);
        for (const Place& place : places) {
            SCOPED_TRACE(std::string(place.name) + " in " +
                         (state ? std::string(title(*state)) : std::string("no snapshot")));
            QWidget* target = place.open();
            showActive(target);
            const std::size_t before = backend->sent.size();
            // The key goes to the focused widget when there is one, because that is where a real
            // key press lands. Otherwise it goes to the opened window.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : target, Qt::Key_Period,
                            Qt::ControlModifier);
            settle();
            const auto sent = sentSince(before);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].first, UserIntent::stopGuiding());
            EXPECT_EQ(sent[0].second, IntentPriority::ahead);
            // Closing and reactivating the main window makes each iteration start from the same
            // place.
            place.close(target);
            showActive(app->window());
        }
    }
}

TEST_F(TessaruneAppTest, MenuShortcutsReachTheirCommands) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app->window()));
    QSignalSpy posted(&AppNotifications::instance(), &AppNotifications::posted);

    QTest::keyClick(app->window(), Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(posted.count(), 1);
    EXPECT_EQ(posted.at(0).at(0).toString(), "Tessarune.showExport");
    // The export sheet (if the window opened one) holds the focus now; close whatever opened.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != app->window() && w->isVisible()) w->close();
    }
    showActive(app->window());

    QTest::keyClick(app->window(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(app->settingsWindow()->isVisible());

    // Quit from the settings window: the menu bar's commands stand for the whole application.
    showActive(app->settingsWindow());
    // Pressed in the settings window, Ctrl+Q still starts the shutdown.
    QTest::keyClick(app->settingsWindow(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(backend->shutdowns.size(), 1u);
}

TEST_F(TessaruneAppTest, ExportShortcutTwiceOpensOneSheet) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app->window()));
    auto visibleSheets = [] {
        int count = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<ExportSheet*>(w) && w->isVisible()) ++count;
        }
        return count;
    };
    QTest::keyClick(app->window(), Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    settle();
    EXPECT_EQ(visibleSheets(), 1);
    // The second press goes to whatever window is active, which may be the sheet the first press
    // opened. Either way only one export sheet may be visible.
    QTest::keyClick(QApplication::activeWindow() ? QApplication::activeWindow() : app->window(), Qt::Key_E,
                    Qt::ControlModifier | Qt::ShiftModifier);
    settle();
    EXPECT_EQ(visibleSheets(), 1);
}

// --- About ------------------------------------------------------------------------------------

TEST_F(TessaruneAppTest, AboutShowsNameVersionMakerAndTheProjectPageLink) {
    app->showAboutPanel();
    QDialog* about = app->aboutDialog();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "About Tessarune");
    EXPECT_EQ(about->findChild<QLabel*>("aboutName")->text(), "Tessarune");
    EXPECT_EQ(about->findChild<QLabel*>("aboutVersion")->text(), "Version 1.2.3");
    EXPECT_EQ(about->findChild<QLabel*>("aboutMaker")->text(), "Made by the Tessarune developers");
    QLabel* link = about->findChild<QLabel*>("aboutLink");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->openExternalLinks());
    const QString href = TessaruneApp::projectPage().toString(QUrl::FullyEncoded);
    // The address is fully encoded, then HTML-escaped before it goes into the href.
    EXPECT_EQ(link->text(), QString("<a href=\"%1\">Tessarune project page</a>").arg(href.toHtmlEscaped()));

    // A second request brings the same dialog forward.
    app->showAboutPanel();
    EXPECT_EQ(app->aboutDialog(), about);
    EXPECT_EQ(app->window()->findChildren<QDialog*>("aboutDialog").size(), 1);
}

TEST(ProjectPage, DefaultsToTheInstalledReadmeAndTakesTheBuildsOverride) {
    struct Case {
        const char* name;
        QString override;
        QString readme;
        QUrl expected;
    };
    // With an empty override, the readme path becomes a file URL, with spaces encoded as %20. A
    // non-empty override is used as given.
    const std::vector<Case> cases{
        {"default", "", "/usr/local/share/doc/tessarune/README.md",
         QUrl("file:///usr/local/share/doc/tessarune/README.md")},
        {"prefix with a space", "", "/opt/my tools/share/doc/tessarune/README.md",
         QUrl("file:///opt/my%20tools/share/doc/tessarune/README.md")},
        {"override", "https://example.org/tessarune", "/usr/share/doc/tessarune/README.md",
         QUrl("https://example.org/tessarune")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TessaruneApp::projectPageAddress(c.override, c.readme), c.expected);
    }
}

TEST(ProjectPage, ThisBuildLinksToWhatItWasConfiguredWith) {
    // Both macros come from the build. An empty configured address means the installed readme
    // under the install prefix.
    const QString configured = QString::fromUtf8(TESSARUNE_TEST_PROJECT_PAGE_URL);
    const QUrl expected =
        configured.isEmpty()
            ? QUrl::fromLocalFile(QString::fromUtf8(TESSARUNE_TEST_INSTALL_PREFIX) + "/share/doc/tessarune/README.md")
            : QUrl(configured);
    EXPECT_EQ(TessaruneApp::projectPage(), expected);
}

// --- update notices and busy test ---------------------------------------------------------------

TEST_F(TessaruneAppTest, UpdateNoticesAreShownAsPlainText) {
    ASSERT_NE(controller, nullptr);
    // The notice text holds markup. The box must show it literally, because its text format is
    // plain text.
    controller->context.tell(UpdateNotice{UpdateNotice::Kind::upToDate, "<b>Tessarune 1.2.3</b> is current.", {}});
    auto boxes = app->window()->findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0]->textFormat(), Qt::PlainText);
    EXPECT_EQ(boxes[0]->text(), "<b>Tessarune 1.2.3</b> is current.");
    EXPECT_TRUE(boxes[0]->isVisible());
}

TEST_F(TessaruneAppTest, BusyOnlyWhileCalibratingOrGuiding) {
    EXPECT_FALSE(app->isBusy());  // no snapshot yet
    const std::vector<std::pair<AppState, bool>> cases{
        {AppState::disconnected(), false}, {AppState::detecting(), false}, {AppState::calibrating(), true},
        {AppState::ready(), false},        {AppState::guiding(), true},     {AppState::stopped(StopReason::user()), false},
    };
    for (const auto& [state, busy] : cases) {
        publish(state);
        EXPECT_EQ(app->isBusy(), busy) << title(state);
    }
}

// --- quitting -----------------------------------------------------------------------------------

TEST_F(TessaruneAppTest, QuitShutsDownAndEndsWhenTheShutdownCompletes) {
    // Only the first request acts: one shutdown and one 2000 ms bound timer are recorded.
    app->requestQuit();
    app->requestQuit();  // a second request changes nothing
    ASSERT_EQ(backend->shutdowns.size(), 1u);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].delay, 2000ms);
    // The session's shutdown is handed the same budget that the cut-off ends.
    EXPECT_EQ(backend->shutdownBudgets, std::vector<Duration>{Duration::seconds(2)});
    EXPECT_EQ(finished->count(), 0);

    // Calling the stored completion stands for the session finishing its shutdown, which ends the
    // application.
    backend->shutdowns[0]();
    settle();
    EXPECT_EQ(finished->count(), 1);
    EXPECT_TRUE(app->hasFinished());

    timers[0].work();  // the bound passes after the end: nothing more happens
    EXPECT_EQ(cutOffs, 0);
    EXPECT_EQ(finished->count(), 1);
}

TEST_F(TessaruneAppTest, ShutdownOutlastingTheBoundEndsTheProcess) {
    app->requestQuit();
    ASSERT_EQ(timers.size(), 1u);
    // Running the bound before the shutdown completes forces the end through cutOff, and finished
    // is never emitted.
    timers[0].work();
    EXPECT_EQ(cutOffs, 1);
    EXPECT_EQ(finished->count(), 0);
}

TEST_F(TessaruneAppTest, ClosingTheMainWindowQuitsAlsoWithSettingsOpen) {
    for (bool settingsOpen : {false, true}) {
        SCOPED_TRACE(settingsOpen ? "settings open" : "settings closed");
        // A fresh application for each pass, so shutdowns[0] always belongs to this iteration.
        TearDown();
        SetUp();
        app->show();
        if (settingsOpen) app->showSettings();
        EXPECT_TRUE(app->window()->close());
        EXPECT_FALSE(app->window()->isVisible());
        EXPECT_FALSE(app->settingsWindow()->isVisible());
        EXPECT_EQ(backend->shutdowns.size(), 1u);
        backend->shutdowns[0]();
        settle();
        EXPECT_EQ(finished->count(), 1);
    }
}

// Only the main window's close starts a quit. The settings window just hides.
TEST_F(TessaruneAppTest, ClosingTheSettingsWindowDoesNotQuit) {
    app->show();
    app->showSettings();
    app->settingsWindow()->close();
    settle();
    EXPECT_TRUE(backend->shutdowns.empty());
    EXPECT_FALSE(app->isQuitting());
}

TEST_F(TessaruneAppTest, UpdateRelaunchGoesThroughTheOrderlyQuit) {
    ASSERT_NE(controller, nullptr);
    // The updater's relaunch path uses the same shutdown as Quit.
    controller->context.orderlyQuit();
    EXPECT_EQ(backend->shutdowns.size(), 1u);
}

TEST(QuitSignals, TerminationAndInterruptReachTheEventLoop) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        QuitSignals quitSignals;
        ASSERT_TRUE(quitSignals.isInstalled());
        QSignalSpy received(&quitSignals, &QuitSignals::received);
        // raise delivers the signal synchronously to this process.
        ASSERT_EQ(::raise(signal), 0);
        ASSERT_TRUE(received.wait(5000));  // the notifier fires on a later pass of the loop
        EXPECT_EQ(received.count(), 1);
    }
    // The handlers are gone with the instance.
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

// --- the whole process: a child runs the application on a session that never shuts down --------

struct ChildRun {
    QString output;
    QString errors;
    double secondsFromQuitToEnd = -1;
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
};

// Runs the quit-test executable with the given mode on the offscreen platform and in the C.UTF-8
// locale. It reads stdout line by line until a line starts with "quitting", then measures the
// seconds until the child ends. If the child never starts, the run keeps its defaults: −1 seconds,
// exit code −1, CrashExit.
ChildRun runQuitChild(const QString& mode) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("LC_ALL", "C.UTF-8");  // QApplication takes LC_NUMERIC from here
    child.setProcessEnvironment(environment);
    child.start(QString::fromUtf8(TESSARUNE_QUIT_CHILD), {mode});
    ChildRun run;
    if (!child.waitForStarted(10000)) return run;
    std::optional<std::chrono::steady_clock::time_point> quitAt;
    // The loop gives up after 20 s without a "quitting" line, or as soon as the child has ended.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!quitAt && std::chrono::steady_clock::now() < deadline) {
        // Waits up to 100 ms per pass for output. A child that has stopped ends the loop instead
        // of spinning until the deadline.
        if (!child.canReadLine() && !child.waitForReadyRead(100)) {
            if (child.state() == QProcess::NotRunning) break;
            continue;
        }
        while (child.canReadLine()) {
            const QString line = QString::fromUtf8(child.readLine());
            run.output += line;
            if (line.startsWith("quitting")) quitAt = std::chrono::steady_clock::now();
        }
    }
    // Any stdout written after the "quitting" line is appended once the child has ended, or after
    // the 10 s wait.
    child.waitForFinished(10000);
    const auto end = std::chrono::steady_clock::now();
    if (quitAt) run.secondsFromQuitToEnd = std::chrono::duration<double>(end - *quitAt).count();
    run.output += QString::fromUtf8(child.readAllStandardOutput());
    run.errors = QString::fromUtf8(child.readAllStandardError());
    run.exitCode = child.exitCode();
    run.status = child.exitStatus();
    // A child still running after the wait is killed, so no process outlives the test.
    if (child.state() != QProcess::NotRunning) child.kill();
    return run;
}

TEST(ApplicationProcess, ShutdownThatNeverCompletesEndsTheProcessAtTwoSeconds) {
    const ChildRun run = runQuitChild("never");
    // The child prints LC_NUMERIC=C, matching the LC_ALL setting passed to it.
    EXPECT_TRUE(run.output.contains("LC_NUMERIC=C\n")) << run.output.toStdString();
    EXPECT_EQ(run.status, QProcess::NormalExit) << run.errors.toStdString();
    EXPECT_EQ(run.exitCode, 0);
    // The forced end must come at the two-second bound, give or take 0.3 s.
    EXPECT_NEAR(run.secondsFromQuitToEnd, 2.0, 0.3);
    EXPECT_TRUE(run.errors.contains("did not shut down within 2 s")) << run.errors.toStdString();
    // No "returned" line means the process was ended by the cut-off, not by the event loop
    // returning.
    EXPECT_FALSE(run.output.contains("returned")) << "the event loop must not end normally";
}

TEST(ApplicationProcess, CompletedShutdownEndsTheEventLoopAtOnce) {
    const ChildRun run = runQuitChild("prompt");
    EXPECT_EQ(run.status, QProcess::NormalExit) << run.errors.toStdString();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.output.contains("returned 0")) << run.output.toStdString();
    EXPECT_GE(run.secondsFromQuitToEnd, 0.0);
    // When the shutdown completes at once, the loop returns 0 well before the two-second bound.
    EXPECT_LT(run.secondsFromQuitToEnd, 1.5);
}

}  // namespace
}  // namespace tessarune

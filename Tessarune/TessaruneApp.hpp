#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include "Tessarune/AppModel.hpp"
#include "core/QuitBudget.hpp"
#include "Tessarune/UpdaterController.hpp"

class QAction;
class QMainWindow;

namespace tessarune {

class MainWindow;
class SettingsView;
class Updater;

// The application: the one model, the update delegate, the main window with its menus, the
// settings window and the About dialog, and the orderly quit. Every way to quit (closing the main
// window, "Quit", the update controller's relaunch, SIGINT and SIGTERM through the entry) reaches
// `requestQuit`, which shuts the session down and ends the event loop when that is over, or ends
// the process when it is not over within the quit budget. The session's shutdown is handed the
// same budget and shares it out among its steps, so that it ends in time. Main thread only.
class TessaruneApp : public QObject {
    Q_OBJECT

public:
    // The quit budget (quitBudget) in whole milliseconds, for the timer that cuts the quit off.
    static constexpr std::chrono::milliseconds shutdownBound{
        static_cast<std::int64_t>(quitBudget.attosecondCount() / 1'000'000'000'000'000LL)};
    static constexpr int minimumWidth = 1100;
    static constexpr int minimumHeight = 720;
    static inline const QString windowTitle = QStringLiteral("Tessarune");
    static inline const QString makerLine = QStringLiteral("Made by the Tessarune developers");
    static inline const QString projectPageText = QStringLiteral("Tessarune project page");

    using RunAfter = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    struct Options {
        // Runs a function on the main thread after a delay on the monotonic clock. Empty: a
        // precise single-shot timer.
        RunAfter runAfter;
        // Ends the process at once, joining no thread. Empty: `_exit(0)`.
        std::function<void()> cutOff;
        // Makes the update controller. Empty: the feed controller of this build.
        UpdaterController::Factory makeUpdateController;
    };

    // Creates the model (which launches the session), then the updater, then the windows and the
    // menus. Nothing is shown yet.
    explicit TessaruneApp(AppModel::Environment environment, Options options = {}, QObject* parent = nullptr);
    ~TessaruneApp() override;

    // Shows the main window.
    void show();

    // The model; null only while it is being made.
    AppModel* model() const { return model_.get(); }
    Updater& updater() const { return *updater_; }
    QMainWindow* window() const { return window_.get(); }
    MainWindow* content() const { return content_; }
    SettingsView* settingsWindow() const { return settings_; }
    // The About dialog while it is open.
    QDialog* aboutDialog() const { return about_; }

    // True while the latest snapshot is calibrating or guiding; false before the first one.
    bool isBusy() const;

    // "About Tessarune": the application's name and version, the maker and the project page.
    void showAboutPanel();
    // "Settings…": shows the settings window and brings it to the front.
    void showSettings();

    // Starts the orderly quit; later calls change nothing.
    void requestQuit();
    bool isQuitting() const { return quitting_; }
    // The quit is over: the event loop should end.
    bool hasFinished() const { return finished_; }

    // The address the About dialog links to: `override` when it is set, else the file address of
    // the installed README.
    static QUrl projectPageAddress(const QString& override, const QString& installedReadme);
    // The address this build links to.
    static QUrl projectPage();

signals:
    // The quit is over (shutdown completed, or there was no model): end the event loop.
    void finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    void stopGuiding();
    void finish();
    void tellUser(const UpdateNotice& notice);

    Options options_;
    // Declared before the windows, which refer to it, so that it goes last.
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<QMainWindow> window_;
    MainWindow* content_ = nullptr;    // owned by the window
    SettingsView* settings_ = nullptr; // owned by the window
    QAction* stopAction_ = nullptr;
    QPointer<QDialog> about_;
    bool quitting_ = false;
    bool finished_ = false;
};

// What a harness may change about the application's run; the application itself uses none.
struct AppHooks {
    // Replaces the production environment.
    std::function<AppModel::Environment()> makeEnvironment;
    TessaruneApp::Options options;
    // Runs once the main window is shown, before the event loop starts.
    std::function<void(TessaruneApp&)> started;
};

// The whole application: makes the Qt application (then resets LC_NUMERIC to "C"), routes SIGINT
// and SIGTERM to the orderly quit, shows the main window and runs the event loop until the quit
// is over. Returns the process's exit status.
int runTessaruneApp(int argc, char** argv, AppHooks hooks = {});

}  // namespace tessarune

#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

#include "Tessarune/UpdaterController.hpp"

namespace tessarune {

// The update controller's delegate: background checks and relaunches never interrupt calibration
// or guiding. Lives on the main thread; the controller calls it there.
class Updater : public QObject, public UpdaterDelegate {
    Q_OBJECT

public:
    using BusyTest = std::function<bool()>;
    // Runs a function on the main thread after a delay.
    using RunAfter = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    static constexpr std::chrono::milliseconds recheckInterval{2000};
    static constexpr const char* errorDomain = "Tessarune.Updater";
    static constexpr int busyErrorCode = 1;
    static constexpr const char* busyErrorText = "Update checks wait until calibration or guiding has finished.";

    struct Options {
        // The application's orderly quit: the only way a relaunch ends the application.
        std::function<void()> orderlyQuit;
        // Empty: the feed controller of this build.
        UpdaterController::Factory makeController;
        // Empty: a single-shot timer on the main thread that outlives this updater.
        RunAfter runAfter;
    };

    // Stores the busy test, then makes the controller with this updater as its delegate and
    // starts it.
    Updater(BusyTest isBusy, Options options, QObject* parent = nullptr);
    ~Updater() override;

    // The user's "Check for Updates…".
    void checkForUpdates();
    UpdaterController* controller() const { return controller_.get(); }

    std::optional<UpdaterError> mayCheckForUpdates(UpdateCheckKind kind) override;
    bool shouldPostponeRelaunch(const AvailableUpdate& update, std::function<void()> relaunch) override;

signals:
    // What the user should be told (a newer version and its page, or the answer to a check).
    void noticeForUser(const tessarune::UpdateNotice& notice);

private:
    void scheduleRecheck(std::function<void()> relaunch);

    BusyTest isBusy_;
    std::function<void()> orderlyQuit_;
    RunAfter runAfter_;
    std::unique_ptr<UpdaterController> controller_;
};

}  // namespace tessarune

#include "Tessarune/Updater.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <utility>

#include "Tessarune/FeedUpdaterController.hpp"

namespace tessarune {

namespace {

// A pending relaunch must survive the updater, so the timer hangs on the application object.
void runOnMainQueueAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
}

// One re-check of a postponed relaunch; holds the updater weakly.
void recheckRelaunch(QPointer<Updater> weak, Updater::BusyTest isBusy, Updater::RunAfter runAfter,
                     std::function<void()> relaunch) {
    if (weak.isNull() || !isBusy()) {
        relaunch();
        return;
    }
    runAfter(Updater::recheckInterval,
             [weak, isBusy, runAfter, relaunch = std::move(relaunch)]() mutable {
                 recheckRelaunch(weak, std::move(isBusy), std::move(runAfter), std::move(relaunch));
             });
}

}  // namespace

Updater::Updater(BusyTest isBusy, Options options, QObject* parent)
    : QObject(parent),
      isBusy_(std::move(isBusy)),
      orderlyQuit_(std::move(options.orderlyQuit)),
      runAfter_(options.runAfter ? std::move(options.runAfter) : RunAfter(runOnMainQueueAfter)) {
    UpdaterController::Factory make = std::move(options.makeController);
    if (!make) {
        make = [](UpdaterController::Context context) -> std::unique_ptr<UpdaterController> {
            return std::make_unique<FeedUpdaterController>(std::move(context));
        };
    }
    auto quit = orderlyQuit_ ? orderlyQuit_ : std::function<void()>([] {});
    controller_ = make(UpdaterController::Context{
        *this, [this](const UpdateNotice& notice) { emit noticeForUser(notice); }, std::move(quit)});
    controller_->start();
}

Updater::~Updater() = default;

void Updater::checkForUpdates() {
    controller_->checkForUpdates();
}

std::optional<UpdaterError> Updater::mayCheckForUpdates(UpdateCheckKind kind) {
    if (kind != UpdateCheckKind::scheduledBackground) return std::nullopt;
    if (!isBusy_()) return std::nullopt;
    return UpdaterError{errorDomain, busyErrorCode, busyErrorText};
}

bool Updater::shouldPostponeRelaunch(const AvailableUpdate&, std::function<void()> relaunch) {
    if (!isBusy_()) return false;
    scheduleRecheck(std::move(relaunch));
    return true;
}

void Updater::scheduleRecheck(std::function<void()> relaunch) {
    // The busy test and the timer are copied: the chain may outlive this updater, and then it
    // relaunches at its next step without asking anything of it.
    QPointer<Updater> weak(this);
    runAfter_(recheckInterval, [weak, isBusy = isBusy_, runAfter = runAfter_,
                                relaunch = std::move(relaunch)]() mutable {
        recheckRelaunch(weak, std::move(isBusy), std::move(runAfter), std::move(relaunch));
    });
}

}  // namespace tessarune

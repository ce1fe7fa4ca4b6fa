#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessarune {

// The kinds of update check a controller runs.
enum class UpdateCheckKind {
    userInitiated,        // "Check for Updates…"
    scheduledBackground,  // the controller's own schedule
};

// Why the delegate refused a check.
struct UpdaterError {
    std::string domain;
    int code = 0;
    std::string description;
    bool operator==(const UpdaterError&) const = default;
};

// An update a controller found (only informed about: nothing is downloaded or run).
struct AvailableUpdate {
    QString version;
    QUrl page;
};

// What a controller tells the user.
struct UpdateNotice {
    enum class Kind {
        updateAvailable,   // a newer version exists; `page` is where to get it
        upToDate,          // answer to the user's check: nothing newer
        failed,            // answer to the user's check: the check could not be made
        managedBySystem,   // this build has no update feed
    };
    Kind kind = Kind::failed;
    QString text;  // plain text: show it as such, never as rich text
    QUrl page;
};

// Decides, for a controller, whether a check may run and whether a relaunch waits.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // Asked before every check: nothing when it may run, otherwise why not.
    virtual std::optional<UpdaterError> mayCheckForUpdates(UpdateCheckKind kind) = 0;
    // Asked when an update is ready and the application would relaunch for it. True: postponed,
    // and the delegate runs `relaunch` itself later; false: the controller relaunches at once.
    virtual bool shouldPostponeRelaunch(const AvailableUpdate& update, std::function<void()> relaunch) = 0;
};

// An update controller: started once, checks on its own schedule (asking the delegate first) and
// when the user asks.
class UpdaterController {
public:
    // What a controller is made with. A relaunch a controller offers must be `orderlyQuit` (or go
    // through it): nothing else may end the application.
    struct Context {
        UpdaterDelegate& delegate;
        std::function<void(const UpdateNotice&)> tell;
        std::function<void()> orderlyQuit;
    };
    using Factory = std::function<std::unique_ptr<UpdaterController>(Context)>;

    virtual ~UpdaterController() = default;
    virtual void start() = 0;
    virtual void checkForUpdates() = 0;  // user-initiated
};

}  // namespace tessarune

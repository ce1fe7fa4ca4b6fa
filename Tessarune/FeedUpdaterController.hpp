#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <optional>
#include <string_view>

#include "Tessarune/UpdaterController.hpp"

class QNetworkAccessManager;
class QNetworkReply;

namespace tessarune {

// Compares two versions made of dot-separated whole numbers ("1.10.0" > "1.9"; a missing part
// counts as 0): negative, zero or positive as `a` is older, the same or newer; nothing when either
// is not such a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// The update controller of this build. It only informs: it fetches a small JSON document from the
// feed address the build was given,
//     {"version": "1.2.0", "page": "https://example.org/tessarune"}
// over HTTPS, and when "version" is newer than this build it tells the user so, with the page's
// address. It never downloads or runs anything and never offers a relaunch. A build without a feed
// address answers the user's check with the system package manager's role.
class FeedUpdaterController : public QObject, public UpdaterController {
    Q_OBJECT

public:
    static constexpr const char* managedBySystemText = "Tessarune updates come with your system's package manager.";
    // The largest feed document read; a larger answer is abandoned as a failed check.
    static constexpr qint64 maxFeedBytes = 64 * 1024;
    // The longest version text and page address a feed may give; longer ones are no version.
    static constexpr qsizetype maxVersionLength = 32;
    static constexpr qsizetype maxPageLength = 2048;

    struct Options {
        QString feedAddress = buildFeedAddress();
        QString currentVersion = defaultCurrentVersion();
        std::chrono::milliseconds firstBackgroundCheck{std::chrono::minutes(1)};
        std::chrono::milliseconds backgroundInterval{std::chrono::hours(24)};
        // Silence this long ends the check; so does a whole check that takes longer than
        // `checkTimeout` (a server that drips its answer).
        std::chrono::milliseconds transferTimeout{std::chrono::seconds(30)};
        std::chrono::milliseconds checkTimeout{std::chrono::seconds(60)};
        // Test hook: also accept a plain-http feed on a loopback address. Never set in the
        // application.
        bool allowPlainHttpOnLoopback = false;
    };

    // The feed address this build was configured with (empty: none).
    static QString buildFeedAddress();
    static QString defaultCurrentVersion();

    explicit FeedUpdaterController(Context context);
    FeedUpdaterController(Context context, Options options);
    ~FeedUpdaterController() override;

    // Starts the background schedule (nothing to schedule without a feed).
    void start() override;
    void checkForUpdates() override;
    // One scheduled background check (the schedule's timer calls this).
    void checkInBackground();

signals:
    // A fetch of the feed has ended (after whatever it told).
    void fetchFinished();

private:
    void check(UpdateCheckKind kind);
    void finished(QNetworkReply* reply);
    void answerUser(UpdateNotice::Kind kind, const QString& text);

    Context context_;
    Options options_;
    QUrl feed_;
    QString feedProblem_;  // why the configured feed address is refused
    QNetworkAccessManager* network_ = nullptr;
    QPointer<QNetworkReply> inFlight_;
    QTimer deadline_;  // ends the check in flight
    bool userWaiting_ = false;  // the reply in flight answers a user's check
    QString lastAnnounced_;     // background checks tell about each newer version once
    QTimer schedule_;
};

}  // namespace tessarune

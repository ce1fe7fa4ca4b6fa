/*
 * Checks a JSON update feed over https and tells the app about a newer version through
 * context_.tell. Checks come from the user through checkForUpdates or from a single-shot timer
 * that restarts itself after start. Both go through check, which refuses early or sends one
 * request and folds later requests into it, and then finished, which reads the reply. Only a user
 * check hears of failures or of being up to date; a background check speaks only of a version not
 * yet announced. A deadline timer and a size handler abort a request and mark the reply, so
 * finished can tell why it ended.
 */
#include "Tessarune/FeedUpdaterController.hpp"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <utility>
#include <vector>

#include "Tessarune/AppModel.hpp"

#ifndef TESSARUNE_UPDATE_FEED
#define TESSARUNE_UPDATE_FEED ""
#endif

namespace tessarune {

namespace {

// The parts of a version, each without its leading zeros; nothing when it is not a version.
std::optional<std::vector<std::string_view>> versionParts(std::string_view text) {
    // Leading zeros are stripped so parts can be compared by length first: "1.02.0" gives 1, 2, 0,
    // and "000" gives "0". An empty part ("1..2", "1.", "") or any non-digit ("v1") makes the text
    // no version.
    std::vector<std::string_view> parts;
    while (true) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (c < '0' || c > '9') return std::nullopt;
        while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
        parts.push_back(part);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

// Whole numbers of any length, compared without converting them.
int compareNumbers(std::string_view a, std::string_view b) {
    // With no leading zeros, more digits means larger: "10" beats "9". At equal length the text
    // order is the numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool isLoopbackHost(const QString& host) {
    QHostAddress address;
    // Only a literal address can pass: "localhost" is a name, not an address, so it does not count
    // as loopback here.
    return address.setAddress(host) && address.isLoopback();
}

bool isSecureAddress(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() && url.scheme() == QLatin1String("https");
}

const QString kFailedPrefix = QStringLiteral("Could not check for updates: %1");

}  // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto left = versionParts(a);
    auto right = versionParts(b);
    if (!left || !right) return std::nullopt;
    std::size_t count = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < count; ++i) {
        // Missing parts count as zero, so "1.2" equals "1.2.0", and "1.10" is newer than "1.9".
        std::string_view l = i < left->size() ? (*left)[i] : std::string_view("0");
        std::string_view r = i < right->size() ? (*right)[i] : std::string_view("0");
        if (int c = compareNumbers(l, r); c != 0) return c;
    }
    return 0;
}

QString FeedUpdaterController::buildFeedAddress() {
    return QStringLiteral(TESSARUNE_UPDATE_FEED);
}

QString FeedUpdaterController::defaultCurrentVersion() {
    return QString::fromStdString(applicationVersion());
}

FeedUpdaterController::FeedUpdaterController(Context context) : FeedUpdaterController(std::move(context), Options{}) {}

FeedUpdaterController::FeedUpdaterController(Context context, Options options)
    : context_(std::move(context)), options_(std::move(options)) {
    if (!options_.feedAddress.isEmpty()) {
        QUrl feed(options_.feedAddress, QUrl::StrictMode);
        // Plain http is allowed only when the option permits it and the host is a loopback address
        // such as 127.0.0.1.
        bool loopbackHttp = options_.allowPlainHttpOnLoopback && feed.isValid() &&
                            feed.scheme() == QLatin1String("http") && isLoopbackHost(feed.host());
        if (isSecureAddress(feed) || loopbackHttp)
            feed_ = feed;
        else
            feedProblem_ = QStringLiteral("the update feed address is not an https address.");
    }
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        if (!inFlight_) return;
        inFlight_->setProperty("tooSlow", true);
        inFlight_->abort();
    });
    schedule_.setSingleShot(true);
    connect(&schedule_, &QTimer::timeout, this, [this] {
        // Restarted before the check, so background checks repeat every backgroundInterval.
        schedule_.start(options_.backgroundInterval);
        checkInBackground();
    });
}

FeedUpdaterController::~FeedUpdaterController() {
    if (inFlight_) {
        // Disconnected first, so the finished signal from the abort cannot reach this object while
        // it is being destroyed.
        inFlight_->disconnect(this);
        inFlight_->abort();
    }
}

void FeedUpdaterController::start() {
    if (feed_.isEmpty()) return;
    schedule_.start(options_.firstBackgroundCheck);
}

void FeedUpdaterController::checkForUpdates() {
    check(UpdateCheckKind::userInitiated);
}

void FeedUpdaterController::checkInBackground() {
    check(UpdateCheckKind::scheduledBackground);
}

void FeedUpdaterController::check(UpdateCheckKind kind) {
    const bool byUser = kind == UpdateCheckKind::userInitiated;
    if (auto refused = context_.delegate.mayCheckForUpdates(kind)) {
        if (byUser) answerUser(UpdateNotice::Kind::failed, QString::fromStdString(refused->description));
        return;
    }
    // An empty address means updates are handled elsewhere; an address that failed the
    // constructor's tests left feed_ empty and feedProblem_ set.
    if (options_.feedAddress.isEmpty()) {
        if (byUser) answerUser(UpdateNotice::Kind::managedBySystem, QString::fromLatin1(managedBySystemText));
        return;
    }
    if (feed_.isEmpty()) {
        if (byUser) answerUser(UpdateNotice::Kind::failed, kFailedPrefix.arg(feedProblem_));
        return;
    }
    // Set before the in-flight test, so a user who asks during a background check still gets that
    // check's answer.
    if (byUser) userWaiting_ = true;
    if (inFlight_) return;  // the check under way answers this one too

    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(feed_);
    // A redirect from https to http is not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(options_.transferTimeout.count()));
    QNetworkReply* reply = network_->get(request);
    inFlight_ = reply;
    deadline_.start(options_.checkTimeout);
    // The feed is a few lines of JSON: a larger answer is no feed, and is not read to its end.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        // total is -1 when the size is unknown, so the received count is the bound that always
        // applies.
        if (received > maxFeedBytes || total > maxFeedBytes) {
            reply->setProperty("tooLarge", true);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        finished(reply);
        emit fetchFinished();
    });
}

void FeedUpdaterController::finished(QNetworkReply* reply) {
    reply->deleteLater();
    inFlight_.clear();
    deadline_.stop();
    const bool byUser = std::exchange(userWaiting_, false);

    // Tested first: an abort for size also reports as cancelled, which would read as a timeout
    // below.
    if (reply->property("tooLarge").toBool()) {
        if (byUser)
            answerUser(UpdateNotice::Kind::failed,
                       kFailedPrefix.arg(QStringLiteral("the update feed is larger than %1 bytes.").arg(maxFeedBytes)));
        return;
    }
    // A check cut off by its bound, or by the transfer's own timeout (which the network library
    // reports as cancelled): the server did not answer.
    const bool timedOut = reply->property("tooSlow").toBool() ||
                          reply->error() == QNetworkReply::OperationCanceledError ||
                          reply->error() == QNetworkReply::TimeoutError;
    if (timedOut) {
        if (byUser) answerUser(UpdateNotice::Kind::failed, kFailedPrefix.arg(QStringLiteral("the update server did not answer.")));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        if (byUser) answerUser(UpdateNotice::Kind::failed, kFailedPrefix.arg(reply->errorString()));
        return;
    }
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
    QJsonObject feed = document.object();
    QString newest = feed.value(QLatin1String("version")).toString();
    const QString pageText = feed.value(QLatin1String("page")).toString();
    QUrl page(pageText, QUrl::StrictMode);
    std::optional<int> order;
    // A version or an address of absurd length is none: it would only fill the user's dialog.
    const bool sane = newest.size() <= maxVersionLength && pageText.size() <= maxPageLength;
    if (parseError.error == QJsonParseError::NoError && document.isObject() && sane && isSecureAddress(page))
        order = compareVersions(newest.toStdString(), "0");
    if (!order) {
        if (byUser)
            answerUser(UpdateNotice::Kind::failed,
                       kFailedPrefix.arg(QStringLiteral(
                           "the update feed does not give a version and an https page address.")));
        return;
    }

    // A build whose own version is not made of numbers ("dev") is older than any release.
    std::optional<int> newer = compareVersions(newest.toStdString(), options_.currentVersion.toStdString());
    // Either newer, or this build's version is not numeric. A background check stays silent about
    // a version it already announced, while a user check always tells.
    if (!newer || *newer > 0) {
        if (!byUser && newest == lastAnnounced_) return;
        lastAnnounced_ = newest;
        UpdateNotice notice;
        notice.kind = UpdateNotice::Kind::updateAvailable;
        notice.text = QStringLiteral("Tessarune %1 is available (this is %2). Get it from %3")
                          .arg(newest, options_.currentVersion, page.toString(QUrl::FullyEncoded));
        notice.page = page;
        context_.tell(notice);
        return;
    }
    if (byUser)
        answerUser(UpdateNotice::Kind::upToDate,
                   QStringLiteral("Tessarune %1 is the newest version.").arg(options_.currentVersion));
}

void FeedUpdaterController::answerUser(UpdateNotice::Kind kind, const QString& text) {
    UpdateNotice notice;
    notice.kind = kind;
    notice.text = text;
    context_.tell(notice);
}

}  // namespace tessarune

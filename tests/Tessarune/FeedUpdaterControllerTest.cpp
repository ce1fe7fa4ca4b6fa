#include <gtest/gtest.h>

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessarune/FeedUpdaterController.hpp"

namespace tessarune {
namespace {

TEST(CompareVersions, ComparesWholeNumbersPartByPart) {
    struct Row {
        const char* a;
        const char* b;
        std::optional<int> expected;
    };
    const Row rows[] = {
        {"1.10.0", "1.9.0", 1},
        {"1.9", "1.10", -1},
        {"0.1.0", "0.1", 0},
        {"2", "1.99.99", 1},
        {"01.002", "1.2", 0},
        {"1.2.3", "1.2.3.1", -1},
        {"18446744073709551616", "18446744073709551615", 1},  // beyond 64 bits
        {"dev", "1.0", std::nullopt},
        {"1..2", "1.2", std::nullopt},
        {"1.2.", "1.2", std::nullopt},
        {"", "1", std::nullopt},
        {"1.2-beta", "1.2", std::nullopt},
        {"-1", "1", std::nullopt},
    };
    for (const Row& row : rows) {
        // Tags any failure with the pair being compared, since one loop checks every row.
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        EXPECT_EQ(compareVersions(row.a, row.b), row.expected);
    }
}

// A one-answer HTTP server on the loopback address: every request gets `body` with `status`.
class LoopbackFeed {
public:
    // Listens on a port chosen at bind time; address() reads that port, so the server must be
    // listening before a controller is made from it. A failed listen is recorded, but construction
    // still goes on.
    LoopbackFeed() {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            // Drains every pending connection. Each socket gets its own readyRead handler and is
            // deleted once it disconnects.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    request_ += socket->readAll();
                    // Bytes pile up until the blank line that ends the headers; a request body is
                    // neither read nor awaited.
                    if (!request_.contains("\r\n\r\n")) return;
                    // Counting happens after the header end is seen, so a request split over
                    // several reads counts once.
                    request_.clear();
                    ++requests;
                    // Content-Length is taken from `body`, so the client can tell when the whole
                    // body has arrived. The answer is built before the silent check, so a request
                    // left unanswered is still counted.
                    QByteArray answer = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                    // Silent mode keeps the socket open and writes nothing, so only the client's
                    // own timeout can end the check.
                    if (silent) return;
                    if (drip) {
                        // The timer is parented to the socket, so it goes away with it. At one
                        // byte per 20 ms, the roughly 100 bytes of headers alone take about two
                        // seconds. This branch never closes the socket, so the client sees steady
                        // progress but no end.
                        auto* timer = new QTimer(socket);
                        // `sent` is a mutable capture held by this lambda, so the position
                        // survives between ticks. Once every byte has gone out, ticks keep firing
                        // but write nothing.
                        QObject::connect(timer, &QTimer::timeout, socket, [socket, answer, sent = 0]() mutable {
                            if (sent < answer.size()) socket->write(answer.mid(sent++, 1));
                        });
                        timer->start(20);
                        return;
                    }
                    // Writes the whole answer at once, then closes. disconnectFromHost lets
                    // pending bytes be written before the connection closes.
                    socket->write(answer);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString address() const { return QStringLiteral("http://127.0.0.1:%1/feed.json").arg(server_.serverPort()); }
    // Stops accepting connections, so a later fetch to the saved address finds nothing listening.
    void close() { server_.close(); }

    QByteArray status = "200 OK";
    QByteArray body;
    // Counts complete request headers across all connections; tests read it to prove whether a
    // fetch happened.
    int requests = 0;
    // Answers nothing at all, or drips the answer one byte every 20 ms.
    bool silent = false;
    bool drip = false;

private:
    QTcpServer server_;
    QByteArray request_;
};

class AllowingDelegate : public UpdaterDelegate {
public:
    // Refuses only scheduled background checks, and only while `busy`; every other kind of check
    // is allowed.
    std::optional<UpdaterError> mayCheckForUpdates(UpdateCheckKind kind) override {
        if (busy && kind == UpdateCheckKind::scheduledBackground) return UpdaterError{"Tessarune.Updater", 1, "busy"};
        return std::nullopt;
    }
    // Marks the test as failed if called, because no path of the feed controller may ask about a
    // relaunch.
    bool shouldPostponeRelaunch(const AvailableUpdate&, std::function<void()>) override {
        ADD_FAILURE() << "the feed controller never offers a relaunch";
        return true;
    }
    bool busy = false;
};

class FeedUpdaterControllerTest : public ::testing::Test {
protected:
    // Builds a fresh controller wired to this fixture: notices go to `told` and quit requests
    // increment `quits`. `current` is read at call time, so a test sets it first. Passing
    // loopbackHook as false is how a plain http loopback feed is shown to be refused.
    std::unique_ptr<FeedUpdaterController> makeController(QString feed, bool loopbackHook = true) {
        FeedUpdaterController::Options options;
        options.feedAddress = std::move(feed);
        options.currentVersion = current;
        options.allowPlainHttpOnLoopback = loopbackHook;
        return std::make_unique<FeedUpdaterController>(
            UpdaterController::Context{delegate, [this](const UpdateNotice& n) { told.push_back(n); },
                                       [this] { ++quits; }},
            options);
    }
    // Waits (bounded) for the answer a real socket brings.
    bool waitForNotices(std::size_t count) {
        // Spins the event loop until enough notices have arrived or 10 s have passed; false means
        // the deadline passed.
        return QTest::qWaitFor([&] { return told.size() >= count; }, 10000);
    }

    LoopbackFeed feed;
    AllowingDelegate delegate;
    QString current = QStringLiteral("1.2.0");
    std::vector<UpdateNotice> told;
    int quits = 0;
};

TEST_F(FeedUpdaterControllerTest, TheUsersCheckIsAnsweredFromTheFeed) {
    using Kind = UpdateNotice::Kind;
    struct Row {
        const char* situation;
        QByteArray status;
        QByteArray body;
        Kind kind;
        const char* text;
        const char* page;
    };
    // A newer version is announced with its page. An equal version (1.2 against 1.2.0) or an older
    // one reads as up to date, with no page. Every malformed feed shares one failure text:
    // non-JSON, a suffixed version, an http page, a missing page, or a JSON array.
    const Row rows[] = {
        {"newer", "200 OK", R"({"version": "1.10.0", "page": "https://example.org/get"})", Kind::updateAvailable,
         "Tessarune 1.10.0 is available (this is 1.2.0). Get it from https://example.org/get",
         "https://example.org/get"},
        {"same", "200 OK", R"({"version": "1.2", "page": "https://example.org/get"})", Kind::upToDate,
         "Tessarune 1.2.0 is the newest version.", ""},
        {"older", "200 OK", R"({"version": "1.1.9", "page": "https://example.org/get"})", Kind::upToDate,
         "Tessarune 1.2.0 is the newest version.", ""},
        {"not JSON", "200 OK", "<html>", Kind::failed,
         "Could not check for updates: the update feed does not give a version and an https page address.", ""},
        {"version not numeric", "200 OK", R"({"version": "2.0-rc1", "page": "https://example.org/get"})",
         Kind::failed,
         "Could not check for updates: the update feed does not give a version and an https page address.", ""},
        {"page not https", "200 OK", R"({"version": "9.0", "page": "http://example.org/get"})", Kind::failed,
         "Could not check for updates: the update feed does not give a version and an https page address.", ""},
        {"no page", "200 OK", R"({"version": "9.0"})", Kind::failed,
         "Could not check for updates: the update feed does not give a version and an https page address.", ""},
        {"JSON array", "200 OK", R"(["9.0", "https://example.org/get"])", Kind::failed,
         "Could not check for updates: the update feed does not give a version and an https page address.", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        // Notices from the previous row are dropped, so each row sees only its own.
        told.clear();
        feed.status = row.status;
        feed.body = row.body;
        auto controller = makeController(feed.address());
        controller->checkForUpdates();
        ASSERT_TRUE(waitForNotices(1));
        // Exactly one notice per user check; a second would mean the controller reported twice.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].kind, row.kind);
        EXPECT_EQ(told[0].text, QString::fromUtf8(row.text));
        EXPECT_EQ(told[0].page, QUrl(row.page));
    }
    // No row makes the controller ask to quit.
    EXPECT_EQ(quits, 0);
}

TEST_F(FeedUpdaterControllerTest, AFailedFetchIsReportedToTheUser) {
    // An HTTP error status counts as a failed fetch even with a parseable body. Only the message
    // prefix is checked here.
    feed.status = "404 Not Found";
    feed.body = "{}";
    auto controller = makeController(feed.address());
    controller->checkForUpdates();
    ASSERT_TRUE(waitForNotices(1));
    EXPECT_EQ(told[0].kind, UpdateNotice::Kind::failed);
    EXPECT_TRUE(told[0].text.startsWith("Could not check for updates: ")) << told[0].text.toStdString();

    // The address is saved first, because address() reads the port from the server, and after
    // close() it no longer holds one.
    QString address = feed.address();
    feed.close();  // unreachable: nothing listens there any more
    told.clear();
    auto unreachable = makeController(address);
    unreachable->checkForUpdates();
    ASSERT_TRUE(waitForNotices(1));
    EXPECT_EQ(told[0].kind, UpdateNotice::Kind::failed);
    EXPECT_TRUE(told[0].text.startsWith("Could not check for updates: ")) << told[0].text.toStdString();
}

TEST_F(FeedUpdaterControllerTest, AnOversizedFeedIsAbandoned) {
    // The padding alone equals maxFeedBytes, so with the fields around it the body must exceed the
    // limit. The expected text names that limit as 65536 bytes.
    feed.body = R"({"version": "9.0", "page": "https://example.org/get", "pad": ")" +
                QByteArray(FeedUpdaterController::maxFeedBytes, 'x') + R"("})";
    auto controller = makeController(feed.address());
    controller->checkForUpdates();
    ASSERT_TRUE(waitForNotices(1));
    EXPECT_EQ(told[0].kind, UpdateNotice::Kind::failed);
    EXPECT_EQ(told[0].text, QStringLiteral("Could not check for updates: the update feed is larger than 65536 bytes."));
}

// A feed that names an absurd version is no feed: the user is not shown a dialog of its digits.
TEST_F(FeedUpdaterControllerTest, AnAbsurdVersionIsNoVersion) {
    // 60000 nines plus about 45 bytes of JSON stay under the 65536-byte limit, so the size check
    // passes and the version itself must be rejected.
    feed.body = R"({"version": ")" + QByteArray(60000, '9') + R"(", "page": "https://example.org/get"})";
    auto controller = makeController(feed.address());
    controller->checkForUpdates();
    ASSERT_TRUE(waitForNotices(1));
    EXPECT_EQ(told[0].kind, UpdateNotice::Kind::failed);
    EXPECT_EQ(told[0].text,
              "Could not check for updates: the update feed does not give a version and an https page address.");
}

// A server that never answers, or drips its answer byte by byte, ends the check within its bound;
// the user reads that the server did not answer, not a network library's text.
TEST_F(FeedUpdaterControllerTest, AServerThatDoesNotAnswerInTimeEndsTheCheck) {
    feed.body = R"({"version": "9.0", "page": "https://example.org/get"})";
    for (bool drip : {false, true}) {
        SCOPED_TRACE(drip ? "dripping" : "silent");
        feed.silent = !drip;
        feed.drip = drip;
        told.clear();
        FeedUpdaterController::Options options;
        options.feedAddress = feed.address();
        options.currentVersion = current;
        options.allowPlainHttpOnLoopback = true;
        // Each setup leaves only one timeout able to fire. Silent mode pairs a 100 ms transfer
        // timeout with a 10 s total bound, so the transfer timeout ends it. Dripping keeps bytes
        // flowing under a 10 s transfer timeout, so only the 300 ms check timeout can end it. Both
        // must give the same no-answer text.
        options.transferTimeout = std::chrono::milliseconds(drip ? 10000 : 100);
        options.checkTimeout = std::chrono::milliseconds(drip ? 300 : 10000);
        // Built on the stack inside the loop, so each setup's controller is destroyed before the
        // next one; its quit callback does nothing.
        FeedUpdaterController controller(
            UpdaterController::Context{delegate, [this](const UpdateNotice& n) { told.push_back(n); }, [] {}},
            options);
        controller.checkForUpdates();
        ASSERT_TRUE(waitForNotices(1));
        EXPECT_EQ(told[0].kind, UpdateNotice::Kind::failed);
        EXPECT_EQ(told[0].text, "Could not check for updates: the update server did not answer.");
    }
}

TEST_F(FeedUpdaterControllerTest, BackgroundChecksTellOnlyOfANewVersionAndOnlyOnce) {
    feed.body = R"({"version": "1.3.0", "page": "https://example.org/get"})";
    auto controller = makeController(feed.address());
    // The first background check sees 1.3.0, which is newer than the current 1.2.0, and tells the
    // user.
    controller->checkInBackground();
    ASSERT_TRUE(waitForNotices(1));
    EXPECT_EQ(told[0].kind, UpdateNotice::Kind::updateAvailable);

    // fetchFinished marks the end of each fetch whether or not a notice follows, which is what
    // lets the silent cases below be awaited.
    QSignalSpy fetched(controller.get(), &FeedUpdaterController::fetchFinished);
    controller->checkInBackground();  // the same version again: the user already knows
    ASSERT_TRUE(fetched.wait(10000));
    // Still a single notice: the repeated version was not announced again.
    EXPECT_EQ(told.size(), 1u);
    controller->checkForUpdates();  // but the user's own check always answers
    ASSERT_TRUE(waitForNotices(2));
    EXPECT_EQ(told[1].kind, UpdateNotice::Kind::updateAvailable);

    // Nothing newer, a malformed feed or an unreachable one: background checks stay silent.
    told.clear();
    // An equal version and a non-JSON body, each fetched once in the background; neither may
    // produce a notice.
    for (QByteArray body : {QByteArray(R"({"version": "1.2.0", "page": "https://example.org/get"})"),
                            QByteArray("garbage")}) {
        feed.body = body;
        controller->checkInBackground();
        ASSERT_TRUE(fetched.wait(10000));
    }
    feed.close();
    controller->checkInBackground();
    ASSERT_TRUE(fetched.wait(10000));
    EXPECT_TRUE(told.empty());
    // Five requests: two background checks and one user check of 1.3.0, then the two bodies above.
    // The check after close() reaches no server and is not counted.
    EXPECT_EQ(feed.requests, 5);
}

TEST_F(FeedUpdaterControllerTest, ABackgroundCheckRefusedByTheDelegateFetchesNothing) {
    feed.body = R"({"version": "9.0", "page": "https://example.org/get"})";
    auto controller = makeController(feed.address());
    delegate.busy = true;
    // The busy delegate refuses this check. The 50 ms wait gives a stray fetch time to show up in
    // `requests`.
    controller->checkInBackground();
    QTest::qWait(50);
    EXPECT_EQ(feed.requests, 0);
    EXPECT_TRUE(told.empty());
}

TEST_F(FeedUpdaterControllerTest, WithoutAFeedTheUserIsPointedToThePackageManager) {
    auto controller = makeController(QString());
    controller->start();
    controller->checkInBackground();
    EXPECT_TRUE(told.empty());
    // With no feed address, the user's check answers synchronously: the notice is counted right
    // after the call with no wait, and the background check before it added nothing.
    controller->checkForUpdates();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, UpdateNotice::Kind::managedBySystem);
    EXPECT_EQ(told[0].text, QString("Tessarune updates come with your system's package manager."));
}

TEST_F(FeedUpdaterControllerTest, OnlyHttpsFeedsAreFetched) {
    feed.body = R"({"version": "9.0", "page": "https://example.org/get"})";
    struct Row {
        const char* situation;
        QString address;
        bool loopbackHook;
    };
    // The rows are loopback http without the hook, http to another host with the hook, another
    // scheme, and an https address with no host. Each is refused before any network use, since the
    // notice is read with no wait.
    const Row rows[] = {
        {"plain http on loopback without the test hook", feed.address(), false},
        {"plain http elsewhere even with the hook", QStringLiteral("http://example.org/feed.json"), true},
        {"ftp", QStringLiteral("ftp://127.0.0.1/feed.json"), true},
        {"not an address", QStringLiteral("https://"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        told.clear();
        auto controller = makeController(row.address, row.loopbackHook);
        controller->checkInBackground();
        controller->checkForUpdates();
        // One notice although both checks ran: the background check stays silent about the bad
        // address, and the user's check reports it.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].kind, UpdateNotice::Kind::failed);
        EXPECT_EQ(told[0].text,
                  QString("Could not check for updates: the update feed address is not an https address."));
    }
    QTest::qWait(50);
    // No row reached the loopback server, not even the first, whose address is the server's own.
    EXPECT_EQ(feed.requests, 0);
}

TEST_F(FeedUpdaterControllerTest, ADevelopmentBuildIsOlderThanAnyRelease) {
    // "dev" is not a comparable version (see the table above). The controller is expected to treat
    // it as older than any release, so even 0.1.0 is offered.
    current = QStringLiteral("dev");
    feed.body = R"({"version": "0.1.0", "page": "https://example.org/get"})";
    auto controller = makeController(feed.address());
    controller->checkForUpdates();
    ASSERT_TRUE(waitForNotices(1));
    EXPECT_EQ(told[0].kind, UpdateNotice::Kind::updateAvailable);
}

}  // namespace
}  // namespace tessarune

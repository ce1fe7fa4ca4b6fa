/*
 * Runs DBusPowerActivity against a private dbus-daemon started for each fixture. Fake
 * login-manager and screen-saver services are registered as virtual objects on a separate named
 * connection. The daemon's address goes into both bus environment variables, so a
 * DBusPowerActivity built with no arguments reaches the fakes. The tests check three things: that
 * begin sends one Inhibit to each service, that the login manager's pipe descriptor stays held
 * until end, and that end sends UnInhibit with the cookie and drops the descriptor. Other cases
 * cover a bus without the services, an unreachable bus and an empty set of buses.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Tessarune/DBusPowerActivity.hpp"

namespace tessarune {
namespace {

// Passed to begin and expected verbatim as the reason argument in both Inhibit calls.
const char* const kReason = "Tessarune is calibrating or guiding the mount";

// A message bus of the test's own, in a temporary folder.
class PrivateBus {
public:
    // Writes a session-type config that listens on a socket in the temporary folder, with a
    // default policy allowing any send, ownership and eavesdropping. It then starts dbus-daemon in
    // the foreground with --print-address=1, so the address arrives on its standard output.
    PrivateBus() {
        QString config = dir_.filePath("bus.conf");
        QFile file(config);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)").arg(dir_.filePath("socket")).toUtf8());
        file.close();
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
        EXPECT_TRUE(daemon_.waitForStarted(10000)) << "dbus-daemon is needed (scripts/setup.sh)";
        // Waits for a whole line. The loop also ends when waitForReadyRead times out, leaving
        // address empty, which SetUp then reports.
        while (!daemon_.canReadLine() && daemon_.waitForReadyRead(10000)) {
        }
        address = QString::fromUtf8(daemon_.readLine()).trimmed();
        EXPECT_FALSE(address.isEmpty());
    }
    // terminate asks the daemon to exit; kill follows only if it is still running after five
    // seconds, and the last wait reaps it.
    ~PrivateBus() {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) daemon_.kill();
        daemon_.waitForFinished(5000);
    }

    QString address;

private:
    // Declared before daemon_, so the folder holding the socket and config is removed only after
    // the daemon object is gone.
    QTemporaryDir dir_;
    QProcess daemon_;
};

// The login manager: Inhibit hands out the read end of a pipe, so the test sees (through the write
// end) whether the caller still holds it.
class FakeLogind : public QDBusVirtualObject {
public:
    // Closes the write ends kept for lastHeld; each read end was closed when its reply was built.
    ~FakeLogind() override {
        for (int fd : writeEnds) ::close(fd);
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Only Inhibit on the login manager's interface is answered; anything else returns false
        // and stays unhandled.
        if (message.interface() != "org.freedesktop.login1.Manager" || message.member() != "Inhibit") return false;
        calls.push_back(message.arguments());
        int fds[2];
        if (::pipe(fds) != 0) return false;
        QDBusUnixFileDescriptor handed(fds[0]);  // a copy of its own
        ::close(fds[0]);
        // With the local read end closed, the pipe's readers are the handed copy and what the
        // caller receives, so once those close the write end sees no reader.
        writeEnds.push_back(fds[1]);
        connection.send(message.createReply(QVariant::fromValue(handed)));
        return true;
    }
    // Whether the last inhibitor's descriptor is still open somewhere (in the caller).
    bool lastHeld() const {
        // Polls the write end without waiting. A pipe's write end reports POLLERR once every read
        // end is closed, so its absence means the caller still holds the descriptor. It needs at
        // least one Inhibit call first, since back() on an empty vector is not valid.
        pollfd probe{writeEnds.back(), POLLOUT, 0};
        ::poll(&probe, 1, 0);
        return (probe.revents & POLLERR) == 0;
    }

    std::vector<QVariantList> calls;
    std::vector<int> writeEnds;
};

// Answers Inhibit with the fixed cookie 42 and records the first argument of each UnInhibit, so a
// test can check that the cookie given out is the one released.
class FakeScreenSaver : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.ScreenSaver") return false;
        if (message.member() == "Inhibit") {
            inhibits.push_back(message.arguments());
            connection.send(message.createReply(QVariant::fromValue(42u)));
            return true;
        }
        if (message.member() == "UnInhibit") {
            unInhibits.push_back(message.arguments().value(0).toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }
    std::vector<QVariantList> inhibits;
    std::vector<uint> unInhibits;
};

// Points both buses at `address` through the environment for the test's lifetime.
class BusEnvironment {
public:
    explicit BusEnvironment(const QString& address) {
        for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
            // Remembers whether each variable was set, so the destructor can restore a set value
            // and unset one that was absent.
            saved_.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
            qputenv(name, address.toUtf8());
        }
    }
    ~BusEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

class DBusPowerActivityTest : public ::testing::Test {
protected:
    // Stops the test at once when the daemon gave no address; otherwise the environment points at
    // it until the fixture is destroyed.
    void SetUp() override {
        ASSERT_FALSE(bus.address.isEmpty());
        environment.emplace(bus.address);
    }
    // Unregisters the virtual objects and drops the named connection, so no call reaches the fakes
    // after they are destroyed and the next test can reuse the name.
    void TearDown() override {
        if (services) {
            services->unregisterObject("/org/freedesktop/login1");
            services->unregisterObject("/org/freedesktop/ScreenSaver");
        }
        QDBusConnection::disconnectFromBus("fake-power-services");
    }
    void registerServices() {
        // A named connection separate from any the activity opens, so the fake services and the
        // caller are different bus clients.
        services.emplace(QDBusConnection::connectToBus(bus.address, "fake-power-services"));
        ASSERT_TRUE(services->isConnected());
        ASSERT_TRUE(services->registerVirtualObject("/org/freedesktop/login1", &logind));
        ASSERT_TRUE(services->registerVirtualObject("/org/freedesktop/ScreenSaver", &screenSaver));
        ASSERT_TRUE(services->registerService("org.freedesktop.login1"));
        ASSERT_TRUE(services->registerService("org.freedesktop.ScreenSaver"));
    }
    bool bothInhibited() {
        // qWaitFor keeps processing events while it polls, which lets the virtual objects receive
        // the calls; it gives up after ten seconds.
        return QTest::qWaitFor([&] { return logind.calls.size() == 1 && screenSaver.inhibits.size() == 1; }, 10000);
    }
    bool released() {
        // Released means one UnInhibit has arrived and the caller has closed its copy of the
        // pipe's read end.
        return QTest::qWaitFor([&] { return screenSaver.unInhibits.size() == 1 && !logind.lastHeld(); }, 10000);
    }

    // Declared first, so the daemon is started before and stopped after every other member;
    // services, declared last, is destroyed first.
    PrivateBus bus;
    std::optional<BusEnvironment> environment;
    FakeLogind logind;
    FakeScreenSaver screenSaver;
    std::optional<QDBusConnection> services;
};

TEST_F(DBusPowerActivityTest, BeginAndEndReachLogindAndTheScreenSaverOnceEach) {
    registerServices();
    DBusPowerActivity activity;
    std::optional<PowerActivity::Token> token;
    // begin is called on another thread, which is joined before the checks.
    std::thread([&] { token = activity.begin(kReason); }).join();  // from another thread, as the session's
    ASSERT_TRUE(token.has_value());

    ASSERT_TRUE(bothInhibited());
    EXPECT_EQ(logind.calls[0], (QVariantList{"sleep:idle", "Tessarune", kReason, "block"}));
    EXPECT_EQ(screenSaver.inhibits[0], (QVariantList{"Tessarune", kReason}));
    QTest::qWait(100);  // the answers travel back
    EXPECT_TRUE(logind.lastHeld()) << "the inhibitor's descriptor must be held until the end";
    EXPECT_TRUE(screenSaver.unInhibits.empty());

    std::thread([&] { activity.end(*token); }).join();
    ASSERT_TRUE(released());
    EXPECT_EQ(screenSaver.unInhibits, std::vector<uint>{42u});
    activity.end(*token);  // a second end changes nothing
    QTest::qWait(100);
    // All counts stay at one, so the second end sent no new call.
    EXPECT_EQ(logind.calls.size(), 1u);
    EXPECT_EQ(screenSaver.inhibits.size(), 1u);
    EXPECT_EQ(screenSaver.unInhibits.size(), 1u);
}

TEST_F(DBusPowerActivityTest, AnEndBeforeTheAnswersArriveStillReleasesBoth) {
    registerServices();
    DBusPowerActivity activity;
    auto token = activity.begin(kReason);
    ASSERT_TRUE(token.has_value());
    // end comes before the event loop has run, so no reply is back yet; both services are still
    // released once the replies arrive.
    activity.end(*token);
    ASSERT_TRUE(bothInhibited());
    ASSERT_TRUE(released());
    EXPECT_EQ(screenSaver.unInhibits, std::vector<uint>{42u});
}

TEST_F(DBusPowerActivityTest, ABusWithoutTheServicesIsNoError) {
    DBusPowerActivity activity;
    // No services are registered, so the Inhibit calls get no answer; begin still returns a token
    // and end accepts it.
    auto token = activity.begin(kReason);
    ASSERT_TRUE(token.has_value());
    QTest::qWait(100);
    activity.end(*token);
    QTest::qWait(100);
}

TEST(DBusPowerActivityWithoutBus, IsASilentNoOp) {
    // Both buses point at a path that cannot exist, so begin returns nullopt and end with any
    // token does nothing.
    BusEnvironment nowhere(QStringLiteral("unix:path=/nonexistent/tessarune-test-bus"));
    DBusPowerActivity activity;
    EXPECT_EQ(activity.begin(kReason), std::nullopt);
    activity.end(1);
    QTest::qWait(50);

    // Built with an empty Buses, begin also returns nullopt.
    DBusPowerActivity none(DBusPowerActivity::Buses{});
    EXPECT_EQ(none.begin(kReason), std::nullopt);
    none.end(1);
}

}  // namespace
}  // namespace tessarune

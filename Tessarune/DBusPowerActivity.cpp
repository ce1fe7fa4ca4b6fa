/*
 * Keeps the machine from sleeping and the screen from blanking while an activity runs, by asking
 * logind on the system bus and the screen saver service on the session bus. DBusPowerActivity
 * hands out tokens on any thread and queues each begin or end to the Agent, which lives on the
 * thread that made the activity and does all bus work there, asynchronously. The Agent keeps one
 * Hold per token: the logind descriptor, the screen saver cookie, and whether the token has ended.
 * An end may come before the replies to its begin, so each reply checks that flag and gives back
 * what it got.
 */
#include "Tessarune/DBusPowerActivity.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QFileInfo>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <map>
#include <utility>

namespace tessarune {

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kScreenSaverInterface = QStringLiteral("org.freedesktop.ScreenSaver");

// Each Agent takes two numbers from this counter, so every named connection in the process differs
// and no two agents share a bus connection.
std::atomic<int> connectionCounter{0};

QDBusConnection connectToBusAt(const QString& address, const QString& name) {
    // A connection known only by a name that was never connected reports isConnected() as false,
    // which is how an empty address leaves a bus unused.
    if (address.isEmpty()) return QDBusConnection(name);  // never connected
    return QDBusConnection::connectToBus(address, name);
}

}  // namespace

// Lives on the thread that made the activity and carries out every bus call there.
class DBusPowerActivity::Agent : public QObject {
public:
    Agent(const Buses& buses)
        : systemName_(QStringLiteral("tessarune-power-system-%1").arg(++connectionCounter)),
          sessionName_(QStringLiteral("tessarune-power-session-%1").arg(++connectionCounter)),
          system_(connectToBusAt(buses.system, systemName_)),
          session_(connectToBusAt(buses.session, sessionName_)) {}

    ~Agent() override {
        // Every hold still kept gives back its descriptor and cookie before the named connections
        // are dropped.
        for (auto& [token, hold] : holds_) release(hold);
        holds_.clear();
        QDBusConnection::disconnectFromBus(systemName_);
        QDBusConnection::disconnectFromBus(sessionName_);
    }

    bool anyBus() const { return system_.isConnected() || session_.isConnected(); }

    void begin(Token token, const QString& reason) {
        Hold& hold = holds_[token];
        if (system_.isConnected()) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindInterface, QStringLiteral("Inhibit"));
            // logind's Inhibit takes what to block, who asks, why, and the mode; "block" keeps
            // sleep and idle off while the returned descriptor stays open.
            call << QStringLiteral("sleep:idle") << QString::fromLatin1(applicationName) << reason
                 << QStringLiteral("block");
            ++hold.pending;
            watch(system_.asyncCall(call), [this, token](const QDBusPendingCall& done) {
                QDBusPendingReply<QDBusUnixFileDescriptor> reply = done;
                Hold& held = holds_[token];
                if (reply.isValid() && !held.ended) held.lock = reply.value();
                // An ended hold drops the descriptor here, which lets the inhibitor go.
                settle(token);
            });
        }
        if (session_.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath,
                                                               kScreenSaverInterface, QStringLiteral("Inhibit"));
            call << QString::fromLatin1(applicationName) << reason;
            ++hold.pending;
            watch(session_.asyncCall(call), [this, token](const QDBusPendingCall& done) {
                QDBusPendingReply<uint> reply = done;
                Hold& held = holds_[token];
                if (reply.isValid()) {
                    held.cookie = reply.value();
                    // An end that came first gets the cookie handed straight back, so the screen
                    // saver does not stay inhibited.
                    if (held.ended) unInhibit(held);
                }
                settle(token);
            });
        }
        settle(token);
    }

    void end(Token token) {
        auto found = holds_.find(token);
        if (found == holds_.end()) return;
        // Marked before the release, so a reply still on its way sees the flag and gives back its
        // lock or cookie instead of keeping it.
        found->second.ended = true;
        release(found->second);
        settle(token);
    }

private:
    struct Hold {
        std::optional<QDBusUnixFileDescriptor> lock;
        std::optional<uint> cookie;
        int pending = 0;
        bool ended = false;
    };

    template <typename OnDone>
    void watch(const QDBusPendingCall& call, OnDone onDone) {
        // The watcher is a child of the Agent and the connection's context is the Agent, so no
        // callback runs once the Agent is gone.
        auto* watcher = new QDBusPendingCallWatcher(call, this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                         [onDone = std::move(onDone)](QDBusPendingCallWatcher* finished) {
                             finished->deleteLater();
                             onDone(*finished);
                         });
    }

    void release(Hold& hold) {
        // Drops this hold's copy of the descriptor; once no copy is left, logind lets the
        // inhibitor go.
        hold.lock.reset();
        unInhibit(hold);
    }

    void unInhibit(Hold& hold) {
        if (!hold.cookie) return;
        QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath,
                                                           kScreenSaverInterface, QStringLiteral("UnInhibit"));
        call << *hold.cookie;
        // Cleared before the call goes out, so a second release of the same hold sends nothing.
        hold.cookie.reset();
        session_.asyncCall(call);  // nothing to do with the answer
    }

    // Forgets a hold that has ended and has no answer outstanding.
    void settle(Token token) {
        auto found = holds_.find(token);
        if (found != holds_.end() && found->second.ended && found->second.pending == 0) holds_.erase(found);
    }

    QString systemName_;
    QString sessionName_;
    QDBusConnection system_;
    QDBusConnection session_;
    std::map<Token, Hold> holds_;
};

DBusPowerActivity::Buses DBusPowerActivity::Buses::fromEnvironment() {
    Buses buses;
    buses.system = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS",
                                        QStringLiteral("unix:path=/run/dbus/system_bus_socket"));
    buses.session = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (buses.session.isEmpty()) {
        QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        // XDG_RUNTIME_DIR=/run/user/1000 with a socket at /run/user/1000/bus gives
        // "unix:path=/run/user/1000/bus"; without that file the session bus stays empty.
        if (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus")))
            buses.session = QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
    }
    return buses;
}

// anyBus_ is read once here, so begin and end can test it on any thread without touching the
// Agent; agent_ is declared first, so it is set by then.
DBusPowerActivity::DBusPowerActivity(Buses buses) : agent_(new Agent(buses)), anyBus_(agent_->anyBus()) {}

DBusPowerActivity::~DBusPowerActivity() {
    delete agent_;  // calls still posted to it are dropped with it
}

std::optional<PowerActivity::Token> DBusPowerActivity::begin(std::string reason) {
    if (!anyBus_) return std::nullopt;
    // Atomic, so tokens taken on different threads never repeat; they count up from 1.
    Token token = next_.fetch_add(1);
    QString text = QString::fromStdString(reason);
    // Queued to the Agent's thread, where its connections and holds are touched; it runs when that
    // thread's event loop next turns.
    QMetaObject::invokeMethod(agent_, [agent = agent_, token, text] { agent->begin(token, text); },
                              Qt::QueuedConnection);
    return token;
}

void DBusPowerActivity::end(Token token) {
    if (!anyBus_) return;
    QMetaObject::invokeMethod(agent_, [agent = agent_, token] { agent->end(token); }, Qt::QueuedConnection);
}

}  // namespace tessarune

#pragma once

#include <QString>
#include <atomic>
#include <optional>
#include <string>

#include "session/PowerActivity.hpp"

namespace tessarune {

// Keeps the computer awake over D-Bus: a logind "sleep:idle" block inhibitor on the system bus
// (its file descriptor held until `end`) and an org.freedesktop.ScreenSaver inhibition on the
// session bus. `begin` and `end` may be called from any thread; they only post to the thread that
// made this object (the main thread, whose event loop carries the calls out), and every bus call
// is asynchronous. Without a bus, or without the services, nothing happens and nothing is reported.
class DBusPowerActivity final : public PowerActivity {
public:
    static constexpr const char* applicationName = "Tessarune";

    // Bus addresses; empty: that bus is not used.
    struct Buses {
        QString system;
        QString session;
        // DBUS_SYSTEM_BUS_ADDRESS (else the standard system socket) and DBUS_SESSION_BUS_ADDRESS
        // (else the user's bus under XDG_RUNTIME_DIR, when there is one).
        static Buses fromEnvironment();
    };

    // Connects to the buses; make it on the thread whose event loop should run the calls.
    explicit DBusPowerActivity(Buses buses = Buses::fromEnvironment());
    ~DBusPowerActivity() override;
    DBusPowerActivity(const DBusPowerActivity&) = delete;
    DBusPowerActivity& operator=(const DBusPowerActivity&) = delete;

    // Nothing when neither bus could be reached.
    std::optional<Token> begin(std::string reason) override;
    void end(Token token) override;

private:
    class Agent;
    Agent* agent_;
    bool anyBus_ = false;
    std::atomic<Token> next_{1};
};

}  // namespace tessarune

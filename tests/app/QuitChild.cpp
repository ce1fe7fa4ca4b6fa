// A child process for the quit tests: the whole application (its entry function) on a recording
// session backend, quit by SIGTERM once it runs.
//   quit_child never    the session never finishes its shutdown
//   quit_child prompt   the session finishes its shutdown as soon as it is asked
// Prints "LC_NUMERIC=<locale>" once the application is up, "quitting" right before the signal
// and "returned <status>" when the entry function returns.
#include <QTimer>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Tessarune/TessaruneApp.hpp"
#include "tests/Tessarune/AppModelFixture.hpp"

int main(int argc, char** argv) {
    using namespace tessarune;
    const std::string mode = argc > 1 ? argv[1] : "never";
    AppModelFixture fixture;

    AppHooks hooks;
    hooks.makeEnvironment = [&fixture] { return fixture.environment(); };
    hooks.started = [&](TessaruneApp& app) {
        std::printf("LC_NUMERIC=%s\n", std::setlocale(LC_NUMERIC, nullptr));
        QTimer::singleShot(0, &app, [&] {
            std::printf("quitting\n");
            std::fflush(stdout);
            ::kill(::getpid(), SIGTERM);
        });
        if (mode == "prompt") {
            // Answers the shutdown as soon as the quit has asked for it.
            auto* poll = new QTimer(&app);
            QObject::connect(poll, &QTimer::timeout, poll, [&fixture, poll] {
                if (fixture.backend && !fixture.backend->shutdowns.empty()) {
                    poll->stop();
                    fixture.backend->shutdowns.front()();
                }
            });
            poll->start(1);
        }
    };
    const int status = runTessaruneApp(argc, argv, std::move(hooks));
    std::printf("returned %d\n", status);
    return status;
}

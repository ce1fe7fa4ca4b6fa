// A program run by hand (never by ctest): the real application on the X server named by DISPLAY,
// driven through its model on the simulated camera, to look at the window in given states or to
// measure what guiding costs. Run it the way run-end-to-end.sh runs the end-to-end program (a
// private Xvfb, a temporary data home).
//
//   screenshot_run <prefix> <width> <height> shots    calibrating, then stopped by user
//   screenshot_run <prefix> <width> <height> error    the "Camera disconnect" scenario's error
//   screenshot_run <prefix> <width> <height> cpu      processor share over 120 s of guiding
//
// Screenshots are written as <prefix>-<width>x<height>-<state>.png. The processor share is the
// process's user and system time from /proc over the wall time, in percent of one core.
#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "Simulation/SimulationScenario.hpp"
#include "Tessarune/AppModel.hpp"
#include "Tessarune/TessaruneApp.hpp"

namespace {

using namespace tessarune;
using Clock = std::chrono::steady_clock;

// The whole run gives up after this many seconds, counted from the Driver's construction, whatever
// step it is in; the time limit then sends it to the quit step.
constexpr double runLimitSeconds = 600;
// In cpu mode, guiding first runs this long unmeasured, and then the measured span is 120 s of
// wall time.
constexpr double settleBeforeMeasuring = 10;
constexpr double measuredSeconds = 120;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Flushing each line makes the output appear before the process is signalled to quit.
void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// The process's user and system time, seconds, from /proc/self/stat (fields 14 and 15).
double processCpuSeconds() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces: the fields counted start after its closing parenthesis.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // The text left after ") " starts at field 3 of the stat line, so the index starts at 3 and
    // reaches the user time (14) and the system time (15) by counting tokens.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    // Both times are in clock ticks; for example, 250 user plus 50 system ticks at 100 ticks per
    // second give 3.0 s.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

enum class Mode { shots, error, cpu };

// The app is the Driver's parent, so the app owns it. A 100 ms timer ticks a step machine that
// reads the model's snapshot and acts on the model or the window as each state is reached.
class Driver : public QObject {
public:
    Driver(TessaruneApp& app, std::string prefix, int width, int height, Mode mode)
        : QObject(&app), app_(app), prefix_(std::move(prefix)), width_(width), height_(height), mode_(mode) {
        connect(&timer_, &QTimer::timeout, this, &Driver::tick);
        timer_.start(100);
    }

private:
    // Shots mode goes connect, waitForMoon, waitForPulsing, shootCalibrating, waitForGuiding,
    // waitForStopped, quit. Error mode goes connect, waitForError, shootError, quit. Cpu mode goes
    // through waitForGuiding, then settle, measure and quit.
    enum class Step { connect, waitForError, waitForMoon, waitForPulsing, shootCalibrating, waitForGuiding,
                      settle, measure, waitForStopped, shootError, quit, done };

    const std::optional<SessionSnapshot>& snapshot() const { return app_.model()->snapshot(); }
    // This is false while no snapshot has been published yet, so the waiting steps simply wait.
    bool inState(auto is) const { return snapshot() && is(snapshot()->state); }
    // Resetting stepStart_ makes each step's delay count from the moment that step was entered.
    void go(Step step) {
        step_ = step;
        stepStart_ = Clock::now();
    }

    // For example, prefix "out" at 1280x800 in state "error" gives out-1280x800-error.png. The
    // size line is printed even when saving failed.
    void shoot(const std::string& state) {
        QMainWindow* window = app_.window();
        const QImage image = window->screen()->grabWindow(window->winId()).toImage();
        const std::string path = prefix_ + "-" + std::to_string(width_) + "x" + std::to_string(height_) + "-" + state + ".png";
        if (!image.save(QString::fromStdString(path))) say("cannot write " + path);
        say("screenshot " + path + " (" + std::to_string(image.width()) + "x" + std::to_string(image.height()) + ")");
    }

    void tick() {
        if (step_ != Step::done && secondsSince(start_) > runLimitSeconds) {
            say("gave up waiting at step " + std::to_string(static_cast<int>(step_)));
            go(Step::quit);
        }
        switch (step_) {
            case Step::connect:
                // While the step is connect, each tick resizes the window, and in error mode each
                // tick also sets the scenario, until a snapshot exists and the camera is
                // connected.
                app_.window()->resize(width_, height_);
                if (mode_ == Mode::error) {
                    for (const auto& scenario : SimulationScenario::builtIn()) {
                        if (scenario.name == "Camera disconnect") app_.model()->setScenario(scenario);
                    }
                }
                if (!snapshot()) break;
                // Only the simulated camera's id is connected. If it is not listed, the step stays
                // at connect and tries again on the next tick.
                for (const auto& camera : app_.model()->cameras()) {
                    if (camera.id != "simulated-asi220mm-mini") continue;
                    app_.model()->connectCamera(camera.id);
                    go(mode_ == Mode::error ? Step::waitForError : Step::waitForMoon);
                }
                break;
            case Step::waitForError:
                if (inState([](const AppState& s) { return s.is<AppState::Error>(); })) go(Step::shootError);
                break;
            case Step::shootError:
                // The error screenshot is taken one second after the Error state is first seen.
                if (secondsSince(stepStart_) < 1.0) break;
                shoot("error");
                go(Step::quit);
                break;
            case Step::waitForMoon:
                // Calibration is asked for only once a detection exists and the calibrate control
                // is enabled.
                if (inState([](const AppState& s) { return s.is<AppState::Detecting>(); }) && snapshot()->detection &&
                    app_.model()->isEnabled(ControlKind::calibrate)) {
                    app_.model()->calibrateAndGuide();
                    go(Step::waitForPulsing);
                }
                break;
            case Step::waitForPulsing: {
                const auto& progress = snapshot()->calibration.progress;
                // This waits for a calibration step with a direction, so that the screenshot shows
                // calibration pulsing rather than its start.
                if (inState([](const AppState& s) { return s.is<AppState::Calibrating>(); }) && progress &&
                    progress->direction && progress->step >= 1) {
                    go(mode_ == Mode::shots ? Step::shootCalibrating : Step::waitForGuiding);
                }
                break;
            }
            case Step::shootCalibrating:
                // The calibrating screenshot is taken 0.6 s after pulsing is seen.
                if (secondsSince(stepStart_) < 0.6) break;
                shoot("calibrating");
                go(Step::waitForGuiding);
                break;
            case Step::waitForGuiding:
                if (!inState([](const AppState& s) { return s.is<AppState::Guiding>(); })) break;
                if (mode_ == Mode::cpu) {
                    go(Step::settle);
                } else if (snapshot()->recentErrors.size() >= 5) {
                    auto* stop = app_.window()->findChild<QAbstractButton*>(QStringLiteral("stopButton"));
                    if (stop) QTest::mouseClick(stop, Qt::LeftButton);
                    go(Step::waitForStopped);
                }
                break;
            case Step::waitForStopped:
                // Stopped must hold for more than one second after the click before the screenshot
                // is taken.
                if (inState([](const AppState& s) { return s.is<AppState::Stopped>(); }) && secondsSince(stepStart_) > 1.0) {
                    shoot("stopped");
                    go(Step::quit);
                }
                break;
            case Step::settle:
                if (secondsSince(stepStart_) < settleBeforeMeasuring) break;
                cpuStart_ = processCpuSeconds();
                go(Step::measure);
                break;
            case Step::measure: {
                // Leaving the Guiding state aborts the measurement, so the figure always covers
                // guiding alone.
                if (!inState([](const AppState& s) { return s.is<AppState::Guiding>(); })) {
                    say("guiding ended before the measurement did");
                    go(Step::quit);
                    break;
                }
                const double wall = secondsSince(stepStart_);
                if (wall < measuredSeconds) break;
                // For example, 3.6 s of processor time over 120 s of wall time prints 3.00 % of
                // one core.
                const double cpu = processCpuSeconds() - cpuStart_;
                char line[160];
                std::snprintf(line, sizeof line, "cpu %.2f s over %.1f s of guiding: %.2f %% of one core", cpu, wall,
                              100.0 * cpu / wall);
                say(line);
                go(Step::quit);
                break;
            }
            case Step::quit:
                // Moving to done before the signal means later ticks neither signal again nor trip
                // the time limit.
                go(Step::done);
                ::kill(::getpid(), SIGTERM);
                break;
            case Step::done:
                break;
        }
    }

    TessaruneApp& app_;
    std::string prefix_;
    int width_;
    int height_;
    Mode mode_;
    QTimer timer_;
    Step step_ = Step::connect;
    // The time limit's start is fixed when the Driver is made, that is, once the app has started.
    Clock::time_point start_ = Clock::now();
    Clock::time_point stepStart_ = Clock::now();
    double cpuStart_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Exactly four arguments are needed; any other count leaves the mode empty, which prints the
    // usage and returns 2.
    const std::string modeName = argc == 5 ? argv[4] : "";
    if (modeName != "shots" && modeName != "error" && modeName != "cpu") {
        std::fprintf(stderr, "usage: %s <prefix> <width> <height> shots|error|cpu\n", argv[0]);
        return 2;
    }
    const Mode mode = modeName == "shots" ? Mode::shots : modeName == "error" ? Mode::error : Mode::cpu;
    const std::string prefix = argv[1];
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    AppHooks hooks;
    // The Driver is made once the application has started, and it takes the app as its parent.
    hooks.started = [&](TessaruneApp& app) { new Driver(app, prefix, width, height, mode); };
    // Only this program's own arguments follow; Qt sees none of them.
    int qtArgc = 1;
    // The program's status is the application's own return status.
    return runTessaruneApp(qtArgc, argv, std::move(hooks));
}

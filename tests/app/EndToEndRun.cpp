// The end-to-end run: the real application (its entry function, the production environment) on
// the X server named by DISPLAY, driven by Qt Test clicks on the named widgets of the main window.
// It connects the simulated camera, waits for Ready, presses "Calibrate & Guide", waits for
// Guiding, takes a screenshot of the window from the X server and probes its pixels at the
// widgets' places, turns the mouse wheel over the exposure range picker (which has no focus: the
// exposure must stay), clicks STOP through the X server as the export sheet opens (the click must
// stop guiding), then reconnects: it puts a target far from the Moon by a click in the preview,
// disconnects, connects the camera again and presses "Calibrate & Guide", which must guide at the
// Moon's position and never at the target of the earlier connection. Then it sends itself SIGTERM.
// Once the application has ended it reads the session log under XDG_DATA_HOME back. The real
// clicks and wheel notches go through the X server's test extension, as a mouse's would.
//
//   end_to_end_run <screenshot.png>
//
// run-end-to-end.sh starts Xvfb and gives the run a temporary data home. The last line is
// "END-TO-END PASSED" or "END-TO-END FAILED: <why>".
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/AppNotifications.hpp"
#include "Tessarune/MainWindow.hpp"
#include "Tessarune/TessaruneApp.hpp"
#include "Tessarune/model/PanelData.hpp"

namespace {

using namespace tessarune;
using Clock = std::chrono::steady_clock;

// The connect menu is searched by this exact text on both connections; a renamed menu item fails
// the run with "no item".
const QString simulatedCameraItem = QStringLiteral("Simulated ASI220MM Mini (simulation)");
const QString stoppedByUser = QStringLiteral("Guiding stopped by user.");

// Elapsed seconds as a double, used both for the log timestamps and for each step's time limit.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void say(const std::string& text) {
    // The start is fixed on the first call, so every logged time counts from the first message of
    // the run.
    static const Clock::time_point start = Clock::now();
    std::printf("[%7.2f s] %s\n", secondsSince(start), text.c_str());
    // Flushing after every line keeps the log in order and complete even when the process ends by
    // SIGTERM.
    std::fflush(stdout);
}

// Colour classes the probes count.
bool isRed(QRgb p) { return qRed(p) >= 200 && qGreen(p) <= 110 && qBlue(p) <= 110; }
// Green must clearly dominate red: (100, 200, 120) counts, with a difference of 100 ≥ 60, while
// (140, 180, 100) fails on red > 130.
bool isOverlayGreen(QRgb p) { return qGreen(p) >= 150 && qRed(p) <= 130 && qBlue(p) <= 150 && qGreen(p) - qRed(p) >= 60; }
bool isMoonGrey(QRgb p) {
    const int r = qRed(p), g = qGreen(p), b = qBlue(p);
    // A grey pixel has channels within 6 of each other and red of at least 90, so (150, 152, 148)
    // counts as lit disk and (80, 80, 80) is too dark to count.
    return r >= 90 && std::abs(r - g) <= 6 && std::abs(g - b) <= 6;
}

// One pixel can land in several colour classes at once, and distinct counts different colours only
// up to 64.
struct RegionCounts {
    int total = 0;
    int red = 0;
    int green = 0;
    int grey = 0;
    int distinct = 0;
};

RegionCounts countRegion(const QImage& image, const QRect& rect) {
    RegionCounts counts;
    std::vector<QRgb> seen;
    // The rectangle is clipped to the image, so a widget outside the window gives a total of zero,
    // which takeScreenshot treats as a failure.
    const QRect inside = rect.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            // The alpha byte is masked off so equal colours with different alpha count as one
            // distinct colour.
            const QRgb p = image.pixel(x, y) & 0xFFFFFF;
            ++counts.total;
            if (isRed(p)) ++counts.red;
            if (isOverlayGreen(p)) ++counts.green;
            if (isMoonGrey(p)) ++counts.grey;
            // Collecting stops at 64 colours, which is far more than textLike's threshold of 4 and
            // keeps the linear search short.
            if (seen.size() < 64 && std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
        }
    }
    counts.distinct = static_cast<int>(seen.size());
    return counts;
}

// The mouse as the X server sees it: motion, button and wheel events made by the server's test
// extension (XTest), loaded at run time, on a connection of its own to the display in DISPLAY.
class ServerMouse {
public:
    // The libraries are opened at run time, so the program links without libXtst; if any library
    // or symbol is missing, display_ stays null and available() reports false.
    ServerMouse() {
        x11_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        xtst_ = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11_ || !xtst_) return;
        openDisplay_ = reinterpret_cast<OpenDisplay>(dlsym(x11_, "XOpenDisplay"));
        sync_ = reinterpret_cast<Sync>(dlsym(x11_, "XSync"));
        closeDisplay_ = reinterpret_cast<CloseDisplay>(dlsym(x11_, "XCloseDisplay"));
        motion_ = reinterpret_cast<FakeMotion>(dlsym(xtst_, "XTestFakeMotionEvent"));
        button_ = reinterpret_cast<FakeButton>(dlsym(xtst_, "XTestFakeButtonEvent"));
        // XOpenDisplay with a null name uses the DISPLAY variable, giving this object its own
        // connection beside Qt's.
        if (openDisplay_ && sync_ && closeDisplay_ && motion_ && button_) display_ = openDisplay_(nullptr);
    }
    ~ServerMouse() {
        // The display is closed before the libraries are unloaded, because XCloseDisplay itself
        // lives in libX11.
        if (display_) closeDisplay_(display_);
        if (xtst_) dlclose(xtst_);
        if (x11_) dlclose(x11_);
    }
    bool available() const { return display_ != nullptr; }

    // A left click at the screen point; the server has made its events once this returns.
    void click(QPoint at) {
        moveTo(at);
        // XTestFakeButtonEvent with press 1 then 0 and a delay of 0 makes a button-1 press and
        // release at the pointer's current place, which moveTo has just set.
        button_(display_, 1, 1, 0);
        button_(display_, 1, 0, 0);
        // XSync with discard 0 waits until the server has handled the faked events, so on return
        // they are queued for Qt.
        sync_(display_, 0);
    }
    // One wheel notch at the screen point: button 4 turns it away from the user (up), 5 towards.
    void wheelNotch(QPoint at, bool up) {
        moveTo(at);
        const unsigned button = up ? 4 : 5;
        button_(display_, button, 1, 0);
        button_(display_, button, 0, 0);
        sync_(display_, 0);
    }

private:
    // Display is left opaque: the X functions only ever receive and return pointers to it.
    struct Display;
    using OpenDisplay = Display* (*)(const char*);
    using Sync = int (*)(Display*, int);
    using CloseDisplay = int (*)(Display*);
    using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
    using FakeButton = int (*)(Display*, unsigned, int, unsigned long);

    void moveTo(QPoint at) {
        // Screen -1 moves the pointer on the current screen; the point is in global screen
        // coordinates, as mapToGlobal gives them.
        motion_(display_, -1, at.x(), at.y(), 0);
        sync_(display_, 0);
    }

    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    OpenDisplay openDisplay_ = nullptr;
    Sync sync_ = nullptr;
    CloseDisplay closeDisplay_ = nullptr;
    FakeMotion motion_ = nullptr;
    FakeButton button_ = nullptr;
    Display* display_ = nullptr;
};

// What the run found; outlives the application.
struct Outcome {
    // started tells main whether the start hook ran at all, so it can report "never started".
    bool started = false;
    std::optional<std::string> failure;
    // Stays -1 unless guiding was reached; main prints the time only when it is 0 or more.
    double calibrationSeconds = -1;
};

// Drives the application one step at a time from a timer; each step has a time limit. A child of
// the application, so it goes with it.
class Driver : public QObject {
public:
    // The application is the parent, so the driver, its timer and its X connection are destroyed
    // with the application.
    Driver(TessaruneApp& app, std::string screenshotPath, Outcome& outcome)
        : QObject(&app), app_(app), screenshotPath_(std::move(screenshotPath)), outcome_(outcome) {
        outcome_.started = true;
        connect(&timer_, &QTimer::timeout, this, &Driver::tick);
        // Every 50 ms tick advances at most one step; the steps poll the model and widgets rather
        // than waiting on signals.
        timer_.start(50);
        enter("the first snapshot and the camera list", 30);
    }

private:
    enum class Step { waitForCameras, openConnectMenu, pickSimulated, waitForReady, pressGuide, waitForGuiding,
                      waitForErrors, screenshot, wheelOverPicker, checkExposureKept, clickStopAsExportOpens,
                      waitForStop,
                      // The reconnection (reconnectTick).
                      placeStaleTarget, waitForStaleTarget, pressDisconnect, waitForDisconnected, reopenConnectMenu,
                      pickSimulatedAgain, waitForReadyAgain, pressGuideAgain, waitForGuidingAgain,
                      quit, done };

    // Resets the clock and limit used by tick's timeout; a step that does not call enter shares
    // the limit of the last one that did.
    void enter(const std::string& what, double limitSeconds) {
        say("waiting for " + what);
        stepStart_ = Clock::now();
        stepLimit_ = limitSeconds;
        stepName_ = what;
    }

    void fail(const std::string& why) {
        // Only the first failure is kept and reported, so later failures caused by the first
        // cannot hide it.
        if (outcome_.failure) return;
        outcome_.failure = why;
        say("FAILED: " + why);
        // Jumping to quit makes the next tick send SIGTERM, so a failed run ends instead of
        // hanging.
        step_ = Step::quit;
    }

    // A missing widget fails the run at once, and callers then also stop on the null pointer
    // returned.
    template <class T> T* widget(const char* name) {
        T* found = app_.window()->findChild<T*>(QString::fromLatin1(name));
        if (!found) fail(std::string("no widget named ") + name);
        return found;
    }

    const std::optional<SessionSnapshot>& snapshot() const { return app_.model()->snapshot(); }
    // Takes any predicate on the state, and is false while there is no snapshot yet.
    bool inState(auto is) const { return snapshot() && is(snapshot()->state); }

    // Clicks after this tick has returned, so that a menu's own event loop does not nest the driver.
    void clickLater(QWidget* target, QPoint at = {}) {
        // The guard makes the deferred click skip a widget destroyed before the zero-time timer
        // fires.
        QPointer<QWidget> guard(target);
        QTimer::singleShot(0, this, [guard, at] {
            // A null point, including (0, 0), means the widget's centre.
            if (guard) QTest::mouseClick(guard, Qt::LeftButton, {}, at.isNull() ? guard->rect().center() : at);
        });
    }

    void tick() {
        // The timeout is checked before the step runs, and never in quit or done, so ending cannot
        // itself time out.
        if (step_ != Step::quit && step_ != Step::done && secondsSince(stepStart_) > stepLimit_) {
            std::string state = snapshot() ? std::string(title(snapshot()->state)) : "no snapshot";
            fail("timed out after " + std::to_string(stepLimit_) + " s waiting for " + stepName_ + " (state " + state + ")");
        }
        switch (step_) {
            case Step::waitForCameras: {
                bool listed = false;
                // Both the first snapshot and the simulated camera's id in the list are needed
                // before the menu is opened.
                for (const auto& camera : app_.model()->cameras()) listed = listed || camera.id == "simulated-asi220mm-mini";
                if (snapshot() && listed) {
                    step_ = Step::openConnectMenu;
                    enter("the connect menu", 10);
                }
                break;
            }
            case Step::openConnectMenu: {
                auto* button = widget<QAbstractButton>("connectMenuButton");
                if (!button) break;
                clickLater(button);
                // No enter here: opening the menu and picking an item share the 10 s limit of "the
                // connect menu".
                step_ = Step::pickSimulated;
                break;
            }
            case Step::pickSimulated: {
                // The popup appears only once the deferred click has run, so this step keeps
                // polling until it exists.
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu) break;
                QAction* item = nullptr;
                for (QAction* a : menu->actions()) {
                    if (a->text() == simulatedCameraItem) item = a;
                }
                if (!item) {
                    fail("the connect menu has no item \"" + simulatedCameraItem.toStdString() + "\"");
                    // Closing the popup after a failure keeps a menu loop from staying open while
                    // the run quits.
                    menu->close();
                    break;
                }
                say("clicking \"" + simulatedCameraItem.toStdString() + "\"");
                // The item is clicked at the centre of its own geometry inside the menu, as a user
                // would.
                clickLater(menu, menu->actionGeometry(item).center());
                step_ = Step::waitForReady;
                enter("the Moon to be found (ready to calibrate)", 60);
                break;
            }
            case Step::waitForReady:
                // Ready to calibrate: the Moon is found and calibration is offered. (The engine's
                // own Ready state needs a valid calibration, which only the run makes.)
                if (inState([](const AppState& s) { return s.is<AppState::Detecting>() || s.is<AppState::Ready>(); }) &&
                    snapshot()->detection && snapshot()->detection->isAccepted(snapshot()->configuration.confidenceThreshold) &&
                    app_.model()->isEnabled(ControlKind::calibrate)) {
                    say("ready: the Moon is found, calibration is offered");
                    step_ = Step::pressGuide;
                }
                break;
            case Step::pressGuide: {
                auto* button = widget<QAbstractButton>("workflowButton");
                if (!button) break;
                // "&&" shows one ampersand on a button.
                const QString shown = QString(button->text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
                // The wrong text is a failure, while a disabled button with the right text is only
                // waited for.
                if (shown != QStringLiteral("Calibrate & Guide")) {
                    fail("the workflow button reads \"" + shown.toStdString() + "\"");
                    break;
                }
                if (!button->isEnabled()) break;
                say("clicking \"Calibrate & Guide\"");
                clickLater(button);
                // The calibration time is measured from when the click is scheduled, one
                // event-loop turn before it happens.
                guideStart_ = Clock::now();
                step_ = Step::waitForGuiding;
                enter("Guiding (calibration runs in real time)", 420);
                break;
            }
            case Step::waitForGuiding:
                if (inState([](const AppState& s) { return s.is<AppState::Guiding>(); })) {
                    outcome_.calibrationSeconds = secondsSince(guideStart_);
                    say("guiding after " + std::to_string(outcome_.calibrationSeconds) + " s of calibration");
                    step_ = Step::waitForErrors;
                    enter("a few guiding samples", 30);
                }
                break;
            case Step::waitForErrors:
                if (!inState([](const AppState& s) { return s.is<AppState::Guiding>(); })) {
                    fail("guiding ended by itself: " + std::string(title(snapshot()->state)));
                } else if (snapshot()->recentErrors.size() >= 5 && secondsSince(stepStart_) > 3) {
                    step_ = Step::screenshot;
                }
                break;
            case Step::screenshot:
                takeScreenshot();
                // takeScreenshot moves to quit through fail, so the run advances only if the step
                // is still unchanged.
                if (step_ == Step::screenshot) {
                    step_ = Step::wheelOverPicker;
                }
                break;
            case Step::wheelOverPicker:
                wheelOverPicker();
                break;
            case Step::checkExposureKept:
                checkExposureKept();
                break;
            case Step::clickStopAsExportOpens:
                clickStopAsExportOpens();
                break;
            case Step::waitForStop: {
                // Stopping counts only when guiding has ended, the message is in the snapshot and
                // a label in the message list shows it, checked in that order on each tick.
                if (inState([](const AppState& s) { return s.is<AppState::Guiding>(); })) break;
                bool inSnapshot = false;
                for (const auto& m : snapshot()->messages) inSnapshot = inSnapshot || m.text == stoppedByUser.toStdString();
                if (!inSnapshot) break;
                bool shown = false;
                if (auto* messages = widget<QWidget>("messagesView")) {
                    for (QLabel* label : messages->findChildren<QLabel*>()) shown = shown || label->text() == stoppedByUser;
                }
                if (!shown) break;
                say("the message list shows \"" + stoppedByUser.toStdString() + "\"");
                // closeExportSheet fails the run if the sheet already closed, because the STOP
                // click must not have closed it.
                closeExportSheet();
                if (outcome_.failure) break;
                step_ = Step::placeStaleTarget;
                enter("a target placed by a click in the preview", 10);
                break;
            }
            case Step::quit:
                say("sending SIGTERM");
                // done is set before the signal, so a tick that still runs cannot send SIGTERM
                // twice.
                step_ = Step::done;
                ::kill(::getpid(), SIGTERM);
                break;
            case Step::done:
                break;
            default:
                // Every reconnection step is handled in reconnectTick.
                reconnectTick();
                break;
        }
    }

    // A target set on the first connection must not survive into the next one: after a new
    // connection "Calibrate & Guide" guides at the Moon's position then.
    void reconnectTick() {
        // Straight-line pixel distance in frame coordinates.
        const auto near = [](ImagePoint a, ImagePoint b, double within) {
            return std::hypot(a.x - b.x, a.y - b.y) <= within;
        };
        switch (step_) {
            case Step::placeStaleTarget: {
                auto* preview = widget<QWidget>("previewView");
                if (!preview || !snapshot() || !snapshot()->frameInfo || !snapshot()->detection) break;
                const FrameInfo& frame = *snapshot()->frameInfo;
                // A quarter of the frame in from its top-left corner: far from the Moon.
                staleTarget_ = ImagePoint{static_cast<double>(frame.width) / 4, static_cast<double>(frame.height) / 4};
                // PreviewFit maps the frame point into the view, so the click lands on that frame
                // point whatever size the preview has.
                const PreviewFit fit = PreviewFit::make(frame.width, frame.height, preview->width(), preview->height());
                say("clicking the preview at the frame point " + std::to_string(staleTarget_.x) + ", " +
                    std::to_string(staleTarget_.y));
                clickLater(preview, QPointF(fit.viewX(staleTarget_.x), fit.viewY(staleTarget_.y)).toPoint());
                step_ = Step::waitForStaleTarget;
                break;
            }
            case Step::waitForStaleTarget:
                // The target must arrive within 3 px of the clicked point, which allows for
                // rounding in the mapping; this wait shares the 10 s limit set before the click.
                if (snapshot() && snapshot()->target && near(snapshot()->target->position, staleTarget_, 3.0)) {
                    say("the target is set far from the Moon");
                    step_ = Step::pressDisconnect;
                    enter("Disconnected", 10);
                }
                break;
            case Step::pressDisconnect: {
                auto* button = widget<QAbstractButton>("disconnectButton");
                // Waiting for the button to become enabled stays within the same 10 s limit.
                if (!button || !button->isEnabled()) break;
                say("clicking \"Disconnect\"");
                clickLater(button);
                step_ = Step::waitForDisconnected;
                break;
            }
            case Step::waitForDisconnected:
                if (inState([](const AppState& s) { return s.is<AppState::Disconnected>(); })) {
                    step_ = Step::reopenConnectMenu;
                    enter("the connect menu again", 10);
                }
                break;
            case Step::reopenConnectMenu: {
                auto* button = widget<QAbstractButton>("connectMenuButton");
                // After disconnecting, the connect button may only appear later, so the step waits
                // until it is visible.
                if (!button || !button->isVisible()) break;
                clickLater(button);
                step_ = Step::pickSimulatedAgain;
                break;
            }
            case Step::pickSimulatedAgain: {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu) break;
                for (QAction* a : menu->actions()) {
                    if (a->text() != simulatedCameraItem) continue;
                    say("connecting again");
                    clickLater(menu, menu->actionGeometry(a).center());
                    step_ = Step::waitForReadyAgain;
                    enter("the Moon to be found after reconnecting", 60);
                    // Returning skips the failure below once the item is found.
                    return;
                }
                fail("the connect menu has no item \"" + simulatedCameraItem.toStdString() + "\"");
                menu->close();
                break;
            }
            case Step::waitForReadyAgain:
                if (inState([](const AppState& s) { return s.is<AppState::Detecting>() || s.is<AppState::Ready>(); }) &&
                    snapshot()->detection && snapshot()->detection->isAccepted(snapshot()->configuration.confidenceThreshold) &&
                    app_.model()->isEnabled(ControlKind::calibrate)) {
                    // Any target still set here came from the earlier connection, because none has
                    // been placed since reconnecting.
                    if (snapshot()->target) {
                        fail("the target of the earlier connection is still set");
                        break;
                    }
                    step_ = Step::pressGuideAgain;
                }
                break;
            case Step::pressGuideAgain: {
                auto* button = widget<QAbstractButton>("workflowButton");
                if (!button || !button->isEnabled()) break;
                const QString shown = QString(button->text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
                if (shown != QStringLiteral("Calibrate & Guide")) {
                    fail("after reconnecting the workflow button reads \"" + shown.toStdString() + "\"");
                    break;
                }
                say("clicking \"Calibrate & Guide\" again");
                clickLater(button);
                step_ = Step::waitForGuidingAgain;
                enter("Guiding after reconnecting", 420);
                break;
            }
            case Step::waitForGuidingAgain: {
                if (!inState([](const AppState& s) { return s.is<AppState::Guiding>(); })) break;
                const auto& s = *snapshot();
                // A state of Guiding alone is not enough: the check also needs the target and the
                // Moon's disk in the same snapshot.
                if (!s.target || !s.detection || !s.detection->disk()) break;
                const ImagePoint target = s.target->position;
                const ImagePoint moon = s.detection->disk()->center;
                say("guiding towards " + std::to_string(target.x) + ", " + std::to_string(target.y) + "; the Moon at " +
                    std::to_string(moon.x) + ", " + std::to_string(moon.y));
                // Within 50 px of the stale point counts as the old target; otherwise the target
                // must lie within 20 px of the disk centre.
                if (near(target, staleTarget_, 50.0)) {
                    fail("guiding pulls towards the target of the earlier connection");
                } else if (!near(target, moon, 20.0)) {
                    fail("the target is not at the Moon's position");
                }
                // Both a pass and a failure end the run here, because the reconnection check is
                // the last step.
                step_ = Step::quit;
                break;
            }
            default:
                break;
        }
    }

    // A wheel notch over the exposure range picker, which has no keyboard focus: the status column
    // may scroll, the exposure must not change.
    void wheelOverPicker() {
        auto* picker = widget<QComboBox>("exposureRange");
        auto* column = widget<QScrollArea>("statusScroll");
        auto* stop = widget<QWidget>("stopButton");
        // Missing widgets or settings leave the step unchanged, so the next tick tries again until
        // the limit runs out.
        if (!picker || !column || !stop || !snapshot() || !snapshot()->cameraSettings) return;
        if (!mouse_.available()) {
            fail("the X server's test extension (libXtst) is not available");
            return;
        }
        // The picker is scrolled into view first, so the pointer lands on it and not on whatever
        // lies there in the column.
        column->ensureWidgetVisible(picker);
        stop->setFocus();  // the focus is elsewhere, as after any click on a button
        // The exposure and the picker index are saved to compare after the notches.
        exposureBefore_ = snapshot()->cameraSettings->exposure;
        pickerBefore_ = picker->currentIndex();
        say("turning the wheel over the exposure range picker (" + picker->currentText().toStdString() + ")");
        const QPoint at = picker->mapToGlobal(picker->rect().center());
        // Two notches towards the user are sent as real X button 5 events, through the server, as
        // a mouse's would arrive.
        mouse_.wheelNotch(at, /*up=*/false);
        mouse_.wheelNotch(at, /*up=*/false);
        step_ = Step::checkExposureKept;
        enter("the wheel notches to pass", 10);
        // wheelAt_ is set after the notches have been synced, so the 2 s wait counts from when
        // they reached the server.
        wheelAt_ = Clock::now();
    }

    void checkExposureKept() {
        // A changed exposure would come back only after the camera reports it, so checking too
        // early could miss it.
        if (secondsSince(wheelAt_) < 2.0) return;  // time for a changed exposure to come back
        auto* picker = widget<QComboBox>("exposureRange");
        if (!picker || !snapshot() || !snapshot()->cameraSettings) return;
        if (picker->hasFocus()) {
            fail("the wheel gave the exposure range picker the focus");
            return;
        }
        // Both the camera's exposure and the picker's own index must be unchanged.
        if (!(snapshot()->cameraSettings->exposure == exposureBefore_) || picker->currentIndex() != pickerBefore_) {
            fail("a wheel notch over the unfocused range picker changed the exposure to " +
                 picker->currentText().toStdString());
            return;
        }
        say("the exposure stayed at " + picker->currentText().toStdString());
        step_ = Step::clickStopAsExportOpens;
    }

    // STOP clicked through the X server just as the export sheet opens (the click reaches the
    // application after the sheet): guiding must stop, the sheet stays open.
    void clickStopAsExportOpens() {
        auto* button = widget<QAbstractButton>("stopButton");
        if (!button) return;
        if (!inState([](const AppState& s) { return s.is<AppState::Guiding>(); })) {
            fail("guiding ended before STOP was clicked");
            return;
        }
        say("clicking STOP through the X server while the export sheet opens");
        // The click is synced to the server before the notification is posted, but Qt reads the
        // server's events only when control returns to the event loop, so the sheet opens first.
        mouse_.click(button->mapToGlobal(button->rect().center()));
        AppNotifications::post(AppNotifications::showExport);
        // The sheet must exist at once after the post; otherwise the test of a click arriving
        // behind the sheet would be void.
        if (!app_.content()->exportSheet()) {
            fail("the export sheet did not open");
            return;
        }
        step_ = Step::waitForStop;
        enter("\"" + stoppedByUser.toStdString() + "\" with the export sheet open", 10);
    }

    void closeExportSheet() {
        if (QDialog* sheet = app_.content()->exportSheet()) {
            say("the export sheet is still open; closing it");
            // reject closes the dialog, so the reconnection steps run with no sheet in front.
            sheet->reject();
        } else {
            fail("the export sheet closed by itself");
        }
    }

    void takeScreenshot() {
        QMainWindow* window = app_.window();
        // The window is grabbed from the screen and converted to a 32-bit format, so pixel() gives
        // the plain RGB values the probes expect.
        QImage image = window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        if (image.isNull()) {
            fail("the screenshot is empty");
            return;
        }
        if (!image.save(QString::fromStdString(screenshotPath_))) fail("cannot write " + screenshotPath_);
        say("screenshot " + screenshotPath_ + " (" + std::to_string(image.width()) + "×" + std::to_string(image.height()) + ")");
        // The factor converts logical widget coordinates into image pixels: a 2200-pixel grab of a
        // 1100-wide window gives 2.
        const double scale = image.width() / double(window->width());

        struct Probe {
            const char* name;
            std::function<std::optional<std::string>(const RegionCounts&)> check;
        };
        const std::vector<Probe> probes{
            {"controlBar", [](const RegionCounts& c) { return textLike(c); }},
            {"previewView",
             [](const RegionCounts& c) -> std::optional<std::string> {
                 // In a 800×600 preview the grey count must lie between 4800 and 240000, and at
                 // least 20 pixels must be overlay green.
                 if (c.grey < c.total / 100) return "no lit lunar disk";
                 if (c.grey > c.total / 2) return "no camera image (mostly grey)";
                 if (c.green < 20) return "no disk overlay";
                 return std::nullopt;
             }},
            {"statusPanel", [](const RegionCounts& c) { return textLike(c); }},
            {"errorPlot", [](const RegionCounts& c) { return textLike(c); }},
            {"messagesView", [](const RegionCounts& c) { return textLike(c); }},
            {"stopButton",
             [](const RegionCounts& c) -> std::optional<std::string> {
                 // At least 40 % of the button's pixels must be red.
                 if (c.red < c.total * 4 / 10) return "not red";
                 return std::nullopt;
             }},
        };
        for (const Probe& probe : probes) {
            QWidget* w = widget<QWidget>(probe.name);
            // A missing widget has already failed the run in widget().
            if (!w) return;
            if (!w->isVisible()) {
                fail(std::string(probe.name) + " is not visible");
                return;
            }
            const QPoint topLeft = w->mapTo(window, QPoint(0, 0));
            // The widget's top-left in window coordinates and its size are both scaled, so the
            // rectangle matches the grabbed image.
            const QRect rect(QPointF(topLeft * scale).toPoint(), QSizeF(w->size() * scale).toSize());
            const RegionCounts counts = countRegion(image, rect);
            char line[200];
            std::snprintf(line, sizeof line, "probe %-12s at %4d,%4d %4d×%-4d: %d px, red %d, green %d, grey %d, colours %d",
                          probe.name, rect.x(), rect.y(), rect.width(), rect.height(), counts.total, counts.red,
                          counts.green, counts.grey, counts.distinct);
            say(line);
            if (counts.total == 0) {
                fail(std::string(probe.name) + " lies outside the window");
                return;
            }
            if (auto problem = probe.check(counts)) {
                fail(std::string(probe.name) + ": " + *problem);
                return;
            }
        }
    }

    // Static, so the capture-less probe lambdas can call it; fewer than four colours counts as
    // blank.
    static std::optional<std::string> textLike(const RegionCounts& c) {
        if (c.distinct < 4) return "blank (" + std::to_string(c.distinct) + " colours)";
        return std::nullopt;
    }

    TessaruneApp& app_;
    std::string screenshotPath_;
    Outcome& outcome_;
    ServerMouse mouse_;
    // Written in wheelOverPicker and read in checkExposureKept, the only two places that use the
    // exposure and the picker index.
    Duration exposureBefore_;
    int pickerBefore_ = -1;
    Clock::time_point wheelAt_;
    QTimer timer_;
    // Starts at the first step; the constructor's enter already set its limit.
    Step step_ = Step::waitForCameras;
    Clock::time_point stepStart_;
    Clock::time_point guideStart_;
    // Kept from the click in the preview until the final check on the second guiding run.
    ImagePoint staleTarget_;
    double stepLimit_ = 0;
    std::string stepName_;
};

// The last lines of the one session log under the data home.
std::optional<std::string> checkSessionLog() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // The log is looked for under the data home that the script sets.
    if (!dataHome) return "XDG_DATA_HOME is not set";
    const std::filesystem::path sessions = std::filesystem::path(dataHome) / "Tessarune" / "Sessions";
    std::vector<std::filesystem::path> logs;
    std::error_code ec;
    // The error code suppresses throwing: a missing directory yields no entries and so fails on
    // the count below.
    for (const auto& entry : std::filesystem::directory_iterator(sessions, ec)) {
        if (std::filesystem::exists(entry.path() / "session.jsonl")) logs.push_back(entry.path() / "session.jsonl");
    }
    // Exactly one session directory with a session.jsonl is required; zero or two both fail.
    if (logs.size() != 1) return "expected one session log under " + sessions.string() + ", found " + std::to_string(logs.size());
    std::ifstream in(logs[0]);
    std::vector<nlohmann::json> records;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines are skipped, but any other line that does not parse fails the check.
        if (line.empty()) continue;
        try {
            records.push_back(nlohmann::json::parse(line));
        } catch (const std::exception&) {
            return "an unreadable line in " + logs[0].string() + ": " + line;
        }
    }
    say("session log " + logs[0].string() + ": " + std::to_string(records.size()) + " records");
    if (records.size() < 2) return "the session log is too short";
    // The last two records must be the guide output's release and the session's end, both for the
    // reason quit, in that order.
    const nlohmann::json& released = records[records.size() - 2];
    const nlohmann::json& ended = records.back();
    say("last records: " + released.dump() + " / " + ended.dump());
    // value() falls back to an empty string when a key is missing, so a missing field fails the
    // comparison.
    if (released.value("type", "") != "guideOutputReleased" || released.value("trigger", "") != "quit")
        return "the second-to-last record is not guideOutputReleased (trigger quit): " + released.dump();
    if (ended.value("type", "") != "sessionEnded" || ended.value("reason", "") != "quit")
        return "the last record is not sessionEnded (reason quit): " + ended.dump();
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // Without a screenshot path the run does not start and returns 2.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <screenshot.png>\n", argv[0]);
        return 2;
    }
    const std::string screenshot = argv[1];
    Outcome outcome;
    AppHooks hooks;
    // The driver is created only once the application has started, and is owned by it.
    hooks.started = [&](TessaruneApp& app) {
        say("application started");
        new Driver(app, screenshot, outcome);
    };
    // Only this program's own first argument is its own; Qt sees none of it.
    int qtArgc = 1;
    // Qt sees only the program name because qtArgc is 1, even though argv still holds the
    // screenshot path.
    const int status = runTessaruneApp(qtArgc, argv, std::move(hooks));
    say("the application returned " + std::to_string(status));

    // Failures are checked in order: never started, the driver's own failure, a non-zero exit
    // status, and then the session log, which is read only if everything before passed.
    std::optional<std::string> failure = outcome.started ? outcome.failure : std::optional<std::string>("never started");
    if (outcome.calibrationSeconds >= 0) std::printf("calibration took %.1f s\n", outcome.calibrationSeconds);
    if (!failure && status != 0) failure = "the application returned " + std::to_string(status);
    if (!failure) failure = checkSessionLog();
    if (failure) {
        // The result line is the last one printed, and the exit code is 1 on failure and 0 on
        // success.
        std::printf("END-TO-END FAILED: %s\n", failure->c_str());
        return 1;
    }
    std::printf("END-TO-END PASSED\n");
    return 0;
}

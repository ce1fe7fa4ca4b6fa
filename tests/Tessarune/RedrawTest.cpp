// The main window draws only what changed: a snapshot that changes nothing shown (the 4 Hz tick)
// repaints nothing, a new frame repaints the preview and the plot; a hidden window is brought up
// to date when it is shown.
#include <QApplication>
#include <QPaintEvent>
#include <QTest>

#include "Tessarune/MainWindow.hpp"
#include "Tessarune/SettingsView.hpp"
#include "tests/Tessarune/MainWindowFixture.hpp"
#include "tests/support/CameraSnapshots.hpp"

using namespace tessarune;

namespace {

// Counts the paint events of the widgets below one window.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* root) : root_(root) { qApp->installEventFilter(this); }
    ~PaintCounter() override { qApp->removeEventFilter(this); }

    // The widgets painted since the last call, by object name (class name when unnamed).
    std::vector<std::string> take() { return std::exchange(painted_, {}); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget == root_ || root_->isAncestorOf(widget)) {
                painted_.push_back(widget->objectName().isEmpty() ? widget->metaObject()->className()
                                                                  : widget->objectName().toStdString());
            }
        }
        return false;
    }

private:
    QWidget* root_;
    std::vector<std::string> painted_;
};

class RedrawTest : public MainWindowFixture {
protected:
    RedrawTest() : MainWindowFixture(QSize(1600, 975), Shown::exposed) {}

    // A guiding session some minutes in: a frame with its preview, the Moon found, the target,
    // full histories, a valid calibration.
    SessionSnapshot guiding(std::uint64_t frame) const {
        SessionSnapshot s = cameraSnapshot(Duration::milliseconds(5));
        s.state = AppState::guiding();
        s.guideOutputConnected = true;
        s.frameInfo = FrameInfo(64, 48, Duration::milliseconds(5), 0, FrameOrigin::simulated("Constant drift"), 1,
                                std::nullopt);
        std::vector<std::uint8_t> pixels(64 * 48, static_cast<std::uint8_t>(frame * 3));
        s.preview = PreviewImage{64, 48, 1.0, PixelBuffer::eight(std::move(pixels)), frame};
        LunarDisk disk;
        disk.center = {31.5 + 0.1 * static_cast<double>(frame), 23.5};
        disk.radius = 15;
        s.detection = LunarDetection(frame, Timestamp{}, DetectionResult::detected(disk), 0.93, Duration{}, false,
                                     std::nullopt, SkyCondition::night, std::nullopt);
        s.target = GuidingTarget{ImagePoint{32, 24}, TargetOrigin::currentLunarCenter, Date{}};
        s.trackingError = disk.center - s.target->position;
        s.calibration.isValid = true;
        s.calibration.age = Duration::seconds(600);
        s.calibration.rates = {{GuideDirection::north, ImageVector{3, 4}}};
        std::vector<ErrorSample> errors;
        std::vector<PulseRecord> pulses;
        for (std::uint64_t i = 0; i < 300 + frame; ++i) {
            const double t = 0.5 * static_cast<double>(i);
            errors.push_back({MonotonicTime{t}, ImageVector{0.2 * std::sin(t), 0.1}});
            pulses.push_back({MonotonicTime{t}, GuideDirection::east, Duration::milliseconds(40), PulseOrigin::guiding,
                              "completed"});
        }
        s.recentErrors = errors;
        s.recentPulses = pulses;
        s.lastPulse = pulses.back();
        s.messages = {{1, UserMessage::Level::info, "Guiding started.", wallNow}};
        s.coasting.phase = CoastingStatus::Phase::ready();
        s.disabledReasons[ControlKind::calibrate] = "Calibrate: not while guiding.";
        return s;
    }
};

}  // namespace

TEST_F(RedrawTest, ATickThatChangesNothingShownRepaintsNothing) {
    PaintCounter painted(window.get());
    SessionSnapshot frame = guiding(1);
    publish(frame);
    settle();
    EXPECT_FALSE(painted.take().empty());

    // The ticks of the next half second: the calibration's age moves on (still 10 min), and so
    // does everything that depends on the moment alone.
    for (int tick = 1; tick <= 2; ++tick) {
        SCOPED_TRACE(tick);
        SessionSnapshot next = frame;
        next.calibration.age = *frame.calibration.age + Duration::milliseconds(250 * tick);
        publish(next);
        settle();
        EXPECT_EQ(painted.take(), std::vector<std::string>{});
    }

    // The next frame: the preview and the plot are drawn again.
    publish(guiding(2));
    settle();
    const std::vector<std::string> names = painted.take();
    for (const char* name : {"previewView", "chart"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

TEST_F(RedrawTest, AHiddenSettingsWindowCatchesUpWhenShown) {
    SettingsView settings(model.get(), window.get());
    settings.hide();
    SessionSnapshot s = cameraSnapshot(Duration::milliseconds(5));
    publish(s);
    settings.show();
    settle();
    const std::string withCamera = settings.footer("Guide Scope")->text().toStdString();
    settings.hide();

    // While hidden a new camera comes: the window does no work for it (it keeps what it showed);
    // shown again, it shows it.
    s.camera->pixelSizeMicrons = 8.0;
    publish(s);
    EXPECT_EQ(settings.footer("Guide Scope")->text().toStdString(), withCamera);
    settings.show();
    settle();
    EXPECT_NE(settings.footer("Guide Scope")->text().toStdString(), withCamera);
    EXPECT_TRUE(settings.footer("Guide Scope")->text().contains(QStringLiteral("8.0")));
}

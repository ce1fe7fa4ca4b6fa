// A value control (the exposure range picker, a slider) takes a mouse-wheel notch only while it has
// the keyboard focus; otherwise the notch scrolls the column it sits in and changes nothing.
#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWheelEvent>

#include "Tessarune/MainWindow.hpp"
#include "Tessarune/SettingControls.hpp"
#include "Tessarune/SettingsView.hpp"
#include "tests/Tessarune/MainWindowFixture.hpp"
#include "tests/support/CameraSnapshots.hpp"

using namespace tessarune;

namespace {

class ValueWheelTest : public MainWindowFixture {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        if (HasFatalFailure()) return;
        SessionSnapshot s = cameraSnapshot(Duration::milliseconds(5), 120);
        s.state = AppState::detecting();
        publish(s);
        settle();
    }

    QScrollBar* column() const { return child<QScrollArea>("statusScroll")->verticalScrollBar(); }

    // One notch away from the user (up), over the middle of `target`, as the window system
    // delivers it: to the widget under the pointer first, on to its parents while it is refused.
    void wheelNotch(QWidget* target, int delta) {
        const QPointF at = QRectF(target->rect()).center();
        QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QSpontaneKeyEvent::setSpontaneous(&event);
        qApp->notify(target, &event);  // as it comes from the window system (sendEvent would not propagate it)
        settle();
    }

    // What a control shows: the picked range or the slider's position.
    static int valueOf(QWidget* control) {
        if (auto* box = qobject_cast<QComboBox*>(control)) return box->currentIndex();
        return qobject_cast<QSlider*>(control)->sliderPosition();
    }
};

}  // namespace

TEST_F(ValueWheelTest, ANotchOverAnUnfocusedValueControlScrollsTheColumn) {
    ASSERT_GT(column()->maximum(), 0) << "the status column must scroll at 1100 × 720";
    for (const char* name : {"exposureRange", "exposureSlider", "gainSlider"}) {
        SCOPED_TRACE(name);
        QWidget* control = child(name);
        child<QScrollArea>("statusScroll")->ensureWidgetVisible(control);
        child("stopButton")->setFocus();
        settle();
        ASSERT_FALSE(control->hasFocus());
        const int value = valueOf(control);
        const int scrolled = column()->value();
        backend->sent.clear();
        // Down into the column if it can go, else back up.
        const int delta = scrolled < column()->maximum() ? -120 : 120;
        wheelNotch(control, delta);
        EXPECT_EQ(valueOf(control), value);
        EXPECT_FALSE(control->hasFocus());
        EXPECT_TRUE(backend->sent.empty());
        EXPECT_NE(column()->value(), scrolled);
    }
}

TEST_F(ValueWheelTest, ANotchOverAFocusedValueControlChangesItsValue) {
    // The range picker goes to the next range (1~100ms to 100~1000ms) and asks for an exposure
    // inside it; it shows the range once the camera reports the exposure.
    auto* picker = child<QComboBox>("exposureRange");
    child<QScrollArea>("statusScroll")->ensureWidgetVisible(picker);
    picker->setFocus();
    settle();
    const int scrolled = column()->value();
    backend->sent.clear();
    wheelNotch(picker, -120);
    EXPECT_EQ(column()->value(), scrolled);
    ASSERT_EQ(backend->intents().size(), 1u);
    EXPECT_EQ(backend->intents()[0], UserIntent::applyCameraSettings(CameraSettings{
                                         Duration::milliseconds(100), 120, BitDepth::eight, 1, std::nullopt}));

    // A slider moves, and the camera is asked for the gain it shows (the slider follows the
    // camera again until it reports it).
    auto* gain = child<QSlider>("gainSlider");
    child<QScrollArea>("statusScroll")->ensureWidgetVisible(gain);
    gain->setFocus();
    settle();
    backend->sent.clear();
    wheelNotch(gain, 120);
    ASSERT_EQ(backend->intents().size(), 1u);
    const auto* apply = std::get_if<UserIntent::ApplyCameraSettings>(&backend->intents()[0].value);
    ASSERT_NE(apply, nullptr);
    EXPECT_GT(apply->settings.gain, 120);
}

TEST_F(ValueWheelTest, ANotchOverAnUnfocusedSliderOfTheSettingsScrollsTheForm) {
    SettingsView settings(model.get());
    settings.show();
    settings.advancedButton()->click();
    settle();
    auto* form = settings.findChild<QScrollArea*>("form");
    auto* slider = settings.row("Detection confidence")->control()->findChild<QSlider*>("slider");
    ASSERT_NE(slider, nullptr);
    form->ensureWidgetVisible(slider);
    settings.saveButton()->setFocus();
    settle();
    const double confidence = settings.draft().confidenceThreshold;
    const int position = slider->value();
    const int scrolled = form->verticalScrollBar()->value();
    wheelNotch(slider, scrolled < form->verticalScrollBar()->maximum() ? -120 : 120);
    EXPECT_EQ(slider->value(), position);
    EXPECT_EQ(settings.draft().confidenceThreshold, confidence);
    EXPECT_NE(form->verticalScrollBar()->value(), scrolled);
}

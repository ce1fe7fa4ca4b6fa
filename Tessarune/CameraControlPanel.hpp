#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "Tessarune/model/CameraControlState.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QToolButton;

namespace tessarune {

class AppModel;
class AutoSettingsPopover;
class IntegerField;
class RealSlider;
class Section;
class Stepper;

// The "Control" block: exposure and gain with their ranges, sliders and automatic flags, the
// automatic-exposure settings and what automatic exposure is doing. It sends every change as an
// intent through the model and shows what the snapshot reports; its own state is only what the
// user is editing (CameraControlState).
class CameraControlPanel : public QWidget {
    Q_OBJECT

public:
    using Clock = CameraControlState::Clock;
    using Now = std::function<Clock::time_point()>;

    // `now` times the slider throttle (the steady clock when empty).
    explicit CameraControlPanel(AppModel& model, QWidget* parent = nullptr, Now now = {});
    ~CameraControlPanel() override;

    const CameraControlState& state() const { return state_; }
    // The open automatic-exposure popover, if any.
    AutoSettingsPopover* autoSettingsPopover() const { return popover_; }

    // Copies the shown settings into the fields (not while a slider is dragged).
    void syncFromSnapshot();

protected:
    void showEvent(QShowEvent* event) override;

private:
    const SessionSnapshot* snapshot() const;
    void snapshotChanged();
    // Writes the edited values (field, unit, picker, sliders) from the state.
    void writeValues();
    // Enabled states, toggles and status lines from the snapshot.
    void writeChrome();
    void handle(const CameraControlState::Outcome& outcome);
    void openAutoSettings();

    AppModel& model_;
    Now now_;
    CameraControlState state_;
    std::optional<std::optional<CameraSettings>> seenSettings_;
    std::optional<std::optional<CameraLimits>> seenLimits_;

    Section* section_ = nullptr;
    QWidget* exposureRow_ = nullptr;
    IntegerField* exposureField_ = nullptr;
    Stepper* exposureStepper_ = nullptr;
    QLabel* exposureUnit_ = nullptr;
    QComboBox* rangePicker_ = nullptr;
    RealSlider* exposureSlider_ = nullptr;
    QCheckBox* exposureAuto_ = nullptr;
    QWidget* gainRow_ = nullptr;
    IntegerField* gainField_ = nullptr;
    Stepper* gainStepper_ = nullptr;
    RealSlider* gainSlider_ = nullptr;
    QCheckBox* gainAuto_ = nullptr;
    QToolButton* autoSettingsButton_ = nullptr;
    QLabel* autoStatus_ = nullptr;
    QLabel* staleWarning_ = nullptr;
    AutoSettingsPopover* popover_ = nullptr;
};

}  // namespace tessarune

#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Tessarune/model/ControlBarData.hpp"
#include "session/UserIntent.hpp"

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace tessarune {

class AppModel;
class SimulationMenu;

// The row of controls under the preview: connect or disconnect, the workflow button ("Calibrate &
// Guide", "Start Guiding"), the "More" menu with the separate steps, the test pulses and frame
// recording. It decides nothing about what is allowed: enabled states come from the engine's
// disabled reasons. It owns two dialogs: the Sun-safety reminder that parks a calibration or
// guiding request until it is answered, and the confirmation that a target change stops guiding.
class ControlBar : public QWidget {
    Q_OBJECT

public:
    enum class SunSafeAction { calibrate, guide };

    explicit ControlBar(AppModel& model, QWidget* parent = nullptr);
    ~ControlBar() override;

    // The action waiting for the Sun-safety reminder, and its open alert (while one is parked).
    const std::optional<SunSafeAction>& pendingAfterSunSafety() const { return pendingAfterSunSafety_; }
    QMessageBox* sunSafetyAlert() const { return sunSafetyAlert_; }
    // The target choice waiting for confirmation, and its open dialog.
    const std::optional<TargetChoice>& confirmTargetChange() const { return confirmTargetChange_; }
    QMessageBox* targetConfirmation() const { return targetConfirmation_; }

    QMenu* connectMenu() const { return connectMenu_; }
    QMenu* moreMenu() const { return moreMenu_; }
    SimulationMenu* simulationMenu() const { return simulationMenu_; }

    // Sets the target, or asks first while guiding (a target change stops guiding).
    void requestTarget(TargetChoice choice);

private:
    void sync();
    void writeConnectMenu();
    void pressWorkflow();
    void pressCalibrateOnly();
    // Parks `action` and shows the reminder (a second request replaces the parked one).
    void parkForSunSafety(SunSafeAction action);
    void perform(SunSafeAction action);
    void sunSafetyAnswered(bool understood);
    void targetConfirmationAnswered(bool confirmed);

    AppModel& model_;
    std::optional<SunSafeAction> pendingAfterSunSafety_;
    std::optional<TargetChoice> confirmTargetChange_;
    QPointer<QMessageBox> sunSafetyAlert_;
    QPointer<QMessageBox> targetConfirmation_;

    QToolButton* connectButton_ = nullptr;
    QMenu* connectMenu_ = nullptr;
    QToolButton* simulationButton_ = nullptr;
    SimulationMenu* simulationMenu_ = nullptr;
    QPushButton* disconnect_ = nullptr;
    QPushButton* workflow_ = nullptr;
    QToolButton* moreButton_ = nullptr;
    QMenu* moreMenu_ = nullptr;
    QAction* stopPreview_ = nullptr;
    QAction* startPreview_ = nullptr;
    QAction* stopDetecting_ = nullptr;
    QAction* detectMoon_ = nullptr;
    QAction* targetCurrent_ = nullptr;
    QAction* targetImageCenter_ = nullptr;
    QAction* resetTarget_ = nullptr;
    QAction* calibrateOnly_ = nullptr;
    std::array<QPushButton*, 4> pulses_{};
    QCheckBox* recordFrames_ = nullptr;
};

}  // namespace tessarune

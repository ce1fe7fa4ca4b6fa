#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/GuideDirection.hpp"
#include "session/ControlKind.hpp"
#include "session/SessionSnapshot.hpp"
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

// What the control bar shows, computed from the latest snapshot (none before the first one).
// Plain values: the widget only arranges them.
namespace controlbar {

// The Sun-safety reminder must be answered before calibration or guiding starts: the sky is not
// night and the reminder has not been acknowledged (false without a snapshot).
bool sunSafetyDue(const std::optional<SessionSnapshot>& snapshot);
// The engine's reason for disabling `kind`; empty when there is none (and without a snapshot).
std::string reason(const std::optional<SessionSnapshot>& snapshot, ControlKind kind);
// Enabled by the engine (only `connect` without a snapshot).
bool enabled(const std::optional<SessionSnapshot>& snapshot, ControlKind kind);
// Enabled, or held back only by the Sun-safety acknowledgement while the reminder is due: pressing
// such a control raises the reminder first.
bool sunGatedEnabled(const std::optional<SessionSnapshot>& snapshot, ControlKind kind);

// The workflow button: the control that governs it, its title and its tooltip while enabled.
struct Workflow {
    ControlKind governing = ControlKind::calibrate;
    std::string title;
    std::string enabledTooltip;
    bool operator==(const Workflow&) const = default;
};
Workflow workflow(const std::optional<SessionSnapshot>& snapshot);

// The test-pulse length in whole milliseconds (halves away from zero); 0 without a snapshot.
std::int64_t testPulseMilliseconds(const std::optional<SessionSnapshot>& snapshot);
// "Send one 2 ms pulse on ST-4 line N."
std::string testPulseTooltip(std::int64_t milliseconds, GuideDirection direction);

// Which of the paired "More" items the state shows.
struct MoreItems {
    bool stopPreview = false;    // else "Start Preview"
    bool stopDetecting = false;  // else "Detect the Moon"
    bool operator==(const MoreItems&) const = default;
};
MoreItems moreItems(const AppState& state);

inline constexpr const char* connectTooltip = "Connect a camera. The preview and Moon detection start by themselves.";
inline constexpr const char* moreTooltip = "Preview, detection, target and calibration as separate steps.";
inline constexpr const char* sunSafetyTitle = "Sun safety";
inline constexpr const char* sunSafetyMessage =
    "Pointing optics at or near the Sun can destroy cameras and cause permanent eye damage. Tessarune only "
    "sends small ST-4 corrections and never slews the mount, and it cannot know where the Sun is. In a bright "
    "sky it asks you once per session to confirm this before calibration or guiding starts, and shows a banner "
    "while the sky is bright.";

}  // namespace controlbar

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

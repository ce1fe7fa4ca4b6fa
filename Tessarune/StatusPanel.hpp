#pragma once

#include <QWidget>

#include "Tessarune/ViewKit.hpp"
#include "Tessarune/model/PanelData.hpp"

class QPushButton;

namespace tessarune {

class AppModel;
class CalibrationPanel;
class FocusPanel;

// The status column: connection, state, camera controls, detection, focus, target and error,
// calibration and the last guide pulse.
class StatusPanel : public QWidget {
    Q_OBJECT

public:
    // Room kept free at the panel's right edge, clear of the column's scroll bar.
    static constexpr int valueGap = 6;

    explicit StatusPanel(AppModel* model, QWidget* parent = nullptr);

    // Puts the camera controls in their place, the third block.
    void setCameraControls(QWidget* controls);

    // A green (on) or grey dot, the label, and the value on one line.
    static QWidget* indicatorRow(bool on, const QString& label, const QString& value, QWidget* parent);
    // The label, a flexible space and the value.
    static QWidget* valueRow(const QString& label, const QString& value, QWidget* parent, bool tabularDigits = false);

    const StatusTexts& texts() const { return texts_; }
    FocusPanel* focusPanel() const { return focus_; }
    CalibrationPanel* calibrationPanel() const { return calibration_; }

private:
    void sync();
    // Replaces a section's content.
    static QWidget* replaceContent(Section* section, QWidget* old);
    void buildConnection();
    void buildState();
    void buildDetection();
    void buildTarget();
    void buildPulses();

    AppModel* model_;
    StatusTexts texts_;
    bool built_ = false;
    Section* connection_;
    Section* state_;
    QWidget* cameraSlot_;
    Section* detection_;
    FocusPanel* focus_;
    Section* target_;
    CalibrationPanel* calibration_;
    Section* pulses_;
    QWidget* connectionContent_ = nullptr;
    QWidget* stateContent_ = nullptr;
    QWidget* detectionContent_ = nullptr;
    QWidget* targetContent_ = nullptr;
    QWidget* pulsesContent_ = nullptr;
    QPushButton* acknowledge_ = nullptr;
};

}  // namespace tessarune

#pragma once

#include <QWidget>
#include <vector>

#include "Tessarune/model/AutoSettingsDraft.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tessarune {

class AppModel;
class IntegerField;

// The small form of the automatic-exposure limits, shown as a popup under the panel's
// auto-settings button. It loads the live settings when it comes on screen, lists the
// configuration's own problems with the edited values and saves them as one intent; the on/off
// flags are sent on as the snapshot reports them.
class AutoSettingsPopover : public QWidget {
    Q_OBJECT

public:
    explicit AutoSettingsPopover(AppModel& model, QWidget* parent = nullptr);

    const AutoSettingsDraft& draft() const { return draft_; }
    // Puts the settings into the fields.
    void load(const AutoExposureSettings& settings);
    // The problems listed now, in rule order.
    std::vector<ConfigError> problems() const;

signals:
    // The popover was closed (saved, cancelled or clicked away).
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void readFields();
    void update();
    void save();

    AppModel& model_;
    AutoSettingsDraft draft_;
    IntegerField* maxExposure_ = nullptr;
    IntegerField* maxGain_ = nullptr;
    IntegerField* target_ = nullptr;
    IntegerField* tolerance_ = nullptr;
    QWidget* problemList_ = nullptr;
    QVBoxLayout* problemLayout_ = nullptr;
    QPushButton* defaults_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
    bool unreadable_ = false;
};

}  // namespace tessarune

#pragma once

#include "Tessarune/ViewKit.hpp"
#include "Tessarune/model/PanelData.hpp"

namespace tessarune {

class AppModel;

// Whether the mount calibration is valid, its age, axes and rates, and a running calibration's
// progress; offers "Camera or Optics Moved".
class CalibrationPanel : public Section {
    Q_OBJECT

public:
    explicit CalibrationPanel(AppModel* model, QWidget* parent = nullptr);

    const CalibrationTexts& texts() const { return texts_; }

private:
    void sync();
    void rebuild();

    AppModel* model_;
    QWidget* content_ = nullptr;
    CalibrationTexts texts_;
    bool built_ = false;
    std::optional<std::string> broughtIntoView_;  // the progress line the column last scrolled to
};

}  // namespace tessarune

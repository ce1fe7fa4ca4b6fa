#pragma once

#include <optional>
#include <vector>

#include "Tessarune/PlotWidget.hpp"
#include "Tessarune/ViewKit.hpp"
#include "Tessarune/model/PanelData.hpp"

class QPushButton;

namespace tessarune {

class AppModel;

// The last minute of the limb width: one line per stretch of values, the best value as a dashed
// rule, a fixed −60…0 s domain.
class FocusTrend : public PlotWidget {
    Q_OBJECT

public:
    explicit FocusTrend(QWidget* parent = nullptr);

    void setHistory(const std::vector<FocusSample>& history, std::optional<double> best);

private:
    std::vector<FocusSample> history_;
    std::optional<double> best_;
    bool set_ = false;
};

// The focus aid: the limb width, the best width and how far from it, warnings, the trend and
// "Reset Best".
class FocusPanel : public Section {
    Q_OBJECT

public:
    explicit FocusPanel(AppModel* model, QWidget* parent = nullptr);

    const FocusTexts& texts() const { return texts_; }
    FocusTrend* trend() const { return trend_; }

private:
    void sync();

    AppModel* model_;
    FocusTexts texts_;
    QLabel* detectionOff_;
    QWidget* rows_;
    QLabel* settling_;
    QLabel* width_;
    QLabel* reason_;
    QWidget* atBest_;
    QLabel* fromBest_;
    QLabel* best_;
    QLabel* saturated_;
    FocusTrend* trend_;
    QPushButton* reset_;
};

}  // namespace tessarune

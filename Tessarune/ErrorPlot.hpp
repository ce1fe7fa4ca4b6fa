#pragma once

#include <QLabel>
#include <QStackedWidget>
#include <QWidget>

#include "Tessarune/PlotWidget.hpp"

namespace tessarune {

class AppModel;

// The recent tracking error: x and y over time, the deadband and the guiding pulses.
class ErrorPlot : public QWidget {
    Q_OBJECT

public:
    explicit ErrorPlot(AppModel* model, QWidget* parent = nullptr);

    // Redraws from the model's snapshot (called on every snapshot change).
    void sync();

    PlotWidget* chart() const { return chart_; }

private:
    AppModel* model_;
    QStackedWidget* stack_;
    QLabel* empty_;
    PlotWidget* chart_;
};

}  // namespace tessarune

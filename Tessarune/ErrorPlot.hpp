#pragma once

#include <QLabel>
#include <QStackedWidget>
#include <QWidget>

#include <optional>

#include "Tessarune/PlotWidget.hpp"
#include "Tessarune/model/PanelData.hpp"

namespace tessarune {

class AppModel;

// The recent tracking error: x and y over time, the deadband and the guiding pulses.
class ErrorPlot : public QWidget {
    Q_OBJECT

public:
    explicit ErrorPlot(AppModel* model, QWidget* parent = nullptr);

    // Follows the model's snapshot (called on every snapshot change); draws again only when what
    // it shows changed.
    void sync();

    PlotWidget* chart() const { return chart_; }

private:
    AppModel* model_;
    // What is shown, and the histories it was made from (a snapshot sharing both with the last one
    // shows the same).
    std::optional<ErrorPlotData> shown_;
    SharedList<ErrorSample> shownErrors_;
    SharedList<PulseRecord> shownPulses_;
    QStackedWidget* stack_;
    QLabel* empty_;
    PlotWidget* chart_;
};

}  // namespace tessarune

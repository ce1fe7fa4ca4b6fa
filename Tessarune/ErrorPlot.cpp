#include "Tessarune/ErrorPlot.hpp"

#include <QVBoxLayout>

#include "Tessarune/AppModel.hpp"
#include "Tessarune/PanelStyle.hpp"
#include "Tessarune/ViewKit.hpp"
#include "Tessarune/model/PanelData.hpp"

namespace tessarune {

ErrorPlot::ErrorPlot(AppModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* heading = new QLabel(QStringLiteral("TRACKING ERROR (px)"), this);
    heading->setObjectName(QStringLiteral("heading"));
    setTextStyle(heading, TextStyle::caption, true);
    setTone(heading, Tone::secondary);
    layout->addWidget(heading);

    stack_ = new QStackedWidget(this);
    empty_ = new QLabel(QString::fromUtf8(errorPlotEmptyText.data(), errorPlotEmptyText.size()), stack_);
    empty_->setObjectName(QStringLiteral("empty"));
    empty_->setAlignment(Qt::AlignCenter);
    setTone(empty_, Tone::secondary);
    chart_ = new PlotWidget(stack_);
    chart_->setObjectName(QStringLiteral("chart"));
    stack_->addWidget(empty_);
    stack_->addWidget(chart_);
    layout->addWidget(stack_, 1);

    connect(model_, &AppModel::snapshotChanged, this, &ErrorPlot::sync);
    sync();
}

void ErrorPlot::sync() {
    const ErrorPlotData data = prepareErrorPlot(model_->snapshot());
    if (data.points.empty()) {
        stack_->setCurrentWidget(empty_);
        chart_->setContent({});
        return;
    }
    PlotWidget::Content content;
    content.band = PlotWidget::Band{-data.deadband, data.deadband, panelstyle::withAlpha(toneColor(Tone::green, palette()), 0.08),
                                    QStringLiteral("\u2212deadband"), QStringLiteral("+deadband")};
    PlotWidget::Series x{toneColor(Tone::orange, palette()), {}};
    PlotWidget::Series y{panelstyle::cyan(), {}};
    x.points.reserve(data.points.size());
    y.points.reserve(data.points.size());
    for (const ErrorPlotData::Point& p : data.points) {
        x.points.emplace_back(p.t, p.x);
        y.points.emplace_back(p.t, p.y);
    }
    content.series = {std::move(x), std::move(y)};
    const QColor rule = panelstyle::withAlpha(QColor(128, 128, 128), 0.35);
    content.verticalRules.reserve(data.pulses.size());
    for (const ErrorPlotData::Pulse& pulse : data.pulses) {
        const std::string_view text = letter(pulse.direction);
        content.verticalRules.push_back({pulse.t, rule, QString::fromLatin1(text.data(), text.size())});
    }
    content.xLabel = QStringLiteral("seconds");
    chart_->setContent(std::move(content));
    stack_->setCurrentWidget(chart_);
}

}  // namespace tessarune

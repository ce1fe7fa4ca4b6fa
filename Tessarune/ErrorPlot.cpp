/*
 * Draws the recent tracking error from the model's snapshot: a heading over a stack that shows
 * either a text for no data or a chart. sync runs on every snapshot change, turns the snapshot
 * into ErrorPlotData through prepareErrorPlot, and gives the chart its deadband, line series and
 * one labelled vertical rule per pulse.
 */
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
    const std::optional<SessionSnapshot>& snapshot = model_->snapshot();
    // Tested before prepareErrorPlot runs, so a snapshot that still holds the same error and pulse
    // histories and the same deadband costs no new data at all.
    if (shown_ && snapshot && snapshot->recentErrors.sharesWith(shownErrors_) &&
        snapshot->recentPulses.sharesWith(shownPulses_) && snapshot->configuration.deadbandPixels == shown_->deadband) {
        return;  // the same histories: nothing to draw again
    }
    ErrorPlotData data = prepareErrorPlot(snapshot);
    // Stored even when the data below turns out equal, so the next snapshot can take the cheap
    // test above.
    shownErrors_ = snapshot ? snapshot->recentErrors : SharedList<ErrorSample>{};
    shownPulses_ = snapshot ? snapshot->recentPulses : SharedList<PulseRecord>{};
    if (shown_ && *shown_ == data) return;
    shown_ = data;
    if (data.points.empty()) {
        stack_->setCurrentWidget(empty_);
        // Cleared so the hidden chart holds no old lines.
        chart_->setContent({});
        return;
    }
    PlotWidget::Content content;
    // The band spans both sides of zero: a deadband of 0.5 covers −0.5 to +0.5.
    content.band = PlotWidget::Band{-data.deadband, data.deadband, panelstyle::withAlpha(toneColor(Tone::green, palette()), 0.08),
                                    QStringLiteral("\u2212deadband"), QStringLiteral("+deadband")};
    // One line per component and stretch without a pause: a pause is never bridged.
    const QColor xColour = toneColor(Tone::orange, palette());
    const QColor yColour = panelstyle::cyan();
    for (std::size_t first = 0; first < data.points.size();) {
        // A run goes on until a point marked afterGap; the first point's own flag is not read.
        // Flags F,F,T,F give runs 0–1 and 2–3, so four series: an x and a y for each run.
        std::size_t end = first + 1;
        while (end < data.points.size() && !data.points[end].afterGap) ++end;
        PlotWidget::Series x{xColour, {}};
        PlotWidget::Series y{yColour, {}};
        x.points.reserve(end - first);
        y.points.reserve(end - first);
        for (std::size_t i = first; i < end; ++i) {
            x.points.emplace_back(data.points[i].t, data.points[i].x);
            y.points.emplace_back(data.points[i].t, data.points[i].y);
        }
        content.series.push_back(std::move(x));
        content.series.push_back(std::move(y));
        first = end;
    }
    const QColor rule = panelstyle::withAlpha(QColor(128, 128, 128), 0.35);
    content.verticalRules.reserve(data.pulses.size());
    for (const ErrorPlotData::Pulse& pulse : data.pulses) {
        const std::string_view text = letter(pulse.direction);
        content.verticalRules.push_back({pulse.t, rule, QString::fromLatin1(text.data(), text.size())});
    }
    content.xLabel = QStringLiteral("seconds");
    // Room for the letters of pulses on both axes at once, one over the other.
    content.ruleLabelRows = 2;
    chart_->setContent(std::move(content));
    stack_->setCurrentWidget(chart_);
}

}  // namespace tessarune
